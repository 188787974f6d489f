// The two conversions at the library's edge under each code page a host can
// run with: the path in (ANSI page) and the failed paths out (OEM page),
// byte for byte, with UTF-8 (65001, which a host's manifest selects) on
// either side or both, and the legacy pages 1252 and 437 as before.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "hex.h"
#include "sddl.h"
#include "setperm.h"

namespace {

using emulated::Op;

char **const kArraySentinel = reinterpret_cast<char **>(uintptr_t{0x5E7BAD0});
const int kCountSentinel = -4242;

// The standard mode over the volume's default DACL, whose LocalSystem
// entry (0x001F01FF) limits that grant.
const char kStandardDacl[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";

// One request: a directory holding a file that converts and one whose DACL
// write is refused, so that its path comes back.
struct Row {
  const char *name;
  UINT acp, oemcp;
  std::string directory;  // UTF-8, for the volume: below C:\ .
  std::string refused;    // UTF-8, the refused file's name
  std::string ansiPath;   // the directory's path as the host passes it
  std::string oemPath;    // the refused file's path as it comes back
};

class CodePagesTest : public ::testing::Test {
 protected:
  void SetUp() override { emulated::reset(); }
  void TearDown() override { emulated::reset(); }

  // Runs one row; gives the result and the strings handed back, released.
  void run(const Row &row) {
    emulated::reset();
    ASSERT_TRUE(emulated::setCodePages(row.acp, row.oemcp)) << row.name;
    std::string directory = "C:\\" + row.directory;
    ASSERT_TRUE(emulated::addDirectory(directory)) << row.name;
    ASSERT_TRUE(emulated::addFile(directory + "\\ok.txt")) << row.name;
    ASSERT_TRUE(emulated::addFile(directory + "\\" + row.refused)) << row.name;
    emulated::failOnPath(Op::SetKernelObjectSecurity,
                         directory + "\\" + row.refused);

    char **array = kArraySentinel;
    int count = kCountSentinel;
    EXPECT_EQ(SETPERM_FAILED,
              setPermissions(row.ansiPath.c_str(), 0, &array, &count))
        << row.name;
    ASSERT_NE(kArraySentinel, array) << row.name << ": nothing handed back";
    ASSERT_EQ(1, count) << row.name;
    std::string got = array[0];
    EXPECT_EQ(hex::bytes(row.oemPath, " "), hex::bytes(got, " "))
        << row.name << ": the failed path";
    emulatedFree(array[0]);
    emulatedFree(array);

    // The directory and the file beside the refused one were written.
    std::vector<std::string> targets;
    for (const emulated::Write &write : emulated::writeLog())
      targets.push_back(write.target);
    EXPECT_EQ((std::vector<std::string>{directory, directory + "\\ok.txt"}),
              targets)
        << row.name;
    for (const std::string &target : targets) {
      emulated::Security security;
      ASSERT_TRUE(emulated::getSecurity(target, &security)) << row.name;
      EXPECT_EQ(kStandardDacl, sddl::formatDacl(security))
          << row.name << ": " << target;
    }
    EXPECT_EQ(0, emulated::liveBlocks()) << row.name;
  }
};

// The rows alternate between UTF-8 and legacy pages: a library that read
// the code page once, rather than at each request, fails the rows after
// the first change (reset() restores the pages, not the library's state).
TEST_F(CodePagesTest, PathsInAndOutByteForByte) {
  const std::string cyrillic = "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0";
  const std::string cjk = "\xE6\x96\x87\xE4\xBB\xB6";
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string combining = "Cafe\xCC\x81";  // e and a combining acute
  const Row rows[] = {
      {"UTF-8 pages, Cyrillic", CP_UTF8, CP_UTF8, cyrillic,
       "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", "C:\\" + cyrillic,
       "C:\\" + cyrillic + "\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"},
      {"legacy pages, e acute: 1252 in, 437 out", 1252, 437, "Caf\xC3\xA9",
       "r\xC3\xA9sum\xC3\xA9.txt", "C:\\Caf\xE9",
       "C:\\Caf\x82\\r\x82sum\x82.txt"},
      {"UTF-8 pages, CJK", CP_UTF8, CP_UTF8, cjk, cjk + ".txt", "C:\\" + cjk,
       "C:\\" + cjk + "\\" + cjk + ".txt"},
      {"UTF-8 pages, emoji (a surrogate pair)", CP_UTF8, CP_UTF8,
       "smile" + emoji, emoji + ".txt", "C:\\smile" + emoji,
       "C:\\smile" + emoji + "\\" + emoji + ".txt"},
      {"legacy pages, combining mark: composed for 437", 1252, 437, "dir",
       combining, "C:\\dir", "C:\\dir\\Caf\x82"},
      {"UTF-8 pages, combining mark kept apart", CP_UTF8, CP_UTF8, combining,
       combining + ".txt", "C:\\" + combining,
       "C:\\" + combining + "\\" + combining + ".txt"},
      {"legacy pages, Cyrillic out: 437 has none of it", 1252, 437, "dir",
       "\xD1\x84.txt", "C:\\dir", "C:\\dir\\?.txt"},
      {"UTF-8 in, 437 out", CP_UTF8, 437, "Caf\xC3\xA9", "\xC3\xA9.txt",
       "C:\\Caf\xC3\xA9", "C:\\Caf\x82\\\x82.txt"},
      {"UTF-8 in, 437 out, combining mark composed", CP_UTF8, 437, combining,
       "x.txt", "C:\\" + combining, "C:\\Caf\x82\\x.txt"},
      {"1252 in, UTF-8 out", 1252, CP_UTF8, "Caf\xC3\xA9", emoji + ".txt",
       "C:\\Caf\xE9", "C:\\Caf\xC3\xA9\\" + emoji + ".txt"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    run(row);
  }
}

// A path the UTF-8 page cannot decode is still converted, as the platform
// converts it (U+FFFD), and names nothing on the volume.
TEST_F(CodePagesTest, MalformedUtf8PathIsNotFound) {
  ASSERT_TRUE(emulated::setCodePages(CP_UTF8, CP_UTF8));
  ASSERT_TRUE(emulated::addDirectory("C:\\dir"));
  char **array = kArraySentinel;
  int count = kCountSentinel;
  EXPECT_EQ(SETPERM_NOT_FOUND,
            setPermissions("C:\\dir\\\xFF", 0, &array, &count));
  EXPECT_EQ(kArraySentinel, array);
  EXPECT_EQ(kCountSentinel, count);
  EXPECT_TRUE(emulated::writeLog().empty());
  EXPECT_EQ(0, emulated::liveBlocks());
}

}  // namespace
