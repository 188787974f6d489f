// The installer's custom action on the emulated session: CustomActionData
// read as a table of items (separators, trailing "\", drive roots, Unicode,
// empty, unknown and relative items), the lines it logs, the result it
// returns for each outcome of its requests, the progress it shows, and a
// cancel from the installer.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "action_call.h"
#include "msi/set_permissions_ca.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "setperm.h"
#include "sddl.h"
#include "tree.h"
#include "volume.h"

namespace {

using emulated::Op;
using Paths = std::vector<std::string>;
using action::itemSummary;
using action::notChanged;

// The DACLs the two modes write on an object of the volume's default
// security, whose entry for LocalSystem limits that grant.
const char kStandardDacl[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
const char kAdminsOnlyDacl[] =
    "D:(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";

// The objects of C:\t in walk order.
const Paths kTree = {"C:\\t", "C:\\t\\a.txt", "C:\\t\\d", "C:\\t\\d\\b.txt"};

class CustomActionTest : public EmulatedTest {
 protected:
  void SetUp() override {
    EmulatedTest::SetUp();
    ASSERT_TRUE(tree::build("C:", {"t/", "t/a.txt", "t/d/", "t/d/b.txt",
                                   "f.txt", "a=b/", "a=b/x"}));
    ASSERT_TRUE(tree::build("C:", {"\xC3\x9Cn\xC3\xAF/",
                                   "\xC3\x9Cn\xC3\xAF/\xE6\x97\xA5\xE6\x9C\xAC",
                                   "\xC3\x9Cn\xC3\xAF/[1].txt"}));
  }
};

// Data that runs: the requests it names, in order, each path as the
// summary shows it, and the objects written.
TEST_F(CustomActionTest, DataThatRunsIsReadIntoItsRequestsInOrder) {
  const std::string unicode = "C:\\\xC3\x9Cn\xC3\xAF";
  struct Row {
    const char *name;
    std::string data;
    Paths log;
    Paths written;
  };
  const Row rows[] = {
      {"one directory",
       "standard=C:\\t",
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0)},
       kTree},
      {"one file, admins-only",
       "admins-only=C:\\f.txt",
       {itemSummary("C:\\f.txt", "admins-only", "SETPERM_OK", 1, 0)},
       {"C:\\f.txt"}},
      {"trailing backslash dropped",
       "standard=C:\\t\\",
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0)},
       kTree},
      {"every trailing backslash dropped",
       "standard=C:\\t\\\\\\",
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0)},
       kTree},
      {"two items run in order",
       "admins-only=C:\\f.txt|standard=C:\\t\\",
       {itemSummary("C:\\f.txt", "admins-only", "SETPERM_OK", 1, 0),
        itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0)},
       {"C:\\f.txt", "C:\\t", "C:\\t\\a.txt", "C:\\t\\d", "C:\\t\\d\\b.txt"}},
      {"the same item twice runs twice",
       "standard=C:\\f.txt|standard=C:\\f.txt",
       {itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1, 0),
        itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1, 0)},
       {"C:\\f.txt", "C:\\f.txt"}},
      {"the path runs to the next separator, '=' and all",
       "standard=C:\\a=b\\",
       {itemSummary("C:\\a=b", "standard", "SETPERM_OK", 2, 0)},
       {"C:\\a=b", "C:\\a=b\\x"}},
      {"forward slash after the drive",
       "standard=C:/t",
       {itemSummary("C:/t", "standard", "SETPERM_OK", 4, 0)},
       kTree},
      {"literal path, trailing backslash dropped",
       "standard=\\\\?\\C:\\t\\",
       {itemSummary("\\\\?\\C:\\t", "standard", "SETPERM_OK", 4, 0)},
       kTree},
      {"Unicode path, wide throughout",
       "standard=" + unicode + "\\",
       {itemSummary(unicode, "standard", "SETPERM_OK", 3, 0)},
       {unicode, unicode + "\\\xE6\x97\xA5\xE6\x9C\xAC",
        unicode + "\\[1].txt"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    SetUp();
    action::Run run = action::run(row.data);
    EXPECT_EQ(run.status, static_cast<UINT>(ERROR_SUCCESS)) << row.name;
    EXPECT_EQ(run.log, row.log) << row.name;
    EXPECT_EQ(writtenTargets(), row.written) << row.name;
    expectNothingLeft(row.name);
  }
}

// An item's path is opened one name at a time from the volume's root, and
// a link at any name (a link to a file, to a directory, above the item)
// refuses the item with a line that names it, writes nothing and fails the
// action, unless the item asks to follow ("@"). Where links to files look
// like files (Wine's view), the name the file reports gives it away. An
// item that may be missing ("?") and is missing is skipped with a line;
// "?" lets no link through.
TEST_F(CustomActionTest, LinkOnAnItemsPathIsRefusedUnlessItAsksToFollow) {
  const Paths outside = {"C:\\out", "C:\\out\\secret.txt"};
  struct Row {
    const char *name;
    std::string data;
    UINT status;
    Paths log;
    Paths written;  // links resolved
  };
  auto refused = [](const std::string &path, const std::string &link,
                    const std::string &mode = "standard") {
    return Paths{
        "setperm: refused, a link on the path (symbolic link, "
        "junction or mount point): " +
            link,
        itemSummary(path, mode, "SETPERM_LINK_ON_PATH", 0, 0)};
  };
  const Row rows[] = {
      {"a link to a directory",
       "standard=C:\\t\\dl",
       ERROR_INSTALL_FAILURE,
       refused("C:\\t\\dl", "C:\\t\\dl"),
       {}},
      {"a link to a file",
       "admins-only=C:\\t\\fl",
       ERROR_INSTALL_FAILURE,
       refused("C:\\t\\fl", "C:\\t\\fl", "admins-only"),
       {}},
      {"a link above the item",
       "standard=C:\\dl\\in\\x.txt",
       ERROR_INSTALL_FAILURE,
       refused("C:\\dl\\in\\x.txt", "C:\\dl"),
       {}},
      {"a link above, trailing separators",
       "standard=C:\\dl\\in\\\\",
       ERROR_INSTALL_FAILURE,
       refused("C:\\dl\\in", "C:\\dl"),
       {}},
      {"a link in a literal path",
       "standard=\\\\?\\C:\\t\\dl",
       ERROR_INSTALL_FAILURE,
       refused("\\\\?\\C:\\t\\dl", "\\\\?\\C:\\t\\dl"),
       {}},
      {"a refused item stops none after it",
       "standard=C:\\t\\dl|standard=C:\\f.txt",
       ERROR_INSTALL_FAILURE,
       {refused("C:\\t\\dl", "C:\\t\\dl")[0],
        refused("C:\\t\\dl", "C:\\t\\dl")[1],
        itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1, 0)},
       {"C:\\f.txt"}},
      {"may be missing lets no link through",
       "standard?=C:\\t\\fl",
       ERROR_INSTALL_FAILURE,
       refused("C:\\t\\fl", "C:\\t\\fl"),
       {}},
      {"follow: a link to a directory",
       "standard@=C:\\t\\dl",
       ERROR_SUCCESS,
       {itemSummary("C:\\t\\dl", "standard", "SETPERM_OK", 4, 0)},
       outside},
      {"follow: a link to a file",
       "standard@=C:\\t\\fl",
       ERROR_SUCCESS,
       {itemSummary("C:\\t\\fl", "standard", "SETPERM_OK", 1, 0)},
       {"C:\\out\\secret.txt"}},
      {"follow: a link above",
       "standard@=C:\\dl\\in\\x.txt",
       ERROR_SUCCESS,
       {itemSummary("C:\\dl\\in\\x.txt", "standard", "SETPERM_OK", 1, 0)},
       {"C:\\out\\in\\x.txt"}},
      {"no link: the tree as always",
       "standard=C:\\t\\d",
       ERROR_SUCCESS,
       {itemSummary("C:\\t\\d", "standard", "SETPERM_OK", 2, 0)},
       {"C:\\t\\d", "C:\\t\\d\\b.txt"}},
      {"missing, may be missing",
       "standard?=C:\\t\\gone",
       ERROR_SUCCESS,
       {"setperm: C:\\t\\gone (standard): not found, skipped: the item may "
        "be missing"},
       {}},
      {"missing below a link, may be missing, both flags",
       "admins-only@?=C:\\dl\\gone|standard?@=C:\\f.txt",
       ERROR_SUCCESS,
       {"setperm: C:\\dl\\gone (admins-only): not found, skipped: the item "
        "may be missing",
        itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1, 0)},
       {"C:\\f.txt"}},
      {"missing, must be there",
       "standard=C:\\t\\gone",
       ERROR_INSTALL_FAILURE,
       {itemSummary("C:\\t\\gone", "standard", "SETPERM_NOT_FOUND", 0, 0)},
       {}},
  };
  for (bool wineView : {false, true}) {
    for (const Row &row : rows) {
      std::string label =
          std::string(row.name) + (wineView ? ", Wine's view" : "");
      SCOPED_TRACE(label);
      emulated::reset();
      SetUp();
      ASSERT_TRUE(tree::build(
          "C:", {"out/", "out/secret.txt", "out/in/", "out/in/x.txt"}));
      ASSERT_TRUE(emulated::addLink("C:\\t\\dl", "C:\\out", true));
      ASSERT_TRUE(emulated::addLink("C:\\t\\fl", "C:\\out\\secret.txt", false));
      ASSERT_TRUE(emulated::addLink("C:\\dl", "C:\\out", true));
      emulated::setWineLinkView(wineView);
      action::Run run = action::run(row.data);
      EXPECT_EQ(run.status, row.status) << label;
      EXPECT_EQ(run.log, row.log) << label;
      Paths written = writtenTargets();
      if (row.written == outside) {
        // The whole target, in the order the walk meets it.
        EXPECT_EQ(written, (Paths{"C:\\out", "C:\\out\\secret.txt",
                                  "C:\\out\\in", "C:\\out\\in\\x.txt"}))
            << label;
      } else {
        EXPECT_EQ(written, row.written) << label;
      }
      expectNothingLeft(label);
    }
  }
}

// A drive's root keeps its "\" (an installer's directory ends with one, and
// "C:" alone would name the drive's current directory): the whole volume is
// walked from "C:\".
TEST_F(CustomActionTest, DriveRootKeepsItsBackslash) {
  for (const char *data :
       {"standard=C:\\", "standard=C:\\\\", "standard=\\\\?\\C:\\"}) {
    SCOPED_TRACE(data);
    emulated::reset();
    SetUp();
    action::Run run = action::run(data);
    std::string root = std::string(data).substr(9);
    if (root == "C:\\\\") root = "C:\\";
    ASSERT_EQ(run.log.size(), 1u) << data;
    EXPECT_EQ(run.log[0].substr(0, run.log[0].find(')') + 1),
              "setperm: " + root + " (standard)")
        << data;
    Paths written = writtenTargets();
    ASSERT_FALSE(written.empty()) << data;
    EXPECT_EQ(written.front(), "C:\\") << data;
    EXPECT_EQ(written.size(), 11u) << data << ": the root and 10 objects";
  }
}

// Data that cannot run fails the action with one line that names the item
// and why, and runs none of its items, not even those before the bad one.
TEST_F(CustomActionTest, DataThatCannotRunNamesTheItemAndRunsNothing) {
  const std::string unknown =
      ": unknown mode or flags: standard=PATH or admins-only=PATH, with \"?\" "
      "(may be missing) or \"@\" (follow links) before the \"=\"";
  const std::string relative =
      ": the path is relative: it needs a drive or a share";
  struct Row {
    const char *name;
    const char *data;
    std::string line;
  };
  const Row rows[] = {
      {"empty data", "", "setperm: CustomActionData is empty"},
      {"a separator alone", "|",
       "setperm: CustomActionData item 1 of 2 \"\": the item is empty"},
      {"empty item at the end", "standard=C:\\t|",
       "setperm: CustomActionData item 2 of 2 \"\": the item is empty"},
      {"empty item at the start", "|standard=C:\\t",
       "setperm: CustomActionData item 1 of 2 \"\": the item is empty"},
      {"empty item between", "standard=C:\\t||admins-only=C:\\f.txt",
       "setperm: CustomActionData item 2 of 3 \"\": the item is empty"},
      {"mode in another case", "Standard=C:\\t",
       "setperm: CustomActionData item 1 of 1 \"Standard=C:\\t\"" + unknown},
      {"no '='", "standard C:\\t",
       "setperm: CustomActionData item 1 of 1 \"standard C:\\t\"" + unknown},
      {"no mode", "=C:\\t",
       "setperm: CustomActionData item 1 of 1 \"=C:\\t\"" + unknown},
      {"space before the mode", " standard=C:\\t",
       "setperm: CustomActionData item 1 of 1 \" standard=C:\\t\"" + unknown},
      {"a flag twice", "standard?\?=C:\\t",
       "setperm: CustomActionData item 1 of 1 \"standard?\?=C:\\t\"" + unknown},
      {"both flags, one twice", "standard@?@=C:\\t",
       "setperm: CustomActionData item 1 of 1 \"standard@?@=C:\\t\"" + unknown},
      {"a flag before the mode", "?standard=C:\\t",
       "setperm: CustomActionData item 1 of 1 \"?standard=C:\\t\"" + unknown},
      {"a flag alone", "?=C:\\t",
       "setperm: CustomActionData item 1 of 1 \"?=C:\\t\"" + unknown},
      {"no path", "standard=",
       "setperm: CustomActionData item 1 of 1 \"standard=\": no path after "
       "the mode"},
      {"relative path", "standard=t\\d",
       "setperm: CustomActionData item 1 of 1 \"standard=t\\d\"" + relative},
      {"drive-relative path", "standard=C:t",
       "setperm: CustomActionData item 1 of 1 \"standard=C:t\"" + relative},
      {"path from the drive's root", "standard=\\t",
       "setperm: CustomActionData item 1 of 1 \"standard=\\t\"" + relative},
      {"bad item after good ones, shown as written",
       "standard=C:\\t\\|admins-only=C:\\f.txt|admins-only=f.txt\\",
       "setperm: CustomActionData item 3 of 3 \"admins-only=f.txt\\\"" +
           relative},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    SetUp();
    action::Run run = action::run(row.data);
    EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE)) << row.name;
    EXPECT_EQ(run.log, Paths{row.line}) << row.name;
    EXPECT_TRUE(writtenTargets().empty()) << row.name;
    EXPECT_TRUE(run.progress.empty()) << row.name;
    expectNothingLeft(row.name);
  }
}

// Each path not changed is logged wide, as it is (no code page, and a "["
// in a name is no field of the line), in the order the walk met it, and
// then the request's summary.
TEST_F(CustomActionTest, EachPathNotChangedIsLoggedBeforeTheSummary) {
  const std::string unicode = "C:\\\xC3\x9Cn\xC3\xAF";
  const std::string japanese = unicode + "\\\xE6\x97\xA5\xE6\x9C\xAC";
  const std::string bracket = unicode + "\\[1].txt";
  emulated::failOnPath(Op::SetKernelObjectSecurity, japanese);
  emulated::failOnPath(Op::SetKernelObjectSecurity, bracket);
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\t\\d");
  // A property's name in brackets, and braces: the installer's markup. A
  // group in braces around a reference loses its braces when formatted.
  const std::string property = "C:\\t\\[ProductName]{x}";
  const std::string group = "C:\\t\\{[ProductName]}";
  for (const std::string &name : {property, group}) {
    ASSERT_TRUE(emulated::addFile(name));
    emulated::failOnPath(Op::SetKernelObjectSecurity, name);
  }
  emulated::setProperty("ProductName", "Product");
  action::Run run = action::run("standard=" + unicode + "|admins-only=C:\\t");
  EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(
      run.log,
      (Paths{notChanged("access denied, error 5", japanese) +
                 " (as escapes: C:\\\\u00DCn\\u00EF\\\\u65E5\\u672C)",
             notChanged("access denied, error 5", bracket),
             itemSummary(unicode, "standard", "SETPERM_FAILED", 1, 2),
             notChanged("access denied, error 5", "C:\\t\\d"),
             notChanged("access denied, error 5", property),
             notChanged("access denied, error 5", group),
             itemSummary("C:\\t", "admins-only", "SETPERM_FAILED", 3, 3)}));
  // The template itself: every markup character escaped, none left bare.
  std::vector<std::string> templates;
  for (const emulated::Message &message : run.messages)
    if (message.kind == INSTALLMESSAGE_INFO)
      templates.push_back(message.fields[0]);
  EXPECT_NE(std::find(templates.begin(), templates.end(),
                      "setperm: not changed (access denied, error 5): "
                      "C:\\t\\[\\{][\\[]ProductName[\\]][\\}]"),
            templates.end());
  // The directory that could not be written is still walked.
  EXPECT_EQ(writtenTargets(),
            (Paths{unicode, "C:\\t", "C:\\t\\a.txt", "C:\\t\\d\\b.txt"}));
  EXPECT_EQ(daclOf("C:\\t\\a.txt"), kAdminsOnlyDacl);
  EXPECT_EQ(daclOf(unicode), kStandardDacl);
}

// A line longer than the action keeps on its stack is logged whole; when
// there is no memory for it, a line says that one is missing.
TEST_F(CustomActionTest, LongLineIsLoggedWholeOrSaysItIsMissing) {
  const std::string name(240, 'n');
  const std::string path = "C:\\t\\" + name + "\\" + name;
  ASSERT_TRUE(emulated::addDirectory("C:\\t\\" + name));
  ASSERT_TRUE(emulated::addFile(path));
  emulated::failOnPath(Op::SetKernelObjectSecurity, path);
  emulated::setProperty("CustomActionData", "standard=C:\\t");
  action::Run run = action::runAsIs();
  ASSERT_EQ(run.log.size(), 2u);
  EXPECT_EQ(run.log[0], notChanged("access denied, error 5", path));

  // The line is the last block the action allocates before the summary.
  bool seen = false;
  for (unsigned long nth = 1; nth < 400 && !seen; nth++) {
    emulated::failAllocation(nth);
    action::Run faulted = action::runAsIs();
    emulated::failAllocation(0);
    Paths expected = {"setperm: out of memory for a line of the log",
                      itemSummary("C:\\t", "standard", "SETPERM_FAILED", 5, 1)};
    if (faulted.log == expected) seen = true;
  }
  EXPECT_TRUE(seen) << "no allocation left the long line out";
}

// A path the log's code page (the ANSI one) cannot spell is followed by a
// form in ASCII that names the object exactly; one it spells, by nothing.
TEST_F(CustomActionTest, PathTheLogCannotSpellAlsoComesEscaped) {
  struct Row {
    const char *name;
    UINT codePage;
    std::string file;     // below C:\t, UTF-8
    std::string escaped;  // the escaped form, "" for none
  };
  const Row rows[] = {
      {"Cyrillic in 1252", 1252, "\xD0\x94\xD0\xB0", "C:\\t\\\\u0414\\u0430"},
      {"Latin-1 in 1252", 1252, "Caf\xC3\xA9", ""},
      {"a best fit is no spelling", 1252,
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "C:\\t\\\\u0141\\u00F3d\\u017A"},
      {"Latin-1 in 437, spelled", 437, "\xC3\xA9t\xC3\xA9", ""},
      {"Latin-1 beyond 437", 437, "\xC3\xB5", "C:\\t\\\\u00F5"},
      {"outside the BMP: its surrogates", 1252, "\xF0\x9F\x98\x80",
       "C:\\t\\\\uD83D\\uDE00"},
      {"a backslash before u, and markup", 1252, "u[\xD0\x94]",
       "C:\\t\\u005Cu[\\u0414]"},
      {"UTF-8 spells everything", 65001, "\xD0\x94\xF0\x9F\x98\x80", ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    SetUp();
    ASSERT_TRUE(emulated::setCodePages(row.codePage, 437));
    const std::string path = "C:\\t\\" + row.file;
    ASSERT_TRUE(emulated::addFile(path));
    emulated::failOnPath(Op::SetKernelObjectSecurity, path);
    action::Run run = action::run("standard=" + path);
    std::string suffix =
        row.escaped.empty() ? "" : " (as escapes: " + row.escaped + ")";
    EXPECT_EQ(
        run.log,
        (Paths{notChanged("access denied, error 5", path) + suffix,
               itemSummary(path, "standard", "SETPERM_FAILED", 0, 1) + suffix}))
        << row.name;
  }
}

// A line as long as the stack's room for it, one shorter and one longer,
// each logged whole (under ASan, a terminator written past the room
// shows).
TEST_F(CustomActionTest, LineAroundTheStacksRoomIsLoggedWhole) {
  const std::string prefix = notChanged("access denied, error 5", "");
  const std::string first = "C:\\t\\" + std::string(200, 'p');
  ASSERT_TRUE(emulated::addDirectory(first));
  for (size_t length : {319u, 320u, 321u}) {
    SCOPED_TRACE(length);
    const std::string path =
        first + "\\" +
        std::string(length - prefix.size() - first.size() - 1, 'q');
    ASSERT_TRUE(emulated::addFile(path));
    emulated::failOnPath(Op::SetKernelObjectSecurity, path);
    action::Run run = action::run("standard=" + path);
    ASSERT_EQ(run.log.size(), 2u);
    EXPECT_EQ(run.log[0].size(), length);
    EXPECT_EQ(run.log[0], notChanged("access denied, error 5", path));
  }
}

// The summary's time is the whole item's, by the clock: the request and
// the lines it logged.
TEST_F(CustomActionTest, SummaryGivesTheItemsTime) {
  emulated::setTickCount(5000, 7);
  action::Run run = action::run("standard=C:\\f.txt");
  // The clock is read at the start, once for the one object's progress,
  // and at the end.
  EXPECT_EQ(run.log, Paths{itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1,
                                       0, 14)});

  // Each message the installer takes costs it 100 ms. The same item, once
  // with an object left alone: its line adds one message, and the summary's
  // time 100 ms.
  auto itemTime = [](bool refused) {
    emulated::reset();
    emulated::addFile("C:\\f.txt");
    if (refused) emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\f.txt");
    emulated::setTickCount(5000, 7, 100);
    action::Run timed = action::run("standard=C:\\f.txt");
    const std::string &last = timed.log.back();
    size_t comma = last.rfind(", ");
    return std::stoul(last.substr(comma + 2, last.size() - comma - 5));
  };
  unsigned long changed = itemTime(false);
  unsigned long leftAlone = itemTime(true);
  EXPECT_GE(changed, 14u + 100u) << "the progress shown counts too";
  EXPECT_EQ(leftAlone, changed + 100) << "the line logged counts";
}

// Every object left alone is logged with the reason the walk gave, and the
// summary counts the objects changed and those left alone.
TEST_F(CustomActionTest, EachObjectLeftAloneIsLoggedWithItsReason) {
  ASSERT_TRUE(emulated::addDirectory("C:\\o"));
  ASSERT_TRUE(emulated::addLink("C:\\t\\l", "C:\\o", true));
  ASSERT_TRUE(emulated::addFile("C:\\t\\s"));
  ASSERT_TRUE(emulated::addFile("C:\\t\\u"));
  emulated::afterListing(
      "C:\\t", [] { emulated::exchangeEntries("C:\\t\\s", "C:\\t\\u"); });
  emulated::failOnPath(Op::GetFileInformationByHandleEx, "C:\\t\\d");
  emulated::failOnPath(Op::NtOpenFile, "C:\\t\\a.txt", ERROR_SHARING_VIOLATION);
  action::Run run = action::run("standard=C:\\t");
  EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(
      run.log,
      (Paths{notChanged("in use by another program, error 32", "C:\\t\\a.txt"),
             "setperm: contents not changed (could not be listed, "
             "error 5): C:\\t\\d",
             notChanged("a link", "C:\\t\\l"),
             notChanged("swapped during the call", "C:\\t\\s"),
             notChanged("swapped during the call", "C:\\t\\u"),
             itemSummary("C:\\t", "standard", "SETPERM_FAILED", 2, 5)}));
  EXPECT_EQ(writtenTargets(), (Paths{"C:\\t", "C:\\t\\d"}));
}

// SETPERM_OK from every request is success; anything else from any
// request fails the action, and every request still runs.
TEST_F(CustomActionTest, ResultOfTheRequestsGivesTheActionsResult) {
  struct Row {
    const char *name;
    const char *data;
    bool ntPlatform;
    UINT status;
    Paths log;
    Paths written;
  };
  const Row rows[] = {
      {"every request SETPERM_OK",
       "standard=C:\\f.txt|admins-only=C:\\t\\d",
       true,
       ERROR_SUCCESS,
       {itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1, 0),
        itemSummary("C:\\t\\d", "admins-only", "SETPERM_OK", 2, 0)},
       {"C:\\f.txt", "C:\\t\\d", "C:\\t\\d\\b.txt"}},
      {"a missing path, then one that runs",
       "standard=C:\\missing|standard=C:\\f.txt",
       true,
       ERROR_INSTALL_FAILURE,
       {itemSummary("C:\\missing", "standard", "SETPERM_NOT_FOUND", 0, 0),
        itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1, 0)},
       {"C:\\f.txt"}},
      {"a path whose directory is missing",
       "standard=C:\\none\\x",
       true,
       ERROR_INSTALL_FAILURE,
       {itemSummary("C:\\none\\x", "standard", "SETPERM_FAILED", 0, 0)},
       {}},
      {"not an NT platform: nothing to do",
       "standard=C:\\t",
       false,
       ERROR_SUCCESS,
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 0, 0)},
       {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    SetUp();
    if (!row.ntPlatform) emulated::setVersion(VER_PLATFORM_WIN32_WINDOWS, 4);
    action::Run run = action::run(row.data);
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_EQ(run.log, row.log) << row.name;
    EXPECT_EQ(writtenTargets(), row.written) << row.name;
  }

  // Memory that runs out inside a request: its summary says so.
  emulated::reset();
  SetUp();
  emulated::setProperty("CustomActionData", "standard=C:\\t");
  std::vector<std::string> names;
  bool seen = false;
  for (unsigned long nth = 1; nth < 200 && !seen; nth++) {
    emulated::failAllocation(nth);
    action::Run run = action::runAsIs();
    emulated::failAllocation(0);
    for (const std::string &line : run.log) {
      if (line.find("SETPERM_NO_MEMORY") == std::string::npos) continue;
      seen = true;
      EXPECT_EQ(line, itemSummary("C:\\t", "standard", "SETPERM_NO_MEMORY",
                                  writtenTargets().size(), 0))
          << "allocation " << nth;
      EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE))
          << "allocation " << nth;
    }
  }
  EXPECT_TRUE(seen) << "no allocation made a request run out of memory";
}

// The action's text comes first; the current object is shown at the first
// object, and after that at most once per 250 ms of the clock, across its
// wrap too.
TEST_F(CustomActionTest, ProgressShowsTheCurrentObjectAFewTimesASecond) {
  struct Row {
    const char *name;
    DWORD start;
    DWORD step;  // ms the clock moves after each reading
    Paths progress;
  };
  const Row rows[] = {
      {"clock standing still: each item's first and last objects",
       1000,
       0,
       {"C:\\t", "C:\\t\\d\\b.txt", "C:\\f.txt"}},
      {"250 ms per reading: every object",
       0,
       250,
       {"C:\\t", "C:\\t\\a.txt", "C:\\t\\d", "C:\\t\\d\\b.txt", "C:\\f.txt"}},
      // Readings: 100 the top (shown), 200, 300, 400 b.txt (shown), 500 the
      // end, 600 the next start, 700 f.txt (shown).
      {"100 ms per reading: one object in three",
       0,
       100,
       {"C:\\t", "C:\\t\\d\\b.txt", "C:\\f.txt"}},
      {"100 ms per reading across the wrap",
       0xFFFFFF00u,
       100,
       {"C:\\t", "C:\\t\\d\\b.txt", "C:\\f.txt"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    SetUp();
    emulated::setTickCount(row.start, row.step);
    action::Run run = action::run("standard=C:\\t|admins-only=C:\\f.txt");
    EXPECT_EQ(run.status, static_cast<UINT>(ERROR_SUCCESS)) << row.name;
    ASSERT_FALSE(run.messages.empty()) << row.name;
    EXPECT_EQ(run.messages[0].kind, INSTALLMESSAGE_ACTIONSTART) << row.name;
    EXPECT_EQ(run.messages[0].fields,
              (Paths{"", "SetPermissions", "Setting permissions", "[1]"}))
        << row.name;
    EXPECT_EQ(run.starts.size(), 1u) << row.name;
    EXPECT_EQ(run.progress, row.progress) << row.name;
  }
}

// The progress bar: run as an immediate action, the action reserves its
// ticks and does nothing else; run deferred, it moves them, each item an
// equal share, forward only, share * n / (n + 1000) after n objects of the
// item, the whole share once the item ends, however it ends.
TEST_F(CustomActionTest, ProgressTicksMoveForwardToWhatWasReserved) {
  emulated::setRunMode(0);
  action::Run immediate = action::run("standard=C:\\t");
  EXPECT_EQ(immediate.status, static_cast<UINT>(ERROR_SUCCESS));
  ASSERT_EQ(immediate.messages.size(), 1u);
  EXPECT_EQ(immediate.messages[0].kind, INSTALLMESSAGE_PROGRESS);
  EXPECT_EQ(immediate.messages[0].fields, (Paths{"", "3", "100000", "0"}));
  EXPECT_TRUE(writtenTargets().empty());
  // A handle that is no session answers no mode either: it still fails.
  EXPECT_EQ(SetPermissionsCA(0), static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(emulated::openRecords(), 0u);

  ASSERT_TRUE(tree::build("C:", {"big/"}));
  for (int index = 0; index < 3000; index++)
    ASSERT_TRUE(emulated::addFile("C:\\big\\f" + std::to_string(index)));
  struct Row {
    const char *name;
    std::string data;
    DWORD step;  // ms per clock reading
    std::vector<unsigned> shares;
  };
  const Row rows[] = {
      {"one big tree, every object shown", "standard=C:\\big", 250, {100000}},
      {"one big tree, a few shown", "standard=C:\\big", 1, {100000}},
      {"three items: a tree, a missing one, a refused one",
       "standard=C:\\big|standard?=C:\\gone|standard=C:\\t\\nowhere",
       250,
       {33333, 33333, 33334}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::setRunMode(MSIRUNMODE_SCHEDULED);
    emulated::setTickCount(0, row.step);
    action::Run run = action::run(row.data);
    std::vector<emulated::Message> ticks;
    for (const emulated::Message &message : run.messages)
      if (message.kind == INSTALLMESSAGE_PROGRESS) ticks.push_back(message);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks[0].fields, (Paths{"", "1", "0", "0"})) << row.name;
    // Every move is forward; the moves of each item add up to its share,
    // the last one ending it, and the ones before follow the curve.
    unsigned moved = 0, item = 0, itemMoved = 0;
    for (size_t index = 1; index < ticks.size(); index++) {
      ASSERT_EQ(ticks[index].fields[1], "2") << row.name;
      int step = std::stoi(ticks[index].fields[2]);
      EXPECT_GT(step, 0) << row.name;
      moved += step;
      itemMoved += step;
      ASSERT_LT(item, row.shares.size()) << row.name;
      EXPECT_LE(itemMoved, row.shares[item]) << row.name;
      if (itemMoved == row.shares[item]) {
        item++;
        itemMoved = 0;
      }
    }
    EXPECT_EQ(moved, 100000u) << row.name;
    EXPECT_EQ(item, row.shares.size()) << row.name;
  }
  // After the top and the first file (two objects), with every object
  // shown: 100000 * 1 / 1001 and then 100000 * 2 / 1002 - 99.
  emulated::setTickCount(0, 250);
  action::Run run = action::run("standard=C:\\big");
  std::vector<std::string> first;
  for (const emulated::Message &message : run.messages)
    if (message.kind == INSTALLMESSAGE_PROGRESS && first.size() < 3)
      first.push_back(message.fields[1] + ":" + message.fields[2]);
  EXPECT_EQ(first, (Paths{"1:0", "2:99", "2:100"}));
}

// A cancel from the installer, whichever message it answers, stops the
// action: the walk stops before the next object, no later request runs,
// and the action returns ERROR_INSTALL_USEREXIT.
TEST_F(CustomActionTest, CancelStopsAtTheNextObject) {
  // With 250 ms per reading every object is shown, and the bar moved after
  // each, so the messages are: 1 the action's text, 2 how the bar moves,
  // 3-10 the objects of C:\t and their ticks, 11 its summary, 12 the rest of
  // its ticks, 13 C:\f.txt, 14 its ticks, 15 its summary, 16 the rest.
  struct Row {
    const char *name;
    unsigned long cancelAt;  // message answered IDCANCEL first; 0 for none
    UINT status;
    Paths written;
    Paths log;
  };
  const std::string stopped = "setperm: cancelled by the installer";
  const Row rows[] = {
      {"at the action's text", 1, ERROR_INSTALL_USEREXIT, {}, {stopped}},
      {"at how the bar moves", 2, ERROR_INSTALL_USEREXIT, {}, {stopped}},
      {"at the top",
       3,
       ERROR_INSTALL_USEREXIT,
       {},
       {itemSummary("C:\\t", "standard", "SETPERM_CANCELLED", 0, 0), stopped}},
      {"at a tick of the bar",
       4,
       ERROR_INSTALL_USEREXIT,
       {},
       {itemSummary("C:\\t", "standard", "SETPERM_CANCELLED", 0, 0), stopped}},
      {"at the first entry",
       5,
       ERROR_INSTALL_USEREXIT,
       {"C:\\t"},
       {itemSummary("C:\\t", "standard", "SETPERM_CANCELLED", 1, 0), stopped}},
      {"at an entry below a directory",
       9,
       ERROR_INSTALL_USEREXIT,
       {"C:\\t", "C:\\t\\a.txt", "C:\\t\\d"},
       {itemSummary("C:\\t", "standard", "SETPERM_CANCELLED", 3, 0), stopped}},
      {"at a summary: no later request",
       11,
       ERROR_INSTALL_USEREXIT,
       kTree,
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0), stopped}},
      {"at the last request",
       13,
       ERROR_INSTALL_USEREXIT,
       kTree,
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0),
        itemSummary("C:\\f.txt", "admins-only", "SETPERM_CANCELLED", 0, 0),
        stopped}},
      {"never",
       0,
       ERROR_SUCCESS,
       {"C:\\t", "C:\\t\\a.txt", "C:\\t\\d", "C:\\t\\d\\b.txt", "C:\\f.txt"},
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0),
        itemSummary("C:\\f.txt", "admins-only", "SETPERM_OK", 1, 0)}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    SetUp();
    emulated::setTickCount(0, 250);
    emulated::cancelAtMessage(row.cancelAt);
    action::Run run = action::run("standard=C:\\t|admins-only=C:\\f.txt");
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_EQ(writtenTargets(), row.written) << row.name;
    // The summary's time depends on the readings; compare without it.
    Paths log;
    for (const std::string &line : run.log)
      log.push_back(line.substr(0, line.rfind(", ")));
    Paths expected;
    for (const std::string &line : row.log)
      expected.push_back(line.substr(0, line.rfind(", ")));
    EXPECT_EQ(log, expected) << row.name;
    expectNothingLeft(row.name);
  }
}

// What failed before a cancel is still logged, and counted in the
// summary.
TEST_F(CustomActionTest, CancelKeepsWhatFailedBeforeIt) {
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\t\\a.txt");
  emulated::setTickCount(0, 250);
  // Messages: 1 the action's text, 2 how the bar moves, 3 C:\t, 4 its
  // ticks, 5 a.txt, 6 its ticks, 7 C:\t\d.
  emulated::cancelAtMessage(7);
  action::Run run = action::run("standard=C:\\t|admins-only=C:\\f.txt");
  EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_USEREXIT));
  EXPECT_EQ(writtenTargets(), Paths{"C:\\t"});
  ASSERT_EQ(run.log.size(), 3u);
  EXPECT_EQ(run.log[0], notChanged("access denied, error 5", "C:\\t\\a.txt"));
  EXPECT_EQ(run.log[1].substr(0, run.log[1].rfind(", ")),
            "setperm: C:\\t (standard): SETPERM_CANCELLED, 1 objects changed, "
            "1 left alone");
  EXPECT_EQ(run.log[2], "setperm: cancelled by the installer");
}

// Data the installer cannot hand over fails the action without a request.
TEST_F(CustomActionTest, DataThatCannotBeReadFailsTheAction) {
  for (unsigned long nth : {1ul, 2ul}) {
    SCOPED_TRACE("read " + std::to_string(nth));
    emulated::reset();
    SetUp();
    emulated::failCall(Op::MsiGetPropertyW, nth, ERROR_INVALID_HANDLE);
    action::Run run = action::run("standard=C:\\t");
    EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
    EXPECT_EQ(run.log, Paths{"setperm: CustomActionData cannot be read"});
    EXPECT_TRUE(writtenTargets().empty());
  }
  // No property at all reads as the empty string.
  emulated::reset();
  SetUp();
  action::Run run = action::runAsIs();
  EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(run.log, Paths{"setperm: CustomActionData is empty"});
}

// A repair runs the action again over the tree it locked down: every
// object keeps the DACL the first run wrote, in both modes, so a file whose
// old DACL denied Authenticated Users everything stays without their
// access, and the Administrators an old DACL left with nothing stay so.
TEST_F(CustomActionTest, RepairRunLeavesWhatTheFirstRunWrote) {
  const char kDenied[] =
      "D:(D;;FA;;;AU)(D;;0x10000000;;;BA)(A;;FA;;;AU)(A;;FA;;;SY)";
  struct Row {
    const char *mode;
    const char *written;  // on C:\t\a.txt, after either run
  };
  const Row rows[] = {
      {"standard",
       "D:(A;OICI;0x0;;;AU)(A;OICI;0x0;;;BA)(A;OICI;0x1F01FF;;;SY)"},
      {"admins-only", "D:(A;OICI;0x0;;;BA)(A;OICI;0x1F01FF;;;SY)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.mode);
    SetUp();
    ASSERT_TRUE(emulated::setSecurity("C:\\t\\a.txt", sddl::security(kDenied)));
    std::string data = std::string(row.mode) + "=C:\\t";
    std::vector<std::string> first;
    for (int round = 0; round < 2; round++) {
      action::Run run = action::run(data);
      EXPECT_EQ(run.status, static_cast<UINT>(ERROR_SUCCESS))
          << row.mode << ", run " << round + 1;
      std::vector<std::string> dacls;
      for (const std::string &object : kTree) dacls.push_back(daclOf(object));
      if (round == 0) first = dacls;
      EXPECT_EQ(dacls, first) << row.mode << ", run " << round + 1;
      EXPECT_EQ(daclOf("C:\\t\\a.txt"), row.written)
          << row.mode << ", run " << round + 1;
    }
  }
}

}  // namespace
