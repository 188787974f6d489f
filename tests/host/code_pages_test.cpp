// The two conversions at the library's edge under each code page a host can
// run with: the path in (ANSI page) and the failed paths out (OEM page),
// byte for byte, with UTF-8 (65001, which a host's manifest selects) on
// either side or both, and the legacy pages 1252 and 437 as before.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "hex.h"
#include "host_call.h"
#include "setperm.h"
#include "tree.h"
#include "volume.h"

namespace {

using emulated::Op;

// The standard mode over the volume's default DACL, whose LocalSystem
// entry (0x001F01FF) limits that grant.
const char kStandardDacl[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";

// One request: a directory holding a file that converts and one whose DACL
// write is refused, so that its path comes back.
struct Row {
  explicit Row(const char *name) : name(name) {}
  Row &withPages(UINT ansi, UINT oem) {
    acp = ansi;
    oemcp = oem;
    return *this;
  }
  Row &inDirectory(const std::string &name) {
    directory = name;
    return *this;
  }
  Row &refusing(const std::string &name) {
    refused = name;
    return *this;
  }
  Row &passing(const std::string &path) {
    ansiPath = path;
    return *this;
  }
  Row &handsBack(const std::string &path) {
    oemPath = path;
    return *this;
  }

  const char *name;
  UINT acp = 1252, oemcp = 437;  // the code pages CP_ACP and CP_OEMCP stand for
  std::string directory;         // UTF-8, for the volume: below C:\ .
  std::string refused;           // UTF-8, the refused file's name
  std::string ansiPath;          // the directory's path as the host passes it
  std::string oemPath;           // the refused file's path as it comes back
};

class CodePagesTest : public EmulatedTest {
 protected:
  // Runs one row on a volume of its own.
  void run(const Row &row) {
    emulated::reset();
    ASSERT_TRUE(emulated::setCodePages(row.acp, row.oemcp)) << row.name;
    ASSERT_TRUE(tree::buildEntries("C:", {{row.directory + "/", "", {}},
                                          {row.directory + "/ok.txt", "", {}},
                                          {row.directory + "/" + row.refused,
                                           "",
                                           {Op::SetKernelObjectSecurity}}}))
        << row.name;
    std::string directory = "C:\\" + row.directory;

    host::Call call = host::call(row.ansiPath, 0);
    EXPECT_EQ(SETPERM_FAILED, call.result) << row.name;
    ASSERT_TRUE(call.handedBack()) << row.name << ": nothing handed back";
    ASSERT_EQ(1u, call.paths.size()) << row.name;
    EXPECT_EQ(hex::bytes(row.oemPath, " "), hex::bytes(call.paths[0], " "))
        << row.name << ": the failed path";

    // The directory and the file beside the refused one were written.
    std::vector<std::string> targets = writtenTargets();
    EXPECT_EQ((std::vector<std::string>{directory, directory + "\\ok.txt"}),
              targets)
        << row.name;
    for (const std::string &target : targets)
      EXPECT_EQ(kStandardDacl, daclOf(target)) << row.name << ": " << target;
    expectNothingLeft(row.name);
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
      Row("UTF-8 pages, Cyrillic")
          .withPages(CP_UTF8, CP_UTF8)
          .inDirectory(cyrillic)
          .refusing("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt")
          .passing("C:\\" + cyrillic)
          .handsBack("C:\\" + cyrillic +
                     "\\\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt"),
      Row("legacy pages, e acute: 1252 in, 437 out")
          .withPages(1252, 437)
          .inDirectory("Caf\xC3\xA9")
          .refusing("r\xC3\xA9sum\xC3\xA9.txt")
          .passing("C:\\Caf\xE9")
          .handsBack("C:\\Caf\x82\\r\x82sum\x82.txt"),
      Row("UTF-8 pages, CJK")
          .withPages(CP_UTF8, CP_UTF8)
          .inDirectory(cjk)
          .refusing(cjk + ".txt")
          .passing("C:\\" + cjk)
          .handsBack("C:\\" + cjk + "\\" + cjk + ".txt"),
      Row("UTF-8 pages, emoji (a surrogate pair)")
          .withPages(CP_UTF8, CP_UTF8)
          .inDirectory("smile" + emoji)
          .refusing(emoji + ".txt")
          .passing("C:\\smile" + emoji)
          .handsBack("C:\\smile" + emoji + "\\" + emoji + ".txt"),
      Row("legacy pages, combining mark: composed for 437")
          .withPages(1252, 437)
          .inDirectory("dir")
          .refusing(combining)
          .passing("C:\\dir")
          .handsBack("C:\\dir\\Caf\x82"),
      Row("UTF-8 pages, combining mark kept apart")
          .withPages(CP_UTF8, CP_UTF8)
          .inDirectory(combining)
          .refusing(combining + ".txt")
          .passing("C:\\" + combining)
          .handsBack("C:\\" + combining + "\\" + combining + ".txt"),
      Row("legacy pages, Cyrillic out: 437 has none of it")
          .withPages(1252, 437)
          .inDirectory("dir")
          .refusing("\xD1\x84.txt")
          .passing("C:\\dir")
          .handsBack("C:\\dir\\?.txt"),
      Row("UTF-8 in, 437 out")
          .withPages(CP_UTF8, 437)
          .inDirectory("Caf\xC3\xA9")
          .refusing("\xC3\xA9.txt")
          .passing("C:\\Caf\xC3\xA9")
          .handsBack("C:\\Caf\x82\\\x82.txt"),
      Row("UTF-8 in, 437 out, combining mark composed")
          .withPages(CP_UTF8, 437)
          .inDirectory(combining)
          .refusing("x.txt")
          .passing("C:\\" + combining)
          .handsBack("C:\\Caf\x82\\x.txt"),
      Row("1252 in, UTF-8 out")
          .withPages(1252, CP_UTF8)
          .inDirectory("Caf\xC3\xA9")
          .refusing(emoji + ".txt")
          .passing("C:\\Caf\xE9")
          .handsBack("C:\\Caf\xC3\xA9\\" + emoji + ".txt"),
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
  host::Call call = host::call("C:\\dir\\\xFF", 0);
  EXPECT_EQ(SETPERM_NOT_FOUND, call.result);
  EXPECT_FALSE(call.arrayWritten);
  EXPECT_FALSE(call.countWritten);
  EXPECT_TRUE(emulated::writeLog().empty());
}

}  // namespace
