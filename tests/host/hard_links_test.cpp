// Files with more than one name in the tree walked. The DACL belongs to the
// file, so it is rewritten once, from the DACL it had before the call: a
// second rewrite under another name would start from the first one's result
// and give an account the old DACL denied everything its full grant.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "sddl.h"
#include "setperm.h"

namespace {

char **const kArraySentinel = reinterpret_cast<char **>(uintptr_t{0x5E7BAD0});
const int kCountSentinel = -4242;

struct Row {
  const char *name;
  std::vector<std::string> names;   // of one file, the first created first
  std::vector<std::string> failed;  // handed back
  size_t writes;                    // of the file, under any name
  std::string dacl;                 // the file's DACL afterwards
};

void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }

class HardLinksTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { emulated::reset(); }
  void TearDown() override {
    EXPECT_EQ(emulated::openHandles(), 0u);
    EXPECT_EQ(emulated::liveBlocks(), 0);
    emulated::reset();
  }
};

// Authenticated Users denied everything, the others allowed everything.
const char kDenied[] =
    "D:(D;;FA;;;AU)(A;;FA;;;AU)(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;WD)";
const char kWritten[] = "D:(A;OICI;0x1F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
const char kUntouched[] =
    "D:(D;;0x1F01FF;;;AU)(A;;0x1F01FF;;;AU)(A;;0x1F01FF;;;BA)"
    "(A;;0x1F01FF;;;SY)(A;;0x1F01FF;;;WD)";

TEST_P(HardLinksTest, FileIsRewrittenOnceOrNotAtAll) {
  const Row &row = GetParam();
  for (const char *directory : {"C:\\t", "C:\\t\\s", "C:\\t\\u", "C:\\out"})
    ASSERT_TRUE(emulated::addDirectory(directory));
  ASSERT_TRUE(emulated::addFile(row.names[0]));
  ASSERT_TRUE(emulated::setSecurity(row.names[0], sddl::security(kDenied)));
  for (size_t index = 1; index < row.names.size(); index++)
    ASSERT_TRUE(emulated::addHardLink(row.names[index], row.names[0]));

  char **array = kArraySentinel;
  int count = kCountSentinel;
  int result = setPermissions("C:\\t", 0, &array, &count);
  std::vector<std::string> failed;
  if (array != kArraySentinel) {
    for (int index = 0; index < count; index++) {
      failed.push_back(array[index]);
      emulatedFree(array[index]);
    }
    emulatedFree(array);
  }
  EXPECT_EQ(result, row.failed.empty() ? SETPERM_OK : SETPERM_FAILED);
  EXPECT_EQ(failed, row.failed);

  uint64_t id = emulated::fileId(row.names[0]);
  size_t writes = 0;
  for (const emulated::Write &write : emulated::writeLog()) {
    EXPECT_EQ(write.target.rfind("C:\\t", 0), 0u) << write.target;
    if (emulated::fileId(write.target) == id) writes++;
  }
  EXPECT_EQ(writes, row.writes);
  emulated::Security after;
  ASSERT_TRUE(emulated::getSecurity(row.names[0], &after));
  EXPECT_EQ(sddl::formatDacl(after), row.dacl);
}

INSTANTIATE_TEST_SUITE_P(
    Names, HardLinksTest,
    ::testing::Values(Row{"OneName", {"C:\\t\\a.txt"}, {}, 1, kWritten},
                      Row{"TwoNamesInOneDirectory",
                          {"C:\\t\\a.txt", "C:\\t\\b.txt"},
                          {},
                          1,
                          kWritten},
                      Row{"TwoNamesInTwoDirectories",
                          {"C:\\t\\a.txt", "C:\\t\\s\\b.txt"},
                          {},
                          1,
                          kWritten},
                      Row{"SecondNameMetFirst",
                          {"C:\\t\\u\\a.txt", "C:\\t\\s\\b.txt"},
                          {},
                          1,
                          kWritten},
                      Row{"ANameOutsideTheTree",
                          {"C:\\out\\a.txt", "C:\\t\\s\\b.txt"},
                          {"C:\\t\\s\\b.txt"},
                          0,
                          kUntouched},
                      Row{"ANameOutsideAndTwoInside",
                          {"C:\\t\\a.txt", "C:\\out\\b.txt", "C:\\t\\s\\c.txt"},
                          {"C:\\t\\s\\c.txt", "C:\\t\\a.txt"},
                          0,
                          kUntouched}),
    [](const ::testing::TestParamInfo<Row> &info) { return info.param.name; });

}  // namespace
