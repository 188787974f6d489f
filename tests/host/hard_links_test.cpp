// Files with more than one name in the tree walked. The DACL belongs to the
// file, so it is rewritten once, from the DACL it had before the call: a
// second rewrite under another name would start from the first one's result
// and give an account the old DACL denied everything its full grant.

#include <cstdint>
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

  const char *name;
  Paths names;        // of one file, the first created first
  Paths failed;       // handed back
  size_t writes = 0;  // of the file, under any name
  std::string dacl;   // the file's DACL afterwards
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class HardLinksTest : public EmulatedTestWithParam<Row> {};

// Authenticated Users denied everything, the others allowed everything.
const char kDenied[] =
    "D:(D;;FA;;;AU)(A;;FA;;;AU)(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;WD)";
const char kWritten[] = "D:(A;OICI;0x1F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
const char kUntouched[] =
    "D:(D;;0x1F01FF;;;AU)(A;;0x1F01FF;;;AU)(A;;0x1F01FF;;;BA)"
    "(A;;0x1F01FF;;;SY)(A;;0x1F01FF;;;WD)";

TEST_P(HardLinksTest, FileIsRewrittenOnceOrNotAtAll) {
  const Row &row = GetParam();
  ASSERT_TRUE(tree::build("C:", {"t/", "t/s/", "t/u/", "out/"}));
  ASSERT_TRUE(emulated::addFile(row.names[0]));
  ASSERT_TRUE(emulated::setSecurity(row.names[0], sddl::security(kDenied)));
  for (size_t index = 1; index < row.names.size(); index++)
    ASSERT_TRUE(emulated::addHardLink(row.names[index], row.names[0]));

  host::Call call = host::call("C:\\t", 0);
  EXPECT_EQ(call.result, row.failed.empty() ? SETPERM_OK : SETPERM_FAILED);
  EXPECT_EQ(call.handedBack(), !row.failed.empty());
  EXPECT_EQ(call.paths, row.failed);

  uint64_t id = emulated::fileId(row.names[0]);
  size_t writes = 0;
  for (const std::string &target : writtenTargets()) {
    EXPECT_EQ(target.rfind("C:\\t", 0), 0u) << target;
    if (emulated::fileId(target) == id) writes++;
  }
  EXPECT_EQ(writes, row.writes);
  EXPECT_EQ(daclOf(row.names[0]), row.dacl);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HardLinksTest,
    ::testing::Values(Row("OneName")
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
                      Row("SecondNameMetFirst")
                          .namedAs({"C:\\t\\u\\a.txt", "C:\\t\\s\\b.txt"})
                          .writtenTimes(1)
                          .leaving(kWritten),
                      Row("ANameOutsideTheTree")
                          .namedAs({"C:\\out\\a.txt", "C:\\t\\s\\b.txt"})
                          .handsBack({"C:\\t\\s\\b.txt"})
                          .writtenTimes(0)
                          .leaving(kUntouched),
                      Row("ANameOutsideAndTwoInside")
                          .namedAs({"C:\\t\\a.txt", "C:\\out\\b.txt",
                                    "C:\\t\\s\\c.txt"})
                          .handsBack({"C:\\t\\s\\c.txt", "C:\\t\\a.txt"})
                          .writtenTimes(0)
                          .leaving(kUntouched)),
    [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace
