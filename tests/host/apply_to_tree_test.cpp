// The directory tree walk on the emulated volume: the order of the walk, the
// entries it skips, the paths it builds and records, the failures it goes on
// past, the stop when memory runs out, links below the top, and the limits
// of its fixed path buffers.

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "entry/failed_paths.h"
#include "entry/platform_probe.h"
#include "rules/rule_set.h"
#include "sddl.h"
#include "setperm.h"
#include "tree.h"
#include "walk/apply_to_tree.h"
#include "walk/object_handle.h"

namespace {

using emulated::Op;
typedef std::vector<std::string> Paths;

// The volume's default DACL (LocalSystem allowed 0x001F01FF), and what the
// standard mode makes of it: Authenticated Users and Administrators get
// their whole grant, LocalSystem keeps only what it was allowed.
const char kUntouched[] = "D:(A;;0x1F01FF;;;SY)";
const char kRewritten[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";

// What one call of setPermissions gave back.
struct Outcome {
  int result = -1;
  bool handedBack = false;  // the out-variables were written
  Paths failed;             // the array handed back, in its order
};

// Calls setPermissions as a host does, with sentinels in both out-variables,
// and releases whatever it hands back.
Outcome run(const std::string &path, int mode = 0) {
  static char *sentinelArray[1];
  const int sentinelCount = -7;
  char **array = sentinelArray;
  int count = sentinelCount;
  Outcome outcome;
  outcome.result = setPermissions(path.c_str(), mode, &array, &count);
  if (array == sentinelArray && count == sentinelCount) return outcome;
  outcome.handedBack = true;
  if (array == sentinelArray || count < 0) {
    ADD_FAILURE() << path << ": only one out-variable was written";
    return outcome;
  }
  for (int index = 0; index < count; index++) {
    outcome.failed.push_back(array[index]);
    emulatedFree(array[index]);
  }
  emulatedFree(array);
  return outcome;
}

// The path of every DACL written so far, as the library passed it.
Paths written() {
  Paths paths;
  for (const emulated::Write &write : emulated::writeLog())
    paths.push_back(write.path);
  return paths;
}

// The DACL of an object (links followed) in the test notation.
std::string daclOf(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security))
    return "<no object " + path + ">";
  return sddl::formatDacl(security);
}

// Every object written holds the new DACL, and each was written only once.
void expectWritesRewritten(const std::string &label) {
  std::set<std::string> targets;
  for (const emulated::Write &write : emulated::writeLog()) {
    EXPECT_TRUE(targets.insert(write.target).second)
        << label << ": " << write.target << " written twice";
    EXPECT_EQ(daclOf(write.target), kRewritten) << label << ": " << write.path;
  }
}

class ApplyToTreeTest : public ::testing::Test {
 protected:
  // The grants expected below are those of a platform later than NT 4; an
  // earlier test in the same process may have left the flag set.
  void SetUp() override {
    emulated::reset();
    ntFourPlatform = 0;
  }
  void TearDown() override {
    EXPECT_EQ(emulated::liveBlocks(), 0) << "a block was left allocated";
    EXPECT_EQ(emulated::openEnumerations(), 0u)
        << "an enumeration was left open";
    EXPECT_EQ(emulated::liveSids(), 0) << "a SID was not freed";
  }
};

// ---------------------------------------------------------------------------
// Order

TEST_F(ApplyToTreeTest, WalksDepthFirstInTheOrderTheVolumeListsEntries) {
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)"));
  ASSERT_TRUE(tree::build(R"(C:\t)", {"f1", "s1/", "s1/a", "s1/ss/", "s1/ss/b",
                                      "s1/c", "f2", "s2/", "s2/d", "f3"}));
  // Neither creation order nor name order: files and directories mixed.
  ASSERT_TRUE(
      emulated::setEnumerationOrder(R"(C:\t)", {"f2", "s1", "f3", "s2", "f1"}));
  ASSERT_TRUE(emulated::setEnumerationOrder(R"(C:\t\s1)", {"c", "ss", "a"}));

  Outcome outcome = run(R"(C:\t)");

  EXPECT_EQ(outcome.result, SETPERM_OK);
  EXPECT_FALSE(outcome.handedBack);
  // Each directory before its contents, each subtree finished before the
  // next entry of its parent.
  EXPECT_EQ(written(),
            (Paths{R"(C:\t)", R"(C:\t\f2)", R"(C:\t\s1)", R"(C:\t\s1\c)",
                   R"(C:\t\s1\ss)", R"(C:\t\s1\ss\b)", R"(C:\t\s1\a)",
                   R"(C:\t\f3)", R"(C:\t\s2)", R"(C:\t\s2\d)", R"(C:\t\f1)"}));
  expectWritesRewritten("order");
  // One listing per directory, and one fresh attribute query per entry.
  EXPECT_EQ(emulated::callCount(Op::FindFirstFileW), 4u);
  EXPECT_EQ(emulated::callCount(Op::GetFileAttributesW), 1u + 10u);
}

// ---------------------------------------------------------------------------
// Trees walked end to end: each row builds a tree below C:\t (and whatever
// its arm step adds), calls setPermissions on its path, and names every DACL
// write, every failed path and the objects that must keep their old DACL.

struct WalkCase {
  const char *name;
  Paths lines;                // below C:\t
  std::function<void()> arm;  // more objects, orders and faults; may be empty
  std::string path;           // what the host passes
  int result;
  Paths written;    // every DACL write, as passed, in order
  Paths failed;     // handed back, in order
  Paths untouched;  // objects whose DACL stays as it was
};

std::string caseName(const ::testing::TestParamInfo<WalkCase> &info) {
  return info.param.name;
}
void PrintTo(const WalkCase &row, std::ostream *out) { *out << row.name; }

class WalkTest : public ApplyToTreeTest,
                 public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTest, WritesAndRecordsWhatTheRowSays) {
  const WalkCase &row = GetParam();
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)")) << row.name;
  ASSERT_TRUE(tree::build(R"(C:\t)", row.lines)) << row.name;
  if (row.arm) row.arm();

  Outcome outcome = run(row.path);

  EXPECT_EQ(outcome.result, row.result) << row.name;
  EXPECT_EQ(outcome.handedBack, row.result == SETPERM_FAILED) << row.name;
  EXPECT_EQ(outcome.failed, row.failed) << row.name;
  EXPECT_EQ(written(), row.written) << row.name;
  expectWritesRewritten(row.name);
  for (const std::string &path : row.untouched)
    EXPECT_EQ(daclOf(path), kUntouched) << row.name << ": " << path;
}

// Names: only "." and ".." themselves are passed over. (The volume, like the
// platform's, drops trailing dots, so a name made of dots alone cannot be
// created; the names below are as close as it gets.)
INSTANTIATE_TEST_SUITE_P(
    Entries, WalkTest,
    ::testing::Values(WalkCase{"EmptyDirectory",
                               {},
                               nullptr,
                               R"(C:\t)",
                               SETPERM_OK,
                               {R"(C:\t)"},
                               {},
                               {}},
                      WalkCase{"EmptySubdirectory",
                               {"e/", "f"},
                               nullptr,
                               R"(C:\t)",
                               SETPERM_OK,
                               {R"(C:\t)", R"(C:\t\e)", R"(C:\t\f)"},
                               {},
                               {}},
                      WalkCase{"NamesBeginningWithDots",
                               {".x", "..x", ".d/", ".d/.y", "z"},
                               nullptr,
                               R"(C:\t)",
                               SETPERM_OK,
                               {R"(C:\t)", R"(C:\t\.x)", R"(C:\t\..x)",
                                R"(C:\t\.d)", R"(C:\t\.d\.y)", R"(C:\t\z)"},
                               {},
                               {}}),
    caseName);

// The host's path is used as given: the separator is added even after a
// trailing one, and a relative path stays relative in everything recorded.
INSTANTIATE_TEST_SUITE_P(
    CallerPaths, WalkTest,
    ::testing::Values(
        WalkCase{
            "TrailingSeparator",
            {"a", "d/", "d/b", "bad"},
            [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\bad)"); },
            R"(C:\t\)",
            SETPERM_FAILED,
            {R"(C:\t\)", R"(C:\t\\a)", R"(C:\t\\d)", R"(C:\t\\d\b)"},
            {R"(C:\t\\bad)"},
            {R"(C:\t\bad)"}},
        WalkCase{
            "RootOfTheDrive",
            {"a", "bad"},
            [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\bad)"); },
            R"(C:\)",
            SETPERM_FAILED,
            {R"(C:\)", R"(C:\\t)", R"(C:\\t\a)"},
            {R"(C:\\t\bad)"},
            {}},
        WalkCase{"Relative",
                 {"w/", "w/a", "w/d/", "w/d/b", "w/bad"},
                 [] {
                   emulated::setCurrentDirectory(R"(C:\t)");
                   emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\w\bad)");
                 },
                 "w",
                 SETPERM_FAILED,
                 {"w", R"(w\a)", R"(w\d)", R"(w\d\b)"},
                 {R"(w\bad)"},
                 {R"(C:\t\w\bad)"}},
        // A bare drive names the current directory of that drive; its
        // entries follow the drive without a separator, so that the walk
        // stays in the directory it rewrote instead of listing the root.
        WalkCase{"BareDrive",
                 {"w/", "w/a", "w/d/", "w/d/b", "w/bad", "x"},
                 [] {
                   emulated::setCurrentDirectory(R"(C:\t\w)");
                   emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\w\bad)");
                 },
                 "C:",
                 SETPERM_FAILED,
                 {"C:", "C:a", "C:d", R"(C:d\b)"},
                 {"C:bad"},
                 {R"(C:\)", R"(C:\t)", R"(C:\t\x)", R"(C:\t\w\bad)"}},
        WalkCase{"RelativeWithDotSegment",
                 {"w/", "w/a", "w/bad"},
                 [] {
                   emulated::setCurrentDirectory(R"(C:\t)");
                   emulated::failOnPath(Op::GetFileAttributesW,
                                        R"(C:\t\w\bad)");
                 },
                 R"(.\w)",
                 SETPERM_FAILED,
                 {R"(.\w)", R"(.\w\a)"},
                 {R"(.\w\bad)"},
                 {R"(C:\t\w\bad)"}}),
    caseName);

// Objects that fail are recorded and the walk goes on; a listing that cannot
// be had, or that breaks off, records nothing.
INSTANTIATE_TEST_SUITE_P(
    Failures, WalkTest,
    ::testing::Values(
        WalkCase{"FileRemovedAfterListing",
                 {"a", "b", "c"},
                 [] { emulated::removeAfterListing(R"(C:\t\b)"); },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\a)", R"(C:\t\c)"},
                 {R"(C:\t\b)"},
                 {}},
        WalkCase{"DirectoryRemovedAfterListing",
                 {"a", "d/", "d/x", "c"},
                 [] { emulated::removeAfterListing(R"(C:\t\d)"); },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\a)", R"(C:\t\c)"},
                 {R"(C:\t\d)"},
                 {}},
        WalkCase{
            "AttributeQueryRefused",
            {"a", "b", "c"},
            [] { emulated::failOnPath(Op::GetFileAttributesW, R"(C:\t\b)"); },
            R"(C:\t)",
            SETPERM_FAILED,
            {R"(C:\t)", R"(C:\t\a)", R"(C:\t\c)"},
            {R"(C:\t\b)"},
            {R"(C:\t\b)"}},
        WalkCase{
            "FileDescriptorUnreadable",
            {"a", "b"},
            [] { emulated::failOnPath(Op::GetFileSecurityW, R"(C:\t\a)"); },
            R"(C:\t)",
            SETPERM_FAILED,
            {R"(C:\t)", R"(C:\t\b)"},
            {R"(C:\t\a)"},
            {R"(C:\t\a)"}},
        WalkCase{
            "SubdirectoryDaclUnwritable",
            {"d/", "d/x", "d/e/", "d/e/y", "z"},
            [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\d)"); },
            R"(C:\t)",
            SETPERM_FAILED,
            {R"(C:\t)", R"(C:\t\d\x)", R"(C:\t\d\e)", R"(C:\t\d\e\y)",
             R"(C:\t\z)"},
            {R"(C:\t\d)"},
            {R"(C:\t\d)"}},
        WalkCase{
            "SubdirectoryDescriptorUnreadable",
            {"d/", "d/x", "z"},
            [] { emulated::failOnPath(Op::GetFileSecurityW, R"(C:\t\d)"); },
            R"(C:\t)",
            SETPERM_FAILED,
            {R"(C:\t)", R"(C:\t\d\x)", R"(C:\t\z)"},
            {R"(C:\t\d)"},
            {R"(C:\t\d)"}},
        WalkCase{"TopDaclUnwritable",
                 {"a", "d/", "d/x"},
                 [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t)"); },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\x)"},
                 {R"(C:\t)"},
                 {R"(C:\t)"}},
        WalkCase{"SubdirectoryNotListable",
                 {"d/", "d/x", "z"},
                 [] { emulated::failOnPath(Op::FindFirstFileW, R"(C:\t\d)"); },
                 R"(C:\t)",
                 SETPERM_OK,
                 {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                 {},
                 {R"(C:\t\d\x)"}},
        WalkCase{"TopNotListable",
                 {"a"},
                 [] { emulated::failOnPath(Op::FindFirstFileW, R"(C:\t)"); },
                 R"(C:\t)",
                 SETPERM_OK,
                 {R"(C:\t)"},
                 {},
                 {R"(C:\t\a)"}},
        WalkCase{"NotListableBesideAFailure",
                 {"d/", "d/x", "z"},
                 [] {
                   emulated::failOnPath(Op::FindFirstFileW, R"(C:\t\d)");
                   emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\z)");
                 },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\d)"},
                 {R"(C:\t\z)"},
                 {R"(C:\t\d\x)", R"(C:\t\z)"}},
        // "." and ".." are the first two entries the volume lists.
        WalkCase{"ListingBreaksOffPartWay",
                 {"d/", "d/a", "d/b", "d/c", "z"},
                 [] { emulated::failEnumerationAfter(R"(C:\t\d)", 3); },
                 R"(C:\t)",
                 SETPERM_OK,
                 {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)", R"(C:\t\z)"},
                 {},
                 {R"(C:\t\d\b)", R"(C:\t\d\c)"}},
        WalkCase{"ListingBreaksOffAfterTheDots",
                 {"d/", "d/a", "z"},
                 [] { emulated::failEnumerationAfter(R"(C:\t\d)", 2); },
                 R"(C:\t)",
                 SETPERM_OK,
                 {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                 {},
                 {R"(C:\t\d\a)"}},
        WalkCase{"TopListingBreaksOffBesideAFailure",
                 {"a", "b", "c"},
                 [] {
                   emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\a)");
                   emulated::failEnumerationAfter(R"(C:\t)", 4);
                 },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\b)"},
                 {R"(C:\t\a)"},
                 {R"(C:\t\a)", R"(C:\t\c)"}}),
    caseName);

// Links below the top are recorded and left alone, whatever they point to;
// the host's own path is processed through the link it may be.
INSTANTIATE_TEST_SUITE_P(
    Links, WalkTest,
    ::testing::Values(
        WalkCase{"DirectoryLink",
                 {"a", "z"},
                 [] {
                   tree::build("C:", {"o/", "o/f"});
                   emulated::addLink(R"(C:\t\l)", R"(C:\o)", true);
                   emulated::setEnumerationOrder(R"(C:\t)", {"a", "l", "z"});
                 },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\a)", R"(C:\t\z)"},
                 {R"(C:\t\l)"},
                 {R"(C:\o)", R"(C:\o\f)"}},
        WalkCase{"FileLink",
                 {"a"},
                 [] {
                   tree::build("C:", {"o/", "o/f"});
                   emulated::addLink(R"(C:\t\l)", R"(C:\o\f)", false);
                 },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\a)"},
                 {R"(C:\t\l)"},
                 {R"(C:\o\f)"}},
        WalkCase{"LinkToADirectoryOfTheTree",
                 {"d/", "d/x"},
                 [] { emulated::addLink(R"(C:\t\l)", R"(C:\t\d)", true); },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\x)"},
                 {R"(C:\t\l)"},
                 {}},
        WalkCase{"LinkBackToTheTop",
                 {"d/", "d/x"},
                 [] { emulated::addLink(R"(C:\t\d\up)", R"(C:\t)", true); },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\x)"},
                 {R"(C:\t\d\up)"},
                 {}},
        WalkCase{"CycleOfLinks",
                 {"a"},
                 [] {
                   emulated::addLink(R"(C:\t\l1)", R"(C:\t\l2)", true);
                   emulated::addLink(R"(C:\t\l2)", R"(C:\t\l1)", true);
                 },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\a)"},
                 {R"(C:\t\l1)", R"(C:\t\l2)"},
                 {}},
        WalkCase{"DanglingLink",
                 {"a"},
                 [] { emulated::addLink(R"(C:\t\l)", R"(C:\missing)", false); },
                 R"(C:\t)",
                 SETPERM_FAILED,
                 {R"(C:\t)", R"(C:\t\a)"},
                 {R"(C:\t\l)"},
                 {}},
        WalkCase{"HostPathIsALink",
                 {},
                 [] {
                   tree::build("C:", {"o/", "o/f", "o/s/", "o/s/g"});
                   emulated::addLink(R"(C:\ln)", R"(C:\o)", true);
                 },
                 R"(C:\ln)",
                 SETPERM_OK,
                 {R"(C:\ln)", R"(C:\ln\f)", R"(C:\ln\s)", R"(C:\ln\s\g)"},
                 {},
                 {R"(C:\t)"}},
        WalkCase{"HostPathIsALinkWithALinkInside",
                 {},
                 [] {
                   tree::build("C:", {"o/", "o/f"});
                   emulated::addLink(R"(C:\ln)", R"(C:\o)", true);
                   emulated::addLink(R"(C:\o\back)", R"(C:\t)", true);
                 },
                 R"(C:\ln)",
                 SETPERM_FAILED,
                 {R"(C:\ln)", R"(C:\ln\f)"},
                 {R"(C:\ln\back)"},
                 {R"(C:\t)"}}),
    caseName);

TEST_F(ApplyToTreeTest, HostPathThatIsALinkRewritesItsTarget) {
  ASSERT_TRUE(tree::build("C:", {"o/", "o/f"}));
  ASSERT_TRUE(emulated::addLink(R"(C:\ln)", R"(C:\o)", true));

  Outcome outcome = run(R"(C:\ln)");

  EXPECT_EQ(outcome.result, SETPERM_OK);
  std::vector<emulated::Write> log = emulated::writeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, R"(C:\o)");
  EXPECT_EQ(log[1].target, R"(C:\o\f)");
  EXPECT_EQ(daclOf(R"(C:\o\f)"), kRewritten);
}

// ---------------------------------------------------------------------------
// The result: SETPERM_FAILED exactly when something, anywhere, failed, and
// whatever finished after it.

struct ResultCase {
  const char *name;
  std::function<void()> arm;
  int result;
  Paths failed;
};

TEST_F(ApplyToTreeTest, ResultIsFailedExactlyWhenAnythingAnywhereFailed) {
  const Paths lines = {"a", "d1/", "d1/b", "d1/d2/", "d1/d2/c", "d1/e", "z"};
  const ResultCase rows[] = {
      {"nothing fails", nullptr, SETPERM_OK, {}},
      {"the top itself",
       [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t)"); },
       SETPERM_FAILED,
       {R"(C:\t)"}},
      {"the first entry",
       [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\a)"); },
       SETPERM_FAILED,
       {R"(C:\t\a)"}},
      {"a file two levels down, siblings after it fine",
       [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\d1\d2\c)"); },
       SETPERM_FAILED,
       {R"(C:\t\d1\d2\c)"}},
      {"a directory one level down",
       [] { emulated::failOnPath(Op::GetFileSecurityW, R"(C:\t\d1)"); },
       SETPERM_FAILED,
       {R"(C:\t\d1)"}},
      {"the last object walked",
       [] { emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\z)"); },
       SETPERM_FAILED,
       {R"(C:\t\z)"}},
      {"an entry gone before its query, deep down",
       [] { emulated::removeAfterListing(R"(C:\t\d1\d2\c)"); },
       SETPERM_FAILED,
       {R"(C:\t\d1\d2\c)"}},
      {"two failures in different subtrees, in walk order",
       [] {
         emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\z)");
         emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\d1\b)");
       },
       SETPERM_FAILED,
       {R"(C:\t\d1\b)", R"(C:\t\z)"}},
      {"a directory that cannot be listed only",
       [] { emulated::failOnPath(Op::FindFirstFileW, R"(C:\t\d1\d2)"); },
       SETPERM_OK,
       {}},
      {"a listing that breaks off only",
       [] { emulated::failEnumerationAfter(R"(C:\t\d1)", 3); },
       SETPERM_OK,
       {}},
  };
  for (const ResultCase &row : rows) {
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory(R"(C:\t)")) << row.name;
    ASSERT_TRUE(tree::build(R"(C:\t)", lines)) << row.name;
    if (row.arm) row.arm();

    Outcome outcome = run(R"(C:\t)");

    EXPECT_EQ(outcome.result, row.result) << row.name;
    EXPECT_EQ(outcome.handedBack, row.result == SETPERM_FAILED) << row.name;
    EXPECT_EQ(outcome.failed, row.failed) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
    EXPECT_EQ(emulated::openEnumerations(), 0u) << row.name;
  }
}

// Called directly, the walk answers for the list it is given, which is the
// whole call's: an entry from before makes a clean tree SETPERM_FAILED, and
// a stop for lack of memory releases that entry too and empties the head.
TEST_F(ApplyToTreeTest, DirectCallAnswersForTheWholeList) {
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)"));
  ASSERT_TRUE(tree::build(R"(C:\t)", {"a", "d/", "d/b"}));
  RuleSet ruleSet = buildRuleSet(0);
  ASSERT_EQ(ruleSet.count, 3u);
  FailedPath *head = appendFailedPath(nullptr, u"C:\\earlier");
  ASSERT_NE(head, nullptr);

  HANDLE top = openTopObject(u"C:\\t", true, true);
  ASSERT_NE(top, INVALID_HANDLE_VALUE);
  DescriptorBuffer buffer = {nullptr, 0};
  EXPECT_EQ(applyToTree(top, true, u"C:\\t", ruleSet.entries, ruleSet.count,
                        &buffer, &head),
            SETPERM_FAILED);
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->oemPath, "C:\\earlier");
  EXPECT_EQ(head->next, nullptr) << "the clean tree added a path";
  EXPECT_EQ(written(),
            (Paths{R"(C:\t)", R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\b)"}));

  emulated::failAllocation(1, true);
  EXPECT_EQ(applyToTree(top, true, u"C:\\t", ruleSet.entries, ruleSet.count,
                        &buffer, &head),
            SETPERM_NO_MEMORY);
  emulated::failAllocation(0);
  freeDescriptorBuffer(&buffer);
  CloseHandle(top);
  EXPECT_EQ(head, nullptr) << "the head was not emptied";
  freeRuleSet(&ruleSet);
}

// ---------------------------------------------------------------------------
// Lack of memory. The deep tree has an object three levels below the top,
// C:\t\d1\d2\x, with two entries in its DACL, and one object before it that
// has already failed, so a list is pending when memory runs out. Allocation
// numbers are found by failing each allocation of the call in turn and
// seeing where the walk stopped, never written down.

const char kDeepTop[] = R"(C:\t)";
const char kDeep[] = R"(C:\t\d1\d2\x)";
const char kDeepDacl[] = "D:(A;;0x1F01FF;;;SY)(A;;0x1F01FF;;;BA)";
const Paths kDeepLines = {"a",       "d1/",     "d1/b", "d1/d2/", "d1/d2/c",
                          "d1/d2/x", "d1/d2/y", "d1/e", "z"};

// One call on the deep tree with the nth allocation failing (none for 0).
struct Trial {
  unsigned long nth = 0;
  Outcome outcome;
  Paths written;
  std::map<std::string, std::string> dacls;  // every object, after the call
  unsigned long allocations = 0;             // attempted during the call
  unsigned long attributeQueries = 0;        // GetFileAttributesW calls
  unsigned long securityReads = 0;           // GetFileSecurityW calls
  unsigned long aceReads = 0;                // GetAce calls
  unsigned long daclWrites = 0;              // SetFileSecurityW calls
  long liveBlocks = 0;
  unsigned openEnumerations = 0;
};

Paths deepObjects() {
  Paths objects = {kDeepTop};
  for (const std::string &line : kDeepLines)
    objects.push_back(tree::path(kDeepTop, line));
  return objects;
}

std::map<std::string, std::string> daclsOf(const Paths &objects) {
  std::map<std::string, std::string> dacls;
  for (const std::string &object : objects) dacls[object] = daclOf(object);
  return dacls;
}

// Builds the deep tree: C:\t\a cannot be written, and neither can the deep
// object when deepWriteFails.
void buildDeepTree(bool deepWriteFails) {
  emulated::reset();
  ASSERT_TRUE(emulated::addDirectory(kDeepTop));
  ASSERT_TRUE(tree::build(kDeepTop, kDeepLines));
  ASSERT_TRUE(emulated::setSecurity(kDeep, sddl::security(kDeepDacl)));
  emulated::failOnPath(Op::SetFileSecurityW, R"(C:\t\a)");
  if (deepWriteFails) emulated::failOnPath(Op::SetFileSecurityW, kDeep);
}

Trial deepTrial(bool deepWriteFails, unsigned long nth) {
  Trial trial;
  trial.nth = nth;
  buildDeepTree(deepWriteFails);
  unsigned long before = emulated::allocationCount();
  if (nth != 0) emulated::failAllocation(nth);
  trial.outcome = run(kDeepTop);
  trial.allocations = emulated::allocationCount() - before;
  trial.written = written();
  trial.dacls = daclsOf(deepObjects());
  trial.attributeQueries = emulated::callCount(Op::GetFileAttributesW);
  trial.securityReads = emulated::callCount(Op::GetFileSecurityW);
  trial.aceReads = emulated::callCount(Op::GetAce);
  trial.daclWrites = emulated::callCount(Op::SetFileSecurityW);
  trial.liveBlocks = emulated::liveBlocks();
  trial.openEnumerations = emulated::openEnumerations();
  return trial;
}

// A stop for lack of memory: nothing handed back, nothing left allocated or
// open, and every object either rewritten exactly as in the full call (those
// written before the stop, in the same order) or as it was before.
void expectCleanStop(const Trial &trial, const Trial &full,
                     const std::map<std::string, std::string> &before) {
  std::string label = "allocation " + std::to_string(trial.nth);
  EXPECT_EQ(trial.outcome.result, SETPERM_NO_MEMORY) << label;
  EXPECT_FALSE(trial.outcome.handedBack) << label;
  EXPECT_EQ(trial.liveBlocks, 0) << label;
  EXPECT_EQ(trial.openEnumerations, 0u) << label;
  ASSERT_LE(trial.written.size(), full.written.size()) << label;
  EXPECT_TRUE(std::equal(trial.written.begin(), trial.written.end(),
                         full.written.begin()))
      << label << ": the writes are not the full call's first ones";
  for (const auto &object : before) {
    bool wasWritten = std::find(trial.written.begin(), trial.written.end(),
                                object.first) != trial.written.end();
    EXPECT_EQ(trial.dacls.at(object.first),
              wasWritten ? full.dacls.at(object.first) : object.second)
        << label << ": " << object.first;
  }
}

// The trials in which the deep object itself ran out of memory, in call
// order: the walk stopped with every write of the objects before it done and
// none after, and with no entry after it queried (when its own write fails,
// the object after it would stop with the same writes).
std::vector<Trial> deepObjectStops(bool deepWriteFails, Trial *full) {
  *full = deepTrial(deepWriteFails, 0);
  Paths objects = deepObjects();  // in walk order
  size_t deep =
      std::find(objects.begin(), objects.end(), kDeep) - objects.begin();
  Paths prefix;
  for (const std::string &path : full->written) {
    size_t index =
        std::find(objects.begin(), objects.end(), path) - objects.begin();
    if (index < deep) prefix.push_back(path);
  }
  std::vector<Trial> stops;
  for (unsigned long nth = 1; nth <= full->allocations; nth++) {
    Trial trial = deepTrial(deepWriteFails, nth);
    if (trial.outcome.result == SETPERM_NO_MEMORY && trial.written == prefix)
      stops.push_back(trial);
  }
  if (stops.empty()) return stops;
  unsigned long deepQuery = stops[0].attributeQueries;
  for (const Trial &trial : stops)
    deepQuery = std::min(deepQuery, trial.attributeQueries);
  stops.erase(std::remove_if(stops.begin(), stops.end(),
                             [deepQuery](const Trial &trial) {
                               return trial.attributeQueries != deepQuery;
                             }),
              stops.end());
  return stops;
}

// The writes of the full call less at most one; that one is returned in
// *missing (empty when none is missing). False when the writes differ more.
bool lessAtMostOne(const Paths &full, const Paths &trial, Paths *missing) {
  missing->clear();
  size_t at = 0;
  for (const std::string &path : full) {
    if (at < trial.size() && trial[at] == path) {
      at++;
    } else {
      missing->push_back(path);
    }
  }
  return at == trial.size() && missing->size() <= 1;
}

class NoMemoryTest : public ApplyToTreeTest {};

TEST_F(NoMemoryTest, EveryAllocationFailureStopsCleanlyOrFailsOneObject) {
  buildDeepTree(true);
  const std::map<std::string, std::string> before = daclsOf(deepObjects());
  const Trial full = deepTrial(true, 0);
  ASSERT_EQ(full.outcome.result, SETPERM_FAILED);
  ASSERT_EQ(full.outcome.failed, (Paths{R"(C:\t\a)", kDeep}));
  ASSERT_GT(full.allocations, 0u);

  for (unsigned long nth = 1; nth <= full.allocations; nth++) {
    Trial trial = deepTrial(true, nth);
    std::string label = "allocation " + std::to_string(nth);
    if (trial.outcome.result == SETPERM_NO_MEMORY) {
      expectCleanStop(trial, full, before);
      continue;
    }
    // Otherwise the failure was not a lack of memory that stops the call: a
    // write that could not be built fails its object, a grant that could not
    // be built is left out, or the array could not be handed over.
    ASSERT_EQ(trial.outcome.result, SETPERM_FAILED) << label;
    EXPECT_EQ(trial.liveBlocks, 0) << label;
    EXPECT_EQ(trial.openEnumerations, 0u) << label;
    Paths missing;
    ASSERT_TRUE(lessAtMostOne(full.written, trial.written, &missing))
        << label << ": the writes differ by more than one object";
    if (!trial.outcome.handedBack) {
      EXPECT_TRUE(missing.empty()) << label;
      continue;
    }
    std::set<std::string> failed(full.outcome.failed.begin(),
                                 full.outcome.failed.end());
    failed.insert(missing.begin(), missing.end());
    EXPECT_EQ(std::set<std::string>(trial.outcome.failed.begin(),
                                    trial.outcome.failed.end()),
              failed)
        << label;
  }
}

TEST_F(NoMemoryTest, DescriptorBufferThreeLevelsDown) {
  buildDeepTree(false);
  const std::map<std::string, std::string> before = daclsOf(deepObjects());
  Trial full;
  std::vector<Trial> stops = deepObjectStops(false, &full);
  ASSERT_GE(stops.size(), 2u);

  // The first allocation for an object is its descriptor buffer: its size
  // was asked, but the descriptor was never read.
  const Trial &descriptor = stops[0];
  EXPECT_EQ(descriptor.securityReads + 1, stops[1].securityReads);
  EXPECT_EQ(descriptor.aceReads, stops[1].aceReads - 1);
  expectCleanStop(descriptor, full, before);
  EXPECT_EQ(descriptor.dacls.at(kDeep), kDeepDacl);
  EXPECT_EQ(descriptor.dacls.at(R"(C:\t\d1\d2\c)"), kRewritten);
}

TEST_F(NoMemoryTest, SummaryEntryThreeLevelsDown) {
  buildDeepTree(false);
  const std::map<std::string, std::string> before = daclsOf(deepObjects());
  Trial full;
  std::vector<Trial> stops = deepObjectStops(false, &full);
  ASSERT_GE(stops.size(), 3u);

  // The next two follow the first and the second entry of its DACL.
  for (size_t entry = 1; entry <= 2; entry++) {
    const Trial &summary = stops[entry];
    EXPECT_EQ(summary.securityReads, stops[0].securityReads + 1)
        << "entry " << entry;
    EXPECT_EQ(summary.aceReads, stops[0].aceReads + entry) << "entry " << entry;
    EXPECT_EQ(summary.daclWrites, stops[0].daclWrites) << "entry " << entry;
    expectCleanStop(summary, full, before);
    EXPECT_EQ(summary.dacls.at(kDeep), kDeepDacl) << "entry " << entry;
  }
}

TEST_F(NoMemoryTest, FailedPathRecordThreeLevelsDown) {
  buildDeepTree(true);
  const std::map<std::string, std::string> before = daclsOf(deepObjects());
  Trial full;
  std::vector<Trial> stops = deepObjectStops(true, &full);
  ASSERT_GE(stops.size(), 3u);

  // The last two come after its write was refused: the text and the node of
  // its record, while C:\t\a is already in the list.
  for (size_t back = 1; back <= 2; back++) {
    const Trial &record = stops[stops.size() - back];
    EXPECT_EQ(record.daclWrites, stops[0].daclWrites + 1) << "back " << back;
    expectCleanStop(record, full, before);
    EXPECT_EQ(record.dacls.at(kDeep), kDeepDacl) << "back " << back;
  }
}

// ---------------------------------------------------------------------------
// Path limits. A directory path takes "\*" in a buffer of MAX_PATH (260)
// characters, so 257 is the longest that is listed; a child path takes its
// own buffer, so 259 is the longest that is processed. Past the limits a
// directory is still rewritten but recorded once (its contents were not
// processed), and a child is recorded as built and left alone.

// Creates directories below root, as one chain, until the path has exactly
// length characters. Returns the path.
std::string makeDirectories(std::string path, size_t length, char letter) {
  while (path.size() < length) {
    size_t room = length - path.size();  // separator and name
    size_t name = room <= 201 ? room - 1 : std::min<size_t>(200, room - 3);
    path += "\\" + std::string(name, letter++);
    if (!emulated::addDirectory(path)) return "<cannot add " + path + ">";
  }
  return path;
}

struct LimitCase {
  const char *name;
  bool hostPath;     // the directory is the host's path, not reached
  size_t directory;  // length of the directory's path
  size_t child;      // length of its one child's path; 0 for none
  bool failRewrite;  // the directory's own DACL cannot be written
  // Expected:
  bool directoryWritten;
  bool listed;
  bool childWritten;
  const char *failed;  // "D" directory, "C" child, in order
};

std::string limitCaseName(const ::testing::TestParamInfo<LimitCase> &info) {
  return info.param.name;
}
void PrintTo(const LimitCase &row, std::ostream *out) { *out << row.name; }

class PathLimitTest : public ApplyToTreeTest,
                      public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PathLimitTest, ListsAndProcessesOnlyWithinTheBuffers) {
  const LimitCase &row = GetParam();
  // The parent of the directory, 200 characters long.
  std::string parent = makeDirectories("C:", 200, 'a');
  ASSERT_EQ(parent.size(), 200u) << row.name << ": " << parent;
  std::string directory =
      parent + "\\" + std::string(row.directory - parent.size() - 1, 'D');
  ASSERT_EQ(directory.size(), row.directory) << row.name;
  ASSERT_TRUE(emulated::addDirectory(directory)) << row.name;
  std::string child;
  if (row.child != 0) {
    child =
        directory + "\\" + std::string(row.child - directory.size() - 1, 'c');
    ASSERT_EQ(child.size(), row.child) << row.name;
    ASSERT_TRUE(emulated::addFile(child)) << row.name;
  }
  if (row.failRewrite) emulated::failOnPath(Op::SetFileSecurityW, directory);
  unsigned long listingsBefore = emulated::callCount(Op::FindFirstFileW);

  Outcome outcome = run(row.hostPath ? directory : parent);

  Paths failed;
  for (const char *which = row.failed; *which != '\0'; which++)
    failed.push_back(*which == 'D' ? directory : child);
  Paths expectedWrites;
  if (!row.hostPath) expectedWrites.push_back(parent);
  if (row.directoryWritten) expectedWrites.push_back(directory);
  if (row.childWritten) expectedWrites.push_back(child);

  EXPECT_EQ(outcome.result, failed.empty() ? SETPERM_OK : SETPERM_FAILED)
      << row.name;
  EXPECT_EQ(outcome.failed, failed) << row.name;
  EXPECT_EQ(written(), expectedWrites) << row.name;
  expectWritesRewritten(row.name);
  EXPECT_EQ(emulated::callCount(Op::FindFirstFileW) - listingsBefore,
            (row.hostPath ? 0u : 1u) + (row.listed ? 1u : 0u))
      << row.name;
  if (!row.directoryWritten) {
    EXPECT_EQ(daclOf(directory), kUntouched) << row.name;
  }
  if (row.child != 0 && !row.childWritten) {
    EXPECT_EQ(daclOf(child), kUntouched) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PathLimitTest,
    ::testing::Values(
        // name, host path, directory, child, rewrite fails,
        // directory written, listed, child written, failed
        LimitCase{"Directory257IsListedChild259Processed", false, 257, 259,
                  false, true, true, true, ""},
        LimitCase{"Directory257Child260RecordedAsBuilt", false, 257, 260, false,
                  true, true, false, "C"},
        LimitCase{"Directory257ChildFarBeyondRecordedAsBuilt", false, 257,
                  257 + 1 + 255, false, true, true, false, "C"},
        LimitCase{"Directory258RewrittenRecordedOnceNotListed", false, 258, 260,
                  false, true, false, false, "D"},
        LimitCase{"Directory258UnwritableRecordedOnce", false, 258, 260, true,
                  false, false, false, "D"},
        LimitCase{"ChildDirectory259RewrittenRecordedOnce", false, 259, 0,
                  false, true, false, false, "D"},
        LimitCase{"ChildDirectory259UnwritableRecordedOnce", false, 259, 0,
                  true, false, false, false, "D"},
        LimitCase{"ChildDirectory260RecordedAsBuiltNotRewritten", false, 260,
                  262, false, false, false, false, "D"},
        LimitCase{"HostPath257IsListed", true, 257, 259, false, true, true,
                  true, ""},
        LimitCase{"HostPath258RewrittenRecordedOnceNotListed", true, 258, 260,
                  false, true, false, false, "D"},
        LimitCase{"HostPath258UnwritableRecordedOnce", true, 258, 260, true,
                  false, false, false, "D"},
        LimitCase{"HostPathFarBeyondRewrittenRecordedOnce", true, 400, 0, false,
                  true, false, false, "D"}),
    limitCaseName);

}  // namespace
