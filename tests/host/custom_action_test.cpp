// The installer's custom action on the emulated session: CustomActionData
// read as a table of items (separators, trailing "\", drive roots, Unicode,
// empty, unknown and relative items), the lines it logs, the result it
// returns for each outcome of its requests, the progress it shows, and a
// cancel from the installer.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "action_call.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "setperm.h"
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
      ": unknown mode: standard=PATH or admins-only=PATH";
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
  // A property's name in brackets, and braces: the installer's markup.
  const std::string property = "C:\\t\\[ProductName]{x}";
  ASSERT_TRUE(emulated::addFile(property));
  emulated::failOnPath(Op::SetKernelObjectSecurity, property);
  emulated::setProperty("ProductName", "Product");
  action::Run run = action::run("standard=" + unicode + "|admins-only=C:\\t");
  EXPECT_EQ(run.status, static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(
      run.log,
      (Paths{notChanged("access denied, error 5", japanese),
             notChanged("access denied, error 5", bracket),
             itemSummary(unicode, "standard", "SETPERM_FAILED", 1, 2),
             notChanged("access denied, error 5", "C:\\t\\d"),
             notChanged("access denied, error 5", property),
             itemSummary("C:\\t", "admins-only", "SETPERM_FAILED", 3, 2)}));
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

// The summary's time is the whole item's, by the clock: the request and
// the lines it logged.
TEST_F(CustomActionTest, SummaryGivesTheItemsTime) {
  emulated::setTickCount(5000, 7);
  action::Run run = action::run("standard=C:\\f.txt");
  // The clock is read at the start, once for the one object's progress,
  // and at the end.
  EXPECT_EQ(run.log, Paths{itemSummary("C:\\f.txt", "standard", "SETPERM_OK", 1,
                                       0, 14)});

  // Each message the installer takes costs it 100 ms: the progress shown
  // and the line of the object left alone both count.
  emulated::reset();
  SetUp();
  emulated::failOnPath(Op::SetKernelObjectSecurity, "C:\\f.txt");
  emulated::setTickCount(5000, 7, 100);
  run = action::run("standard=C:\\f.txt");
  EXPECT_EQ(run.log,
            (Paths{notChanged("access denied, error 5", "C:\\f.txt"),
                   itemSummary("C:\\f.txt", "standard", "SETPERM_FAILED", 0, 1,
                               14 + 100 + 100)}));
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
      {"clock standing still: the first object only", 1000, 0, {"C:\\t"}},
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

// A cancel from the installer, whichever message it answers, stops the
// action: the walk stops before the next object, no later request runs,
// and the action returns ERROR_INSTALL_USEREXIT.
TEST_F(CustomActionTest, CancelStopsAtTheNextObject) {
  // With 250 ms per reading every object is shown, so the messages are:
  // 1 the action's text, 2-5 the objects of C:\t, 6 its summary, 7 C:\f.txt,
  // 8 its summary.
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
      {"at the top",
       2,
       ERROR_INSTALL_USEREXIT,
       {},
       {itemSummary("C:\\t", "standard", "SETPERM_CANCELLED", 0, 0), stopped}},
      {"at the first entry",
       3,
       ERROR_INSTALL_USEREXIT,
       {"C:\\t"},
       {itemSummary("C:\\t", "standard", "SETPERM_CANCELLED", 1, 0), stopped}},
      {"at an entry below a directory",
       5,
       ERROR_INSTALL_USEREXIT,
       {"C:\\t", "C:\\t\\a.txt", "C:\\t\\d"},
       {itemSummary("C:\\t", "standard", "SETPERM_CANCELLED", 3, 0), stopped}},
      {"at a summary: no later request",
       6,
       ERROR_INSTALL_USEREXIT,
       kTree,
       {itemSummary("C:\\t", "standard", "SETPERM_OK", 4, 0), stopped}},
      {"at the last request",
       7,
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
  // Messages: 1 the action's text, 2 C:\t, 3 a.txt, 4 C:\t\d.
  emulated::cancelAtMessage(4);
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

}  // namespace
