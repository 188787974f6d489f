// The wide export, setPermissionsW: the same early results, walk and rules
// as the ANSI export (each case run through both, the outcomes compared),
// names no legacy code page holds walked and handed back as the exact
// UTF-16 the walk built, and the out-variables' rules of the hand-off.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "host_call.h"
#include "sddl.h"
#include "setperm.h"
#include "tree.h"
#include "volume.h"

namespace {

using emulated::Op;
using Paths = std::vector<std::string>;

const char kStandardDacl[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
const char kOtherAccount[] = "O:BAG:SYD:(A;;0x1F01FF;;;S-1-5-21-1-2-3-1000)";

// A call through either export on a path written in UTF-8 (ASCII for the
// ANSI export), null when path is null.
host::Call callThrough(bool wide, const char *path, int mode,
                       host::Given given = host::Given::Both) {
  if (!wide) return host::call(path, mode, given);
  if (path == nullptr) return host::callWide(nullptr, mode, given);
  return host::callWide(emulated::widen(path), mode, given);
}

const char *exportName(bool wide) {
  return wide ? "setPermissionsW" : "setPermissions";
}

class WideEntryTest : public EmulatedTest {
 protected:
  void SetUp() override {
    EmulatedTest::SetUp();
    ASSERT_TRUE(emulated::addDirectory("C:\\dir"));
    ASSERT_TRUE(emulated::addFile("C:\\dir\\f.txt"));
    ASSERT_TRUE(
        emulated::setSecurity("C:\\dir\\f.txt", sddl::security(kOtherAccount)));
  }
};

// Requests that end before any object is touched end alike through both
// exports, with neither variable written.
TEST_F(WideEntryTest, EarlyResultsAreThoseOfTheAnsiExport) {
  struct Row {
    const char *name;
    std::function<void()> arrange;
    const char *path;
    int expected;
  };
  const Row rows[] = {
      {"missing path", [] {}, "C:\\dir\\missing.txt", SETPERM_NOT_FOUND},
      {"missing parent", [] {}, "C:\\nodir\\f.txt", SETPERM_FAILED},
      {"attribute query denied",
       [] {
         emulated::failCall(Op::GetFileAttributesW, 1, ERROR_ACCESS_DENIED);
       },
       "C:\\dir\\f.txt", SETPERM_FAILED},
      {"null path", [] {}, nullptr, SETPERM_FAILED},
      {"empty path", [] {}, "", SETPERM_FAILED},
      {"full path cannot be measured",
       [] { emulated::failCall(Op::GetFullPathNameW, 1); }, "C:\\dir\\f.txt",
       SETPERM_FAILED},
      {"relative path to a missing object", [] {}, "dir\\missing.txt",
       SETPERM_NOT_FOUND},
      {"not an NT platform",
       [] { emulated::setVersion(VER_PLATFORM_WIN32_WINDOWS, 4); },
       "C:\\dir\\f.txt", SETPERM_OK},
  };
  for (const Row &row : rows) {
    for (bool wide : {false, true}) {
      std::string label = std::string(row.name) + ", " + exportName(wide);
      SCOPED_TRACE(label);
      SetUp();
      row.arrange();
      host::Call call = callThrough(wide, row.path, 0);
      EXPECT_EQ(call.result, row.expected) << label;
      EXPECT_FALSE(call.arrayWritten) << label;
      EXPECT_FALSE(call.countWritten) << label;
      EXPECT_TRUE(emulated::writeLog().empty()) << label;
      EXPECT_EQ(securityOf("C:\\dir\\f.txt"),
                sddl::format(sddl::security(kOtherAccount)))
          << label;
      expectNothingLeft(label);
    }
  }
}

// The wide export takes the host's text as it is: no conversion, so its
// first allocation is the full path, whose failure stops the call.
TEST_F(WideEntryTest, NoMemoryForTheFullPath) {
  emulated::failAllocation(1);
  host::Call call = host::callWide(u"dir\\f.txt", 0);
  EXPECT_EQ(call.result, SETPERM_NO_MEMORY);
  EXPECT_EQ(emulated::allocationFailuresInjected(), 1u);
  EXPECT_FALSE(call.arrayWritten);
  EXPECT_FALSE(call.countWritten);
  EXPECT_EQ(emulated::callCount(Op::MultiByteToWideChar), 0u);
  EXPECT_TRUE(emulated::writeLog().empty());
}

// Trees walked through each export, with objects the walk leaves alone: the
// same result, the same objects written in the same order with the same
// DACLs, and the same paths handed back (the ANSI export's in the OEM code
// page, which holds every name here).
TEST_F(WideEntryTest, SameWalkAndRulesAsTheAnsiExport) {
  struct Row {
    const char *name;
    std::vector<tree::Entry> entries;  // below C:\top
    std::function<void()> arrange;
    int mode;
  };
  const std::string kDenyAll = "O:BAG:SYD:(D;;0x1F01FF;;;WD)";
  const Row rows[] = {
      {"standard, nothing fails",
       {{"a.txt", kOtherAccount, {}}, {"sub/", "", {}}, {"sub/b.txt", "", {}}},
       [] {},
       0},
      {"admins only, a refused write and a refused read",
       {{"a.txt", "", {Op::SetKernelObjectSecurity}},
        {"sub/", "", {}},
        {"sub/b.txt", "", {Op::GetKernelObjectSecurity}},
        {"sub/c.txt", kDenyAll, {}}},
       [] {},
       MODE_ADMINS_ONLY},
      {"a link to outside and a name with an accent",
       {{"caf\xC3\xA9/", "", {}}, {"caf\xC3\xA9/menu.txt", "", {}}},
       [] {
         ASSERT_TRUE(emulated::addDirectory("C:\\outside"));
         ASSERT_TRUE(emulated::addLink("C:\\top\\caf\xC3\xA9\\link",
                                       "C:\\outside", true));
       },
       0},
  };
  for (const Row &row : rows) {
    struct Outcome {
      int result;
      std::vector<emulated::Write> writes;
      Paths failed;
      std::vector<std::string> securities;
    };
    Outcome outcomes[2];
    for (bool wide : {false, true}) {
      std::string label = std::string(row.name) + ", " + exportName(wide);
      SCOPED_TRACE(label);
      EmulatedTest::SetUp();
      ASSERT_TRUE(emulated::addDirectory("C:\\top")) << label;
      ASSERT_TRUE(tree::buildEntries("C:\\top", row.entries)) << label;
      row.arrange();
      host::Call call = callThrough(wide, "C:\\top", row.mode);
      Outcome &outcome = outcomes[wide ? 1 : 0];
      outcome.result = call.result;
      outcome.writes = emulated::writeLog();
      // The OEM text of an e acute is 0x82; the wide text is compared in
      // the same form.
      for (std::string path : call.paths) {
        if (wide) {
          for (size_t at; (at = path.find("\xC3\xA9")) != std::string::npos;)
            path.replace(at, 2, "\x82");
        }
        outcome.failed.push_back(path);
      }
      outcome.securities.push_back(securityOf("C:\\top"));
      for (const tree::Entry &entry : row.entries)
        outcome.securities.push_back(
            securityOf(tree::path("C:\\top", entry.line)));
      EXPECT_EQ(call.handedBack(), call.result == SETPERM_FAILED) << label;
      expectNothingLeft(label);
    }
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcomes[1].result, outcomes[0].result) << row.name;
    ASSERT_EQ(outcomes[1].writes.size(), outcomes[0].writes.size()) << row.name;
    for (size_t index = 0; index < outcomes[0].writes.size(); index++) {
      EXPECT_EQ(outcomes[1].writes[index].path, outcomes[0].writes[index].path)
          << row.name << ": write " << index;
      EXPECT_EQ(outcomes[1].writes[index].target,
                outcomes[0].writes[index].target)
          << row.name << ": write " << index;
    }
    EXPECT_EQ(outcomes[1].failed, outcomes[0].failed) << row.name;
    EXPECT_EQ(outcomes[1].securities, outcomes[0].securities) << row.name;
  }
}

// Names outside every legacy code page: Cyrillic, CJK, a character outside
// the Basic Multilingual Plane (a surrogate pair) and an unpaired surrogate,
// which a volume may hold. The path is taken as given and each object left
// alone comes back as the exact UTF-16 the walk built, in walk order; every
// other object gets the grants.
TEST_F(WideEntryTest, NamesNoCodePageHoldsComeBackExactly) {
  const std::string root =
      "C:\\\xD0\x94\xD0\xB0\xD0\xBD\xD0\xBD\xD1\x8B\xD0"
      "\xB5";  // Данные
  const std::string cjk = root + "\\\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF";
  const std::string emoji = root + "\\\xF0\x9F\x98\x80";  // U+1F600
  const std::string lone = root + "\\x\xED\xA0\x80";      // x, then U+D800
  ASSERT_TRUE(emulated::addDirectory(root));
  ASSERT_TRUE(emulated::addDirectory(cjk));
  ASSERT_TRUE(emulated::addFile(cjk + "\\\xE6\x96\x87.txt"));  // 文.txt
  ASSERT_TRUE(emulated::addDirectory(emoji));
  ASSERT_TRUE(emulated::addFile(emoji + "\\\xF0\x9F\x8E\x89"));  // U+1F389
  ASSERT_TRUE(emulated::addFile(emoji + "\\smile.txt"));
  ASSERT_TRUE(emulated::addFile(lone));
  ASSERT_TRUE(emulated::setEnumerationOrder(
      root, {"\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF", "\xF0\x9F\x98\x80",
             "x\xED\xA0\x80"}));
  ASSERT_TRUE(
      emulated::setEnumerationOrder(emoji, {"\xF0\x9F\x8E\x89", "smile.txt"}));
  const std::string refused[] = {emoji + "\\\xF0\x9F\x8E\x89", lone};
  for (const std::string &path : refused)
    emulated::failOnPath(Op::SetKernelObjectSecurity, path);

  host::Call call = host::callWide(emulated::widen(root), 0);
  EXPECT_EQ(call.result, SETPERM_FAILED);
  ASSERT_TRUE(call.handedBack());
  EXPECT_EQ(call.count, 2);
  const std::vector<std::u16string> expected = {
      u"C:\\\u0414\u0430\u043d\u043d\u044b\u0435\\\U0001F600\\\U0001F389",
      u"C:\\\u0414\u0430\u043d\u043d\u044b\u0435\\x\xD800"};
  EXPECT_EQ(call.widePaths, expected);
  EXPECT_EQ(call.blocksAtReturn, 3) << "two strings and the array";
  const std::string written[] = {root, cjk, cjk + "\\\xE6\x96\x87.txt", emoji,
                                 emoji + "\\smile.txt"};
  EXPECT_EQ(writtenTargets(), Paths(std::begin(written), std::end(written)));
  for (const std::string &path : written)
    EXPECT_EQ(daclOf(path), kStandardDacl) << path;
}

// The hand-off's rules: where the array cannot be made, or the host gives no
// variable for it, neither variable is written and no block stays.
TEST_F(WideEntryTest, HandOffThatCannotBeMadeLeavesTheVariables) {
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\f.txt");
  unsigned long before = emulated::allocationCount();
  host::Call first = host::callWide(u"C:\\dir\\f.txt", 0);
  ASSERT_EQ(first.result, SETPERM_FAILED);
  ASSERT_EQ(first.widePaths, std::vector<std::u16string>{u"C:\\dir\\f.txt"});
  unsigned long allocations = emulated::allocationCount() - before;

  struct Row {
    const char *name;
    unsigned long failingAllocation;  // counted from the call's first; 0: none
    host::Given given;
  };
  const Row rows[] = {
      {"the string cannot be allocated", allocations, host::Given::Both},
      {"the array cannot be allocated", allocations - 1, host::Given::Both},
      {"no array pointer", 0, host::Given::CountOnly},
      {"no count pointer", 0, host::Given::ArrayOnly},
      {"neither", 0, host::Given::Neither},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\f.txt");
    emulated::failAllocation(row.failingAllocation);
    host::Call call = host::callWide(u"C:\\dir\\f.txt", 0, row.given);
    EXPECT_EQ(call.result, SETPERM_FAILED) << row.name;
    EXPECT_EQ(emulated::allocationFailuresInjected(),
              row.failingAllocation != 0 ? 1u : 0u)
        << row.name;
    EXPECT_FALSE(call.arrayWritten) << row.name;
    EXPECT_FALSE(call.countWritten) << row.name;
    EXPECT_EQ(call.blocksAtReturn, 0) << row.name;
    expectNothingLeft(row.name);
  }
}

}  // namespace
