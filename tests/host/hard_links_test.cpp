// Files with more than one name in the tree walked. The DACL belongs to the
// file, so it is rewritten once, from the DACL it had before the call: a
// second rewrite under another name would start from the first one's result
// and give an account the old DACL denied everything its full grant. It is
// rewritten at the first name the walk meets, whatever the platform lists
// first, so no name removed, moved or hidden later keeps it from its
// rewrite; a file with a name outside the tree is reported there, once.
//
// The tree is C:\t with the subdirectories s and u, listed in that order
// before the files of C:\t; C:\out lies outside it.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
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
typedef std::vector<std::string> Paths;

// One file with several names, and what the call on C:\t makes of it.
struct Row {
  explicit Row(const char *name) : name(name) {}
  Row &namedAs(const Paths &all) {
    names = all;
    return *this;
  }
  Row &handsBack(const Paths &paths) {
    failed = paths;
    return *this;
  }
  Row &writtenTimes(size_t count) {
    writes = count;
    return *this;
  }
  Row &leaving(const std::string &text) {
    dacl = text;
    return *this;
  }
  Row &after(std::function<void()> action) {
    arm = action;
    return *this;
  }

  const char *name;
  Paths names;                // of one file, the first created first; the
                              // last one is still the file's after the call
  std::function<void()> arm;  // staged before the call
  Paths failed;               // handed back
  size_t writes = 0;          // of the file, under any name
  std::string dacl;           // the file's DACL afterwards
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class HardLinksTest : public EmulatedTestWithParam<Row> {};

// Authenticated Users denied everything, the others allowed everything.
const char kDenied[] =
    "D:(D;;FA;;;AU)(A;;FA;;;AU)(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;WD)";
// Authenticated Users named with nothing, as the next call reads it too.
const char kWritten[] =
    "D:(A;OICI;0x0;;;AU)(A;OICI;0x1F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
const char kUntouched[] =
    "D:(D;;0x1F01FF;;;AU)(A;;0x1F01FF;;;AU)(A;;0x1F01FF;;;BA)"
    "(A;;0x1F01FF;;;SY)(A;;0x1F01FF;;;WD)";

TEST_P(HardLinksTest, FileIsRewrittenOnceOrNotAtAll) {
  const Row &row = GetParam();
  ASSERT_TRUE(tree::build("C:", {"t/", "t/s/", "t/u/", "out/"}));
  ASSERT_TRUE(emulated::addFile(row.names[0]));
  ASSERT_TRUE(emulated::setSecurity(row.names[0], sddl::security(kDenied)));
  for (size_t index = 1; index < row.names.size(); index++)
    ASSERT_TRUE(emulated::addHardLink(row.names[index], row.names[0]))
        << row.name << ": " << row.names[index];
  uint64_t id = emulated::fileId(row.names[0]);
  if (row.arm) row.arm();

  host::Call call = host::call("C:\\t", 0);
  EXPECT_EQ(call.result, row.failed.empty() ? SETPERM_OK : SETPERM_FAILED)
      << row.name;
  EXPECT_EQ(call.handedBack(), !row.failed.empty()) << row.name;
  EXPECT_EQ(call.paths, row.failed) << row.name;

  size_t writes = 0;
  for (const emulated::Write &write : emulated::writeLog()) {
    EXPECT_TRUE(write.path == "C:\\t" || write.path.rfind("C:\\t\\", 0) == 0)
        << row.name << ": written as " << write.path;
    if (emulated::fileId(write.path) == id) writes++;
  }
  EXPECT_EQ(writes, row.writes) << row.name;
  EXPECT_EQ(daclOf(row.names.back()), row.dacl) << row.name;
}

// About 40 names, spread over the three directories: their list takes more
// than the first buffer the walk reads it into.
Paths manyNames() {
  Paths names;
  const char *const directories[] = {"C:\\t\\", "C:\\t\\s\\", "C:\\t\\u\\"};
  for (int index = 0; index < 40; index++)
    names.push_back(std::string(directories[index % 3]) +
                    "a-name-long-enough-to-fill-the-list-" +
                    std::to_string(index) + ".txt");
  return names;
}

void removeFirstName() {
  ASSERT_TRUE(emulated::removeEntry("C:\\t\\u\\a.txt"));
}
void moveFirstNameOut() {
  ASSERT_TRUE(emulated::renameEntry("C:\\t\\u\\a.txt", "C:\\out\\a.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, HardLinksTest,
    ::testing::Values(
        Row("OneName")
            .namedAs({"C:\\t\\a.txt"})
            .writtenTimes(1)
            .leaving(kWritten),
        Row("TwoNamesInOneDirectory")
            .namedAs({"C:\\t\\a.txt", "C:\\t\\b.txt"})
            .writtenTimes(1)
            .leaving(kWritten),
        Row("TwoNamesInTwoDirectories")
            .namedAs({"C:\\t\\a.txt", "C:\\t\\s\\b.txt"})
            .writtenTimes(1)
            .leaving(kWritten),
        // Names that agree in their first half, and one name in two
        // directories: each name is an entry of its own.
        Row("NamesAgreeingInTheirFirstHalf")
            .namedAs({"C:\\t\\ab1", "C:\\t\\ab2"})
            .writtenTimes(1)
            .leaving(kWritten),
        Row("SameNameInTwoDirectories")
            .namedAs({"C:\\t\\a.txt", "C:\\t\\s\\a.txt"})
            .writtenTimes(1)
            .leaving(kWritten),
        Row("ThreeNamesInThreeDirectories")
            .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\c.txt", "C:\\t\\s\\b.txt"})
            .writtenTimes(1)
            .leaving(kWritten),
        Row("FortyNames")
            .namedAs(manyNames())
            .writtenTimes(1)
            .leaving(kWritten),
        // The platform lists u\a.txt first; the walk meets s\b.txt first.
        Row("SecondNameMetFirst")
            .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\s\\b.txt"})
            .writtenTimes(1)
            .leaving(kWritten),
        // The name listed first is gone, or out of the tree, or out of
        // reach, by the time the walk would get to it: the file has its
        // rewrite already.
        Row("FirstListedNameRemovedBeforeItIsReached")
            .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\s\\b.txt"})
            .after([] { emulated::beforeOpen("C:\\t\\u", removeFirstName); })
            .writtenTimes(1)
            .leaving(kWritten),
        Row("FirstListedNameMovedOutOfTheTree")
            .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\s\\b.txt"})
            .after([] { emulated::beforeOpen("C:\\t\\u", moveFirstNameOut); })
            .writtenTimes(1)
            .leaving(kWritten),
        Row("FirstListedNameUnderAnUnopenableDirectory")
            .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\s\\b.txt"})
            .after([] { emulated::failOnPath(Op::NtOpenFile, "C:\\t\\u"); })
            .handsBack({"C:\\t\\u"})
            .writtenTimes(1)
            .leaving(kWritten),
        // Reported at the first name met, and passed over at the others.
        Row("ANameOutsideTheTree")
            .namedAs({"C:\\out\\a.txt", "C:\\t\\s\\b.txt"})
            .handsBack({"C:\\t\\s\\b.txt"})
            .writtenTimes(0)
            .leaving(kUntouched),
        Row("ANameOutsideAndTwoInside")
            .namedAs({"C:\\t\\a.txt", "C:\\out\\b.txt", "C:\\t\\s\\c.txt"})
            .handsBack({"C:\\t\\s\\c.txt"})
            .writtenTimes(0)
            .leaving(kUntouched),
        Row("DirectoryOfANameCannotBeOpenedById")
            .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\c.txt", "C:\\t\\s\\b.txt"})
            .after([] { emulated::failOnPath(Op::OpenFileById, "C:\\t\\u"); })
            .handsBack({"C:\\t\\s\\b.txt"})
            .writtenTimes(0)
            .leaving(kUntouched),
        // A rewrite that fails at the first name met is not tried again at
        // the others.
        Row("RewriteRefusedAtTheFirstNameMet")
            .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\c.txt", "C:\\t\\s\\b.txt"})
            .after([] {
              emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\t\\c.txt");
            })
            .handsBack({"C:\\t\\s\\b.txt"})
            .writtenTimes(0)
            .leaving(kUntouched)),
    [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace
