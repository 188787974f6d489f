// The request driver through the export: each result code with the rule for
// the caller's two variables, a single file in both modes and on NT 4, the
// hand-off of failed paths, the NT 4 flag outliving its request, the path
// resolved once, the top as the handle opened says it is (and recorded when
// its DACL cannot be written), and one descriptor buffer for the call.

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "entry/platform_probe.h"
#include "sddl.h"
#include "setperm.h"

namespace {

using emulated::Op;

char **const kArraySentinel = reinterpret_cast<char **>(uintptr_t{0x5E7BAD0});
const int kCountSentinel = -4242;

// The DACLs the two modes write on an object whose old DACL names none of
// the rule accounts.
const char kStandardDacl[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x101F01FF;;;SY)";
const char kAdminsOnlyDacl[] =
    "D:(A;OICI;0x101F01FF;;;BA)(A;OICI;0x101F01FF;;;SY)";
const char kStandardNt4Dacl[] =
    "D:(A;OICI;0xA01200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x101F01FF;;;"
    "SY)";

// An object's security before the request: owner, group and an entry for an
// account outside the rule set.
const char kOtherAccount[] = "O:BAG:SYD:(A;;0x1F01FF;;;S-1-5-21-1-2-3-1000)";

std::string securityOf(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security)) return "(no object)";
  return sddl::format(security);
}

std::vector<std::string> handedOver(char **array, int count) {
  std::vector<std::string> paths;
  for (int index = 0; index < count; index++) paths.push_back(array[index]);
  return paths;
}

// Releases an array handed over, as the host does.
void freeHandedOver(char **array, int count) {
  for (int index = 0; index < count; index++) emulatedFree(array[index]);
  emulatedFree(array);
}

class SetPermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emulated::reset();
    ntFourPlatform = 0;
    ASSERT_TRUE(emulated::addDirectory("C:\\dir"));
    ASSERT_TRUE(emulated::addFile("C:\\dir\\f.txt"));
    ASSERT_TRUE(
        emulated::setSecurity("C:\\dir\\f.txt", sddl::security(kOtherAccount)));
  }
  void TearDown() override {
    // Tests share one process: the flag goes back to its state at load.
    ntFourPlatform = 0;
    EXPECT_EQ(emulated::liveBlocks(), 0) << "a block was left allocated";
    EXPECT_EQ(emulated::liveSids(), 0) << "a SID was not released";
    EXPECT_EQ(emulated::openEnumerations(), 0u);
    EXPECT_EQ(emulated::openHandles(), 0u) << "a handle was left open";
  }

  char **array = kArraySentinel;
  int count = kCountSentinel;
};

// Requests that end before any object is touched. None of them writes the
// caller's variables, and none builds a rule set.
TEST_F(SetPermissionsTest, EarlyResultsLeaveEverythingUntouched) {
  struct Row {
    const char *name;
    std::function<void()> arrange;
    const char *path;
    int expected;
    bool probed;  // the platform was asked for its version
  };
  const Row rows[] = {
      {"missing path in an existing directory", [] {}, "C:\\dir\\missing.txt",
       SETPERM_NOT_FOUND, false},
      {"missing parent directory", [] {}, "C:\\nodir\\f.txt", SETPERM_FAILED,
       false},
      {"attribute query denied",
       [] {
         emulated::failCall(Op::GetFileAttributesW, 1, ERROR_ACCESS_DENIED);
       },
       "C:\\dir\\f.txt", SETPERM_FAILED, false},
      {"null path", [] {}, nullptr, SETPERM_FAILED, false},
      {"no memory for the wide path", [] { emulated::failAllocation(1); },
       "C:\\dir\\f.txt", SETPERM_NO_MEMORY, false},
      {"length of the wide path cannot be measured",
       [] { emulated::failCall(Op::MultiByteToWideChar, 1); }, "C:\\dir\\f.txt",
       SETPERM_FAILED, false},
      {"conversion into the wide path fails",
       [] { emulated::failCall(Op::MultiByteToWideChar, 2); }, "C:\\dir\\f.txt",
       SETPERM_FAILED, false},
      // The path is resolved to a full path before anything else looks at
      // it.
      {"empty path cannot be resolved", [] {}, "", SETPERM_FAILED, false},
      {"length of the full path cannot be measured",
       [] { emulated::failCall(Op::GetFullPathNameW, 1); }, "C:\\dir\\f.txt",
       SETPERM_FAILED, false},
      {"resolving into the full path fails",
       [] { emulated::failCall(Op::GetFullPathNameW, 2); }, "dir\\f.txt",
       SETPERM_FAILED, false},
      {"no memory for the full path", [] { emulated::failAllocation(2); },
       "dir\\f.txt", SETPERM_NO_MEMORY, false},
      {"relative path to a missing object", [] {}, "dir\\missing.txt",
       SETPERM_NOT_FOUND, false},
      {"not an NT platform",
       [] { emulated::setVersion(VER_PLATFORM_WIN32_WINDOWS, 4); },
       "C:\\dir\\f.txt", SETPERM_OK, true},
      {"Win32s platform", [] { emulated::setVersion(VER_PLATFORM_WIN32s, 3); },
       "C:\\dir", SETPERM_OK, true},
      // The existence check comes before the probe.
      {"not an NT platform, missing path",
       [] { emulated::setVersion(VER_PLATFORM_WIN32_WINDOWS, 4); },
       "C:\\dir\\missing.txt", SETPERM_NOT_FOUND, false},
      {"version query fails",
       [] { emulated::setVersion(VER_PLATFORM_WIN32_NT, 10, true); },
       "C:\\dir\\f.txt", SETPERM_OK, true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    row.arrange();
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(setPermissions(row.path, 0, &array, &count), row.expected)
        << row.name;
    EXPECT_EQ(array, kArraySentinel) << row.name;
    EXPECT_EQ(count, kCountSentinel) << row.name;
    EXPECT_TRUE(emulated::writeLog().empty()) << row.name;
    EXPECT_EQ(securityOf("C:\\dir\\f.txt"),
              sddl::format(sddl::security(kOtherAccount)))
        << row.name;
    EXPECT_EQ(emulated::callCount(Op::GetVersionExW) > 0, row.probed)
        << row.name;
    EXPECT_EQ(emulated::callCount(Op::AllocateAndInitializeSid), 0u)
        << row.name << ": no rule set is built";
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
    EXPECT_EQ(ntFourPlatform, 0) << row.name;
  }
}

TEST_F(SetPermissionsTest, SingleFileGetsTheRulesOfItsMode) {
  struct Row {
    const char *name;
    std::function<void()> arrange;
    int mode;
    const char *before;  // the file's security before the request
    std::string after;   // and after it
    LONG ntFourAfter;
  };
  const Row rows[] = {
      {"standard, mode 0", [] {}, 0, kOtherAccount,
       std::string("O:BAG:SY") + kStandardDacl, 0},
      {"standard, mode 2", [] {}, 2, kOtherAccount,
       std::string("O:BAG:SY") + kStandardDacl, 0},
      {"standard, mode -1", [] {}, -1, kOtherAccount,
       std::string("O:BAG:SY") + kStandardDacl, 0},
      {"standard, mode INT_MIN", [] {}, INT_MIN, kOtherAccount,
       std::string("O:BAG:SY") + kStandardDacl, 0},
      {"admins only", [] {}, MODE_ADMINS_ONLY, kOtherAccount,
       std::string("O:BAG:SY") + kAdminsOnlyDacl, 0},
      {"standard on NT 4",
       [] { emulated::setVersion(VER_PLATFORM_WIN32_NT, 4); }, 0, kOtherAccount,
       std::string("O:BAG:SY") + kStandardNt4Dacl, 1},
      {"admins only on NT 4",
       [] { emulated::setVersion(VER_PLATFORM_WIN32_NT, 4); }, MODE_ADMINS_ONLY,
       kOtherAccount, std::string("O:BAG:SY") + kAdminsOnlyDacl, 1},
      {"NT 5 leaves the flag alone",
       [] { emulated::setVersion(VER_PLATFORM_WIN32_NT, 5); }, 0, kOtherAccount,
       std::string("O:BAG:SY") + kStandardDacl, 0},
      // The old DACL limits the accounts it names.
      {"existing entries limit the grants", [] {}, 0,
       "O:BAG:SYD:(A;;0x1F01FF;;;BA)(D;;0x10000;;;SY)",
       "O:BAG:SYD:(A;OICI;0x1200A9;;;AU)(A;OICI;0x1F01FF;;;BA)"
       "(A;OICI;0x101E01FF;;;SY)",
       0},
      // Every grant builder fails: the rewrite still runs, with no grants.
      {"empty rule set writes an empty DACL",
       [] {
         emulated::failCall(Op::AllocateAndInitializeSid, 1,
                            ERROR_NOT_ENOUGH_MEMORY, true);
       },
       0, kOtherAccount, "O:BAG:SYD:", 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    ntFourPlatform = 0;
    ASSERT_TRUE(emulated::addFile("C:\\f.txt")) << row.name;
    ASSERT_TRUE(emulated::setSecurity("C:\\f.txt", sddl::security(row.before)))
        << row.name;
    row.arrange();
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(setPermissions("C:\\f.txt", row.mode, &array, &count), SETPERM_OK)
        << row.name;
    EXPECT_EQ(array, kArraySentinel) << row.name;
    EXPECT_EQ(count, kCountSentinel) << row.name;
    EXPECT_EQ(securityOf("C:\\f.txt"), row.after) << row.name;
    EXPECT_EQ(emulated::writeLog().size(), 1u) << row.name;
    EXPECT_EQ(ntFourPlatform, row.ntFourAfter) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

TEST_F(SetPermissionsTest, RefusedWriteHandsThePathBackInOem) {
  struct Row {
    const char *name;
    const char *ansiPath;  // code page 1252, as the host passes it
    const char *utf8Path;  // the same object, for the test's volume
    const char *oemPath;   // code page 437, as it comes back
  };
  const Row rows[] = {
      {"ASCII path", "C:\\dir\\f.txt", "C:\\dir\\f.txt", "C:\\dir\\f.txt"},
      {"e acute", "C:\\dir\\caf\xE9.txt", "C:\\dir\\caf\xC3\xA9.txt",
       "C:\\dir\\caf\x82.txt"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    if (!emulated::exists(row.utf8Path)) {
      ASSERT_TRUE(emulated::addFile(row.utf8Path)) << row.name;
    }
    emulated::failOnPath(Op::SetKernelObjectSecurity, row.utf8Path);
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(setPermissions(row.ansiPath, 0, &array, &count), SETPERM_FAILED)
        << row.name;
    ASSERT_EQ(count, 1) << row.name;
    ASSERT_NE(array, kArraySentinel) << row.name;
    EXPECT_EQ(handedOver(array, count), std::vector<std::string>{row.oemPath})
        << row.name;
    // What the host receives is all that is left: one string and the array.
    EXPECT_EQ(emulated::liveBlocks(), 2) << row.name;
    freeHandedOver(array, count);
    EXPECT_TRUE(emulated::writeLog().empty()) << row.name;
  }
}

TEST_F(SetPermissionsTest, FailedPathsComeBackInTheOrderTheyFailed) {
  ASSERT_TRUE(emulated::addFile("C:\\dir\\a.txt"));
  ASSERT_TRUE(emulated::addFile("C:\\dir\\b.txt"));
  ASSERT_TRUE(
      emulated::setEnumerationOrder("C:\\dir", {"b.txt", "f.txt", "a.txt"}));
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\a.txt");
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\b.txt");
  EXPECT_EQ(setPermissions("C:\\dir", 0, &array, &count), SETPERM_FAILED);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(handedOver(array, count),
            (std::vector<std::string>{"C:\\dir\\b.txt", "C:\\dir\\a.txt"}));
  freeHandedOver(array, count);
  EXPECT_EQ(securityOf("C:\\dir\\f.txt"),
            std::string("O:BAG:SY") + kStandardDacl);
}

// The hand-off is the last allocation of a request: make exactly that one
// fail.
TEST_F(SetPermissionsTest, HandOffOutOfMemoryLeavesTheVariablesAndNoBlock) {
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\f.txt");
  unsigned long before = emulated::allocationCount();
  ASSERT_EQ(setPermissions("C:\\dir\\f.txt", 0, &array, &count),
            SETPERM_FAILED);
  unsigned long allocations = emulated::allocationCount() - before;
  ASSERT_EQ(count, 1);
  freeHandedOver(array, count);

  array = kArraySentinel;
  count = kCountSentinel;
  emulated::failAllocation(allocations);
  EXPECT_EQ(setPermissions("C:\\dir\\f.txt", 0, &array, &count),
            SETPERM_FAILED);
  EXPECT_EQ(emulated::allocationFailuresInjected(), 1u);
  EXPECT_EQ(array, kArraySentinel);
  EXPECT_EQ(count, kCountSentinel);
  EXPECT_EQ(emulated::liveBlocks(), 0) << "the list went with its strings";
}

// With nowhere to put the array, the list is released and the result says
// only that objects failed.
TEST_F(SetPermissionsTest, NullOutPointersWithFailuresReleaseTheList) {
  struct Row {
    const char *name;
    bool arrayGiven;
    bool countGiven;
  };
  const Row rows[] = {
      {"no array pointer", false, true},
      {"no count pointer", true, false},
      {"neither", false, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\dir\\f.txt");
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(
        setPermissions("C:\\dir\\f.txt", 0, row.arrayGiven ? &array : nullptr,
                       row.countGiven ? &count : nullptr),
        SETPERM_FAILED)
        << row.name;
    EXPECT_EQ(array, kArraySentinel) << row.name;
    EXPECT_EQ(count, kCountSentinel) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

TEST_F(SetPermissionsTest, NullOutPointersAreFineWhenNothingFails) {
  EXPECT_EQ(setPermissions("C:\\dir\\f.txt", 0, nullptr, nullptr), SETPERM_OK);
  EXPECT_EQ(securityOf("C:\\dir\\f.txt"),
            std::string("O:BAG:SY") + kStandardDacl);
}

TEST_F(SetPermissionsTest, NtFourFlagStaysSetForLaterRequests) {
  ASSERT_TRUE(emulated::addFile("C:\\dir\\later.txt"));
  ASSERT_TRUE(emulated::setSecurity("C:\\dir\\later.txt",
                                    sddl::security(kOtherAccount)));
  emulated::setVersion(VER_PLATFORM_WIN32_NT, 4);
  ASSERT_EQ(setPermissions("C:\\dir\\f.txt", 0, &array, &count), SETPERM_OK);
  EXPECT_EQ(ntFourPlatform, 1);

  // A later request on a platform that no longer says NT 4 still writes the
  // NT 4 grant: nothing clears the flag.
  emulated::setVersion(VER_PLATFORM_WIN32_NT, 10);
  EXPECT_EQ(setPermissions("C:\\dir\\later.txt", 0, &array, &count),
            SETPERM_OK);
  EXPECT_EQ(ntFourPlatform, 1);
  EXPECT_EQ(securityOf("C:\\dir\\later.txt"),
            std::string("O:BAG:SY") + kStandardNt4Dacl);
  EXPECT_EQ(array, kArraySentinel);
  EXPECT_EQ(count, kCountSentinel);
}

TEST_F(SetPermissionsTest, DirectoryGetsTheRulesOfItsModeThroughout) {
  // New objects carry the volume's default DACL, LocalSystem 0x1F01FF, which
  // limits the LocalSystem grant.
  struct Row {
    const char *name;
    int mode;
    std::string dacl;
  };
  const Row rows[] = {
      {"standard", 0,
       "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;"
       "SY)"},
      {"admins only", MODE_ADMINS_ONLY,
       "D:(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)"},
  };
  const char *objects[] = {"C:\\top", "C:\\top\\a.txt", "C:\\top\\sub",
                           "C:\\top\\sub\\b.txt"};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory("C:\\top"));
    ASSERT_TRUE(emulated::addFile("C:\\top\\a.txt"));
    ASSERT_TRUE(emulated::addDirectory("C:\\top\\sub"));
    ASSERT_TRUE(emulated::addFile("C:\\top\\sub\\b.txt"));
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(setPermissions("C:\\top", row.mode, &array, &count), SETPERM_OK)
        << row.name;
    EXPECT_EQ(array, kArraySentinel) << row.name;
    EXPECT_EQ(count, kCountSentinel) << row.name;
    for (const char *object : objects) {
      emulated::Security security;
      ASSERT_TRUE(emulated::getSecurity(object, &security)) << object;
      EXPECT_EQ(sddl::formatDacl(security), row.dacl)
          << row.name << ": " << object;
    }
    std::vector<emulated::Write> log = emulated::writeLog();
    EXPECT_EQ(log.size(), 4u) << row.name;
    for (const emulated::Write &write : log)
      EXPECT_TRUE(write.byHandle) << row.name << ": " << write.path;
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

// A relative path is resolved once, at the start: a change of the current
// directory while the call runs leads nothing elsewhere. Failed paths still
// begin with the caller's text.
TEST_F(SetPermissionsTest, RelativePathIsResolvedOnce) {
  const char *shape[] = {"top", "top\\a.txt", "top\\sub", "top\\sub\\b.txt"};
  ASSERT_TRUE(emulated::addDirectory("C:\\work"));
  for (const char *line : shape) {
    std::string path = std::string("C:\\work\\") + line;
    bool directory = std::string(line).find('.') == std::string::npos;
    ASSERT_TRUE(directory ? emulated::addDirectory(path)
                          : emulated::addFile(path))
        << path;
    ASSERT_TRUE(emulated::setSecurity(path, sddl::security(kOtherAccount)))
        << path;
  }
  // In the other directory "top" is a file.
  ASSERT_TRUE(emulated::addDirectory("C:\\decoy"));
  ASSERT_TRUE(emulated::addFile("C:\\decoy\\top"));
  ASSERT_TRUE(
      emulated::setSecurity("C:\\decoy\\top", sddl::security(kOtherAccount)));
  emulated::failOnPath(Op::SetKernelObjectSecurity,
                       "C:\\work\\top\\sub\\b.txt");
  emulated::setCurrentDirectory("C:\\work");
  // At the first look at the object: from here on "top" names the decoy.
  int moved = 0;
  ASSERT_TRUE(emulated::beforeOpen("C:\\work\\top", [&] {
    moved++;
    emulated::setCurrentDirectory("C:\\decoy");
  }));

  EXPECT_EQ(setPermissions("top", 0, &array, &count), SETPERM_FAILED);
  EXPECT_EQ(moved, 1);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(handedOver(array, count),
            std::vector<std::string>{"top\\sub\\b.txt"});
  freeHandedOver(array, count);
  std::vector<std::string> written;
  for (const emulated::Write &write : emulated::writeLog())
    written.push_back(write.target);
  EXPECT_EQ(written,
            (std::vector<std::string>{"C:\\work\\top", "C:\\work\\top\\a.txt",
                                      "C:\\work\\top\\sub"}));
  EXPECT_EQ(securityOf("C:\\decoy\\top"),
            sddl::format(sddl::security(kOtherAccount)))
      << "the decoy is left alone";
}

// The call reads every descriptor into one buffer: one read per object when
// it fits (the first read, into the empty buffer, only learns the length),
// and one more for an object whose descriptor does not fit, after which the
// buffer stays large enough for the others.
TEST_F(SetPermissionsTest, DescriptorBufferServesTheWholeCall) {
  std::string large = "D:";
  for (int index = 0; index < 40; index++)
    large +=
        "(A;;0x1200A9;;;S-1-5-21-1-2-3-" + std::to_string(1000 + index) + ")";
  struct Row {
    const char *name;
    std::vector<std::string> largeObjects;
    unsigned long reads;
  };
  const Row rows[] = {
      {"every descriptor fits", {}, 4 + 1},
      {"two large descriptors",
       {"C:\\top\\a.txt", "C:\\top\\sub\\b.txt"},
       4 + 2},
  };
  const char *objects[] = {"C:\\top", "C:\\top\\a.txt", "C:\\top\\sub",
                           "C:\\top\\sub\\b.txt"};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory("C:\\top"));
    ASSERT_TRUE(emulated::addFile("C:\\top\\a.txt"));
    ASSERT_TRUE(emulated::addDirectory("C:\\top\\sub"));
    ASSERT_TRUE(emulated::addFile("C:\\top\\sub\\b.txt"));
    for (const std::string &object : row.largeObjects)
      ASSERT_TRUE(emulated::setSecurity(object, sddl::security(large)))
          << object;
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(setPermissions("C:\\top", 0, &array, &count), SETPERM_OK)
        << row.name;
    EXPECT_EQ(emulated::callCount(Op::GetKernelObjectSecurity), row.reads)
        << row.name;
    for (const char *object : objects) {
      emulated::Security security;
      ASSERT_TRUE(emulated::getSecurity(object, &security)) << object;
      // The volume's default DACL limits the LocalSystem grant; the large
      // ones name none of the rule accounts.
      bool isLarge = std::find(row.largeObjects.begin(), row.largeObjects.end(),
                               object) != row.largeObjects.end();
      EXPECT_EQ(sddl::formatDacl(security),
                isLarge ? kStandardDacl
                        : "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)"
                          "(A;OICI;0x1F01FF;;;SY)")
          << row.name << ": " << object;
    }
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

// A top whose DACL cannot be written is recorded first; a directory is
// still walked when it can be opened for listing, a file is not retried.
TEST_F(SetPermissionsTest, TopThatCannotBeRewritten) {
  const char kTopBefore[] = "O:BAG:SYD:(A;;0x1F01FF;;;WD)";
  const std::string kRewritten =
      "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
  struct Row {
    const char *name;
    const char *top;
    std::function<void()> arrange;
    std::vector<std::string> written;  // targets, in order
  };
  const Row rows[] = {
      // The open with the rights for the DACL is refused; the next open,
      // for listing only, is granted.
      {"directory: open for the rewrite refused",
       "C:\\top",
       [] { emulated::failCall(Op::CreateFileW, 1); },
       {"C:\\top\\a.txt", "C:\\top\\sub", "C:\\top\\sub\\b.txt"}},
      {"directory: its write refused",
       "C:\\top",
       [] { emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\top"); },
       {"C:\\top\\a.txt", "C:\\top\\sub", "C:\\top\\sub\\b.txt"}},
      {"directory: every open refused",
       "C:\\top",
       [] { emulated::failOnPath(Op::CreateFileW, "C:\\top"); },
       {}},
      {"file: open for the rewrite refused",
       "C:\\top\\a.txt",
       [] { emulated::failCall(Op::CreateFileW, 1); },
       {}},
      {"directory: its identity cannot be read",
       "C:\\top",
       [] { emulated::failOnPath(Op::NtQueryInformationFile, "C:\\top"); },
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory("C:\\top"));
    ASSERT_TRUE(emulated::addFile("C:\\top\\a.txt"));
    ASSERT_TRUE(emulated::addDirectory("C:\\top\\sub"));
    ASSERT_TRUE(emulated::addFile("C:\\top\\sub\\b.txt"));
    ASSERT_TRUE(emulated::setSecurity(row.top, sddl::security(kTopBefore)));
    row.arrange();
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(setPermissions(row.top, 0, &array, &count), SETPERM_FAILED)
        << row.name;
    ASSERT_EQ(count, 1) << row.name;
    EXPECT_EQ(handedOver(array, count), std::vector<std::string>{row.top})
        << row.name;
    freeHandedOver(array, count);
    EXPECT_EQ(securityOf(row.top), sddl::format(sddl::security(kTopBefore)))
        << row.name;
    std::vector<std::string> written;
    for (const emulated::Write &write : emulated::writeLog())
      written.push_back(write.target);
    EXPECT_EQ(written, row.written) << row.name;
    for (const std::string &object : row.written) {
      emulated::Security security;
      ASSERT_TRUE(emulated::getSecurity(object, &security)) << object;
      EXPECT_EQ(sddl::formatDacl(security), kRewritten)
          << row.name << ": " << object;
    }
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
    EXPECT_EQ(emulated::openHandles(), 0u) << row.name;
  }
}

// The attribute query only says whether the object exists and how to open
// it; the handle opened says what it is. An object replaced between the two
// is handled as what was opened: a file as a file, and a directory opened
// as a file is rewritten but cannot be listed through that handle, so it
// is recorded and nothing below it is touched.
TEST_F(SetPermissionsTest, ObjectOpenedDecidesBetweenFileAndDirectory) {
  struct Row {
    const char *name;
    bool directoryAtFirst;
    int result;
    std::vector<std::string> written;  // targets, in order
  };
  const Row rows[] = {
      {"file replaced by a directory", false, SETPERM_FAILED, {"C:\\obj"}},
      {"directory replaced by a file", true, SETPERM_OK, {"C:\\obj"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    bool directoryAtFirst = row.directoryAtFirst;
    ASSERT_TRUE(directoryAtFirst ? emulated::addDirectory("C:\\obj")
                                 : emulated::addFile("C:\\obj"));
    if (directoryAtFirst) {
      ASSERT_TRUE(emulated::addFile("C:\\obj\\old"));
    }
    // The first action runs at the attribute query and stages the second,
    // which runs at the open that follows.
    ASSERT_TRUE(emulated::beforeOpen("C:\\obj", [directoryAtFirst] {
      ASSERT_TRUE(emulated::beforeOpen("C:\\obj", [directoryAtFirst] {
        ASSERT_TRUE(emulated::removeEntry("C:\\obj"));
        if (directoryAtFirst) {
          ASSERT_TRUE(emulated::addFile("C:\\obj"));
        } else {
          ASSERT_TRUE(emulated::addDirectory("C:\\obj"));
          ASSERT_TRUE(emulated::addFile("C:\\obj\\inner"));
        }
      }));
    }));
    array = kArraySentinel;
    count = kCountSentinel;
    EXPECT_EQ(setPermissions("C:\\obj", 0, &array, &count), row.result)
        << row.name;
    if (row.result == SETPERM_FAILED) {
      ASSERT_EQ(count, 1) << row.name;
      EXPECT_EQ(handedOver(array, count), std::vector<std::string>{"C:\\obj"})
          << row.name;
      freeHandedOver(array, count);
    } else {
      EXPECT_EQ(count, kCountSentinel) << row.name;
    }
    std::vector<std::string> written;
    for (const emulated::Write &write : emulated::writeLog())
      written.push_back(write.target);
    EXPECT_EQ(written, row.written) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
    EXPECT_EQ(emulated::openHandles(), 0u) << row.name;
  }
}

}  // namespace
