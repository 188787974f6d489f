// The directory tree walk on the emulated volume: the order of the walk and
// what it costs per object, the entries it skips, the texts it builds and
// records, the failures it goes on past, directories it cannot list, links
// below the top, the stop when memory runs out, and paths of any length.
//
// The attacks a walk by path would fall for (names swapped during the call,
// hard links, device and odd names, the current directory moving) are in
// walk_attacks_test.cpp; deep and wide trees in deep_wide_test.cpp.

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/failed_paths.h"
#include "failed_path_list.h"
#include "host_call.h"
#include "rules/rule_set.h"
#include "sddl.h"
#include "setperm.h"
#include "tree.h"
#include "volume.h"
#include "walk/apply_to_tree.h"
#include "walk/object_handle.h"
#include "walk_support.h"

namespace {

using emulated::Op;
using walk::expectHandedBack;
using walk::expectWritesRewritten;
using walk::kRewritten;
using walk::kUntouched;
using walk::Paths;

class ApplyToTreeTest : public EmulatedTest {};

// ---------------------------------------------------------------------------
// Order, and the cost of each object

TEST_F(ApplyToTreeTest, WalksDepthFirstInTheOrderTheVolumeListsEntries) {
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)"));
  ASSERT_TRUE(tree::build(R"(C:\t)", {"f1", "s1/", "s1/a", "s1/ss/", "s1/ss/b",
                                      "s1/c", "f2", "s2/", "s2/d", "f3"}));
  // Neither creation order nor name order: files and directories mixed.
  ASSERT_TRUE(
      emulated::setEnumerationOrder(R"(C:\t)", {"f2", "s1", "f3", "s2", "f1"}));
  ASSERT_TRUE(emulated::setEnumerationOrder(R"(C:\t\s1)", {"c", "ss", "a"}));

  host::Call outcome = host::call(R"(C:\t)", 0);

  EXPECT_EQ(outcome.result, SETPERM_OK);
  expectHandedBack(outcome, false, "no failure");
  // Each directory before its contents, each subtree finished before the
  // next entry of its parent.
  EXPECT_EQ(writtenTargets(),
            (Paths{R"(C:\t)", R"(C:\t\f2)", R"(C:\t\s1)", R"(C:\t\s1\c)",
                   R"(C:\t\s1\ss)", R"(C:\t\s1\ss\b)", R"(C:\t\s1\a)",
                   R"(C:\t\f3)", R"(C:\t\s2)", R"(C:\t\s2\d)", R"(C:\t\f1)"}));
  expectWritesRewritten("order");
  EXPECT_EQ(walk::writesOutside(R"(C:\t)"), Paths{});
}

TEST_F(ApplyToTreeTest, EachObjectIsOpenedReadWrittenAndClosedOnce) {
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)"));
  ASSERT_TRUE(tree::build(R"(C:\t)", {"f1", "s1/", "s1/a", "s1/ss/", "s1/ss/b",
                                      "s1/c", "f2", "s2/", "s2/d", "f3"}));
  const unsigned long objects = 11, directories = 4;

  host::Call outcome = host::call(R"(C:\t)", 0);

  ASSERT_EQ(outcome.result, SETPERM_OK);
  ASSERT_EQ(writtenTargets().size(), objects);
  struct Cost {
    Op op;
    unsigned long calls;
    const char *why;
  };
  const Cost costs[] = {
      {Op::CreateFileW, 1, "the top, by its full path"},
      {Op::NtOpenFile, objects - 1, "each entry, through its directory"},
      // The call's descriptor buffer is sized once, by the first object.
      {Op::GetKernelObjectSecurity, objects + 1, "one read per object"},
      {Op::SetKernelObjectSecurity, objects, "one write per object"},
      {Op::CloseHandle, objects, "one close per object"},
      // Every directory here fits one batch; the second call finds the end.
      {Op::GetFileInformationByHandleEx, 2 * directories,
       "one listing per directory"},
      {Op::GetFileAttributesW, 1, "the top only"},
      // What each object is: its attributes and index, and for a file its
      // count of names, each asked once; no file has a second name, so no
      // names are listed.
      {Op::NtQueryInformationFile, 2 * objects + (objects - directories),
       "identity per object"},
      {Op::OpenFileById, 0, "no file has a second name"},
      {Op::GetFinalPathNameByHandleW, 0, "no file has a second name"},
  };
  for (const Cost &cost : costs)
    EXPECT_EQ(emulated::callCount(cost.op), cost.calls)
        << emulated::opName(cost.op) << ": " << cost.why;
}

// ---------------------------------------------------------------------------
// Trees walked end to end: each row builds a tree below C:\t (and whatever
// its arm step adds), calls setPermissions on its path, and names every
// object written, every failed path and the objects that must keep their old
// DACL. The call fails exactly when the row names a failed path.

struct WalkCase {
  const char *name = "";
  Paths lines = {};                // below C:\t
  std::function<void()> arm = {};  // more objects, orders and faults
  std::string path = R"(C:\t)";    // what the host passes
  Paths written = {};              // every object written, in order
  Paths failed = {};               // handed back, in order
  Paths untouched = {};            // objects whose DACL stays as it was
};

std::string caseName(const ::testing::TestParamInfo<WalkCase> &info) {
  return info.param.name;
}
void PrintTo(const WalkCase &row, std::ostream *out) { *out << row.name; }

class WalkTest : public EmulatedTestWithParam<WalkCase> {};

TEST_P(WalkTest, WritesAndRecordsWhatTheRowSays) {
  const WalkCase &row = GetParam();
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)")) << row.name;
  ASSERT_TRUE(tree::build(R"(C:\t)", row.lines)) << row.name;
  if (row.arm) row.arm();

  host::Call outcome = host::call(row.path, 0);

  int result = row.failed.empty() ? SETPERM_OK : SETPERM_FAILED;
  EXPECT_EQ(outcome.result, result) << row.name;
  expectHandedBack(outcome, result == SETPERM_FAILED, row.name);
  EXPECT_EQ(outcome.paths, row.failed) << row.name;
  EXPECT_EQ(writtenTargets(), row.written) << row.name;
  expectWritesRewritten(row.name);
  for (const std::string &path : row.untouched)
    EXPECT_EQ(daclOf(path), kUntouched) << row.name << ": " << path;
}

// Names: only "." and ".." themselves are passed over.
INSTANTIATE_TEST_SUITE_P(
    Entries, WalkTest,
    ::testing::Values(
        WalkCase{.name = "EmptyDirectory", .written = {R"(C:\t)"}},
        WalkCase{.name = "EmptySubdirectory",
                 .lines = {"e/", "f"},
                 .written = {R"(C:\t)", R"(C:\t\e)", R"(C:\t\f)"}},
        WalkCase{.name = "NamesBeginningWithDots",
                 .lines = {".x", "..x", ".d/", ".d/.y", "z"},
                 .written = {R"(C:\t)", R"(C:\t\.x)", R"(C:\t\..x)",
                             R"(C:\t\.d)", R"(C:\t\.d\.y)", R"(C:\t\z)"}},
        WalkCase{.name = "HostPathIsAFile",
                 .lines = {"f"},
                 .path = R"(C:\t\f)",
                 .written = {R"(C:\t\f)"},
                 .untouched = {R"(C:\t)"}}),
    caseName);

// The host's text is used as given in everything recorded: "\" and the name
// follow it, even after a trailing separator, none follows a bare drive, and
// a relative text stays relative. The objects written are those the full
// path named when the call began.
INSTANTIATE_TEST_SUITE_P(
    CallerPaths, WalkTest,
    ::testing::Values(
        WalkCase{
            .name = "TrailingSeparator",
            .lines = {"a", "d/", "d/b", "bad"},
            .arm =
                [] {
                  emulated::failOnPath(Op::SetKernelObjectSecurity,
                                       R"(C:\t\bad)");
                },
            .path = R"(C:\t\)",
            .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\b)"},
            .failed = {R"(C:\t\\bad)"},
            .untouched = {R"(C:\t\bad)"}},
        WalkCase{
            .name = "LiteralWithTrailingSeparator",
            .lines = {"a", "d/", "d/b", "bad"},
            .arm =
                [] {
                  emulated::failOnPath(Op::SetKernelObjectSecurity,
                                       R"(C:\t\bad)");
                },
            .path = R"(\\?\C:\t\)",
            .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\b)"},
            .failed = {R"(\\?\C:\t\\bad)"},
            .untouched = {R"(C:\t\bad)"}},
        WalkCase{.name = "ForwardSlashes",
                 .lines = {"d/", "d/bad"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\d\bad)");
                     },
                 .path = "C:/t",
                 .written = {R"(C:\t)", R"(C:\t\d)"},
                 .failed = {R"(C:/t\d\bad)"}},
        WalkCase{.name = "RootOfTheDrive",
                 .lines = {"a", "bad"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\bad)");
                     },
                 .path = R"(C:\)",
                 .written = {R"(C:\)", R"(C:\t)", R"(C:\t\a)"},
                 .failed = {R"(C:\\t\bad)"}},
        WalkCase{.name = "Relative",
                 .lines = {"w/", "w/a", "w/d/", "w/d/b", "w/bad"},
                 .arm =
                     [] {
                       emulated::setCurrentDirectory(R"(C:\t)");
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\w\bad)");
                     },
                 .path = "w",
                 .written = {R"(C:\t\w)", R"(C:\t\w\a)", R"(C:\t\w\d)",
                             R"(C:\t\w\d\b)"},
                 .failed = {R"(w\bad)"},
                 .untouched = {R"(C:\t\w\bad)"}},
        // A bare drive names the current directory of that drive; its
        // entries follow the drive without a separator, so that the text
        // still names the directory walked instead of the drive's root.
        WalkCase{
            .name = "BareDrive",
            .lines = {"w/", "w/a", "w/d/", "w/d/b", "w/bad", "x"},
            .arm =
                [] {
                  emulated::setCurrentDirectory(R"(C:\t\w)");
                  emulated::failOnPath(Op::SetKernelObjectSecurity,
                                       R"(C:\t\w\bad)");
                  emulated::failOnPath(Op::GetKernelObjectSecurity,
                                       R"(C:\t\w\d\b)");
                },
            .path = "C:",
            .written = {R"(C:\t\w)", R"(C:\t\w\a)", R"(C:\t\w\d)"},
            .failed = {R"(C:d\b)", "C:bad"},
            .untouched = {R"(C:\)", R"(C:\t)", R"(C:\t\x)", R"(C:\t\w\bad)"}},
        WalkCase{.name = "RelativeWithDotSegment",
                 .lines = {"w/", "w/a", "w/bad"},
                 .arm =
                     [] {
                       emulated::setCurrentDirectory(R"(C:\t)");
                       emulated::failOnPath(Op::NtOpenFile, R"(C:\t\w\bad)");
                     },
                 .path = R"(.\w)",
                 .written = {R"(C:\t\w)", R"(C:\t\w\a)"},
                 .failed = {R"(.\w\bad)"},
                 .untouched = {R"(C:\t\w\bad)"}}),
    caseName);

// Objects that fail are recorded and the walk goes on past them.
INSTANTIATE_TEST_SUITE_P(
    Failures, WalkTest,
    ::testing::Values(
        WalkCase{.name = "FileRemovedAfterListing",
                 .lines = {"a", "b", "c"},
                 .arm = [] { emulated::removeAfterListing(R"(C:\t\b)"); },
                 .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\c)"},
                 .failed = {R"(C:\t\b)"}},
        WalkCase{.name = "DirectoryRemovedAfterListing",
                 .lines = {"a", "d/", "d/x", "c"},
                 .arm = [] { emulated::removeAfterListing(R"(C:\t\d)"); },
                 .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\c)"},
                 .failed = {R"(C:\t\d)"}},
        WalkCase{
            .name = "FileOpenRefused",
            .lines = {"a", "b", "c"},
            .arm = [] { emulated::failOnPath(Op::NtOpenFile, R"(C:\t\b)"); },
            .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\c)"},
            .failed = {R"(C:\t\b)"},
            .untouched = {R"(C:\t\b)"}},
        WalkCase{
            .name = "IdentityQueryRefused",
            .lines = {"a", "d/", "d/x", "c"},
            .arm =
                [] {
                  emulated::failOnPath(Op::NtQueryInformationFile, R"(C:\t\a)");
                  emulated::failOnPath(Op::NtQueryInformationFile, R"(C:\t\d)");
                },
            .written = {R"(C:\t)", R"(C:\t\c)"},
            .failed = {R"(C:\t\a)", R"(C:\t\d)"},
            .untouched = {R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\x)"}},
        WalkCase{.name = "FileDescriptorUnreadable",
                 .lines = {"a", "b"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::GetKernelObjectSecurity,
                                            R"(C:\t\a)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\b)"},
                 .failed = {R"(C:\t\a)"},
                 .untouched = {R"(C:\t\a)"}},
        WalkCase{.name = "SubdirectoryDaclUnwritable",
                 .lines = {"d/", "d/x", "d/e/", "d/e/y", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\d)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\d\x)", R"(C:\t\d\e)",
                             R"(C:\t\d\e\y)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d)"}},
        WalkCase{.name = "SubdirectoryDescriptorUnreadable",
                 .lines = {"d/", "d/x", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::GetKernelObjectSecurity,
                                            R"(C:\t\d)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\d\x)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d)"}},
        WalkCase{.name = "TopDaclUnwritable",
                 .lines = {"a", "d/", "d/x"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t)");
                     },
                 .written = {R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\x)"},
                 .failed = {R"(C:\t)"},
                 .untouched = {R"(C:\t)"}},
        // The first open asks for the right to rewrite the DACL; a directory
        // refused that is opened once more, to be listed only.
        WalkCase{.name = "SubdirectoryOpenForRewriteRefusedButListable",
                 .lines = {"d/", "d/x", "d/e/", "d/e/y", "z"},
                 .arm = [] { emulated::failCall(Op::NtOpenFile, 1); },
                 .written = {R"(C:\t)", R"(C:\t\d\x)", R"(C:\t\d\e)",
                             R"(C:\t\d\e\y)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d)"}},
        WalkCase{.name = "TopOpenForRewriteRefusedButListable",
                 .lines = {"a", "d/", "d/x"},
                 .arm = [] { emulated::failCall(Op::CreateFileW, 1); },
                 .written = {R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\x)"},
                 .failed = {R"(C:\t)"},
                 .untouched = {R"(C:\t)"}},
        WalkCase{
            .name = "SubdirectoryCannotBeOpened",
            .lines = {"d/", "d/x", "z"},
            .arm = [] { emulated::failOnPath(Op::NtOpenFile, R"(C:\t\d)"); },
            .written = {R"(C:\t)", R"(C:\t\z)"},
            .failed = {R"(C:\t\d)"},
            .untouched = {R"(C:\t\d)", R"(C:\t\d\x)"}},
        WalkCase{
            .name = "TopCannotBeOpened",
            .lines = {"a"},
            .arm = [] { emulated::failOnPath(Op::CreateFileW, R"(C:\t)"); },
            .failed = {R"(C:\t)"},
            .untouched = {R"(C:\t)", R"(C:\t\a)"}}),
    caseName);

// A directory that cannot be listed, or whose listing ends with anything but
// its normal end, is recorded once, where the walk finds out; what it
// processed before stays processed. An empty directory is no failure.
INSTANTIATE_TEST_SUITE_P(
    Listing, WalkTest,
    ::testing::Values(
        WalkCase{.name = "SubdirectoryNotListable",
                 .lines = {"d/", "d/x", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                            R"(C:\t\d)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d\x)"}},
        WalkCase{.name = "TopNotListable",
                 .lines = {"a"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                            R"(C:\t)");
                     },
                 .written = {R"(C:\t)"},
                 .failed = {R"(C:\t)"},
                 .untouched = {R"(C:\t\a)"}},
        WalkCase{.name = "NotListableBesideAFailure",
                 .lines = {"d/", "d/x", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                            R"(C:\t\d)");
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\z)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\d)"},
                 .failed = {R"(C:\t\d)", R"(C:\t\z)"},
                 .untouched = {R"(C:\t\d\x)", R"(C:\t\z)"}},
        WalkCase{.name = "NeitherWritableNorListableRecordedOnce",
                 .lines = {"d/", "d/x", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\d)");
                       emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                            R"(C:\t\d)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d)", R"(C:\t\d\x)"}},
        WalkCase{.name = "TopNeitherWritableNorListableRecordedOnce",
                 .lines = {"a"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::GetKernelObjectSecurity,
                                            R"(C:\t)");
                       emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                            R"(C:\t)");
                     },
                 .failed = {R"(C:\t)"},
                 .untouched = {R"(C:\t)", R"(C:\t\a)"}},
        WalkCase{.name = "OpenedForListingOnlyAndNotListableRecordedOnce",
                 .lines = {"d/", "d/x", "z"},
                 .arm =
                     [] {
                       emulated::failCall(Op::NtOpenFile, 1);
                       emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                            R"(C:\t\d)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d)", R"(C:\t\d\x)"}},
        WalkCase{.name = "ListingRefusedAtOnce",
                 .lines = {"d/", "d/a", "z"},
                 .arm = [] { emulated::failEnumerationAfter(R"(C:\t\d)", 0); },
                 .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d\a)"}},
        // "." and ".." are the first two entries the volume lists.
        WalkCase{.name = "ListingBreaksOffAfterTheDots",
                 .lines = {"d/", "d/a", "z"},
                 .arm = [] { emulated::failEnumerationAfter(R"(C:\t\d)", 2); },
                 .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d\a)"}},
        WalkCase{
            .name = "ListingBreaksOffPartWay",
            .lines = {"d/", "d/a", "d/b", "d/c", "z"},
            .arm = [] { emulated::failEnumerationAfter(R"(C:\t\d)", 3); },
            .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)", R"(C:\t\z)"},
            .failed = {R"(C:\t\d)"},
            .untouched = {R"(C:\t\d\b)", R"(C:\t\d\c)"}},
        // The directory is recorded when its listing breaks, after the
        // entries it handed out: the list stays in walk order.
        WalkCase{.name = "ListingBreaksOffAfterAFailedEntry",
                 .lines = {"d/", "d/a", "d/s/", "d/s/x", "d/b", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\d\s\x)");
                       emulated::failEnumerationAfter(R"(C:\t\d)", 4);
                     },
                 .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)",
                             R"(C:\t\d\s)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d\s\x)", R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d\b)"}},
        WalkCase{.name = "TopListingBreaksOffBesideAFailure",
                 .lines = {"a", "b", "c"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\a)");
                       emulated::failEnumerationAfter(R"(C:\t)", 4);
                     },
                 .written = {R"(C:\t)", R"(C:\t\b)"},
                 .failed = {R"(C:\t\a)", R"(C:\t)"},
                 .untouched = {R"(C:\t\a)", R"(C:\t\c)"}},
        // A listing of nothing at all may end at once with "not found"
        // rather than "no more": still an empty directory.
        WalkCase{.name = "EmptyListingReportedAsNotFound",
                 .lines = {"e/", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                            R"(C:\t\e)", ERROR_FILE_NOT_FOUND);
                     },
                 .written = {R"(C:\t)", R"(C:\t\e)", R"(C:\t\z)"}},
        // A record said to reach past the buffer could not have been
        // written by the platform: the listing ends there, and the
        // directory is recorded as not fully listed.
        WalkCase{.name = "RecordReachingPastTheBuffer",
                 .lines = {"d/", "d/a", "d/b", "d/c", "z"},
                 .arm = [] { emulated::damageNextBatch(R"(C:\t\d)"); },
                 .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)",
                             R"(C:\t\d\b)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d\c)"}},
        // A record whose next-entry offset points past the buffer (or wraps
        // around to its start) is no batch's last record: what else the
        // batch held is unknown, so the directory is recorded as not fully
        // listed, after the records before the damage.
        WalkCase{.name = "NextEntryOffsetPastTheBuffer",
                 .lines = {"d/", "d/a", "d/b", "d/c", "z"},
                 .arm =
                     [] {
                       emulated::damageNextBatch(
                           R"(C:\t\d)", emulated::BatchDamage::NextPastBuffer);
                     },
                 .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)",
                             R"(C:\t\d\b)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d\c)"}},
        WalkCase{.name = "NextEntryOffsetWrappingAround",
                 .lines = {"d/", "d/a", "d/b", "d/c", "z"},
                 .arm =
                     [] {
                       emulated::damageNextBatch(
                           R"(C:\t\d)", emulated::BatchDamage::NextWrapsAround);
                     },
                 .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)",
                             R"(C:\t\d\b)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d\c)"}},
        WalkCase{.name = "RecordReachingPastTheBufferOfTheTop",
                 .lines = {"a", "b", "c"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\a)");
                       emulated::damageNextBatch(R"(C:\t)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\b)"},
                 .failed = {R"(C:\t\a)", R"(C:\t)"},
                 .untouched = {R"(C:\t\a)", R"(C:\t\c)"}},
        WalkCase{.name = "RecordReachingPastTheBufferRecordedOnce",
                 .lines = {"d/", "d/a", "d/b", "z"},
                 .arm =
                     [] {
                       emulated::failOnPath(Op::SetKernelObjectSecurity,
                                            R"(C:\t\d)");
                       emulated::damageNextBatch(R"(C:\t\d)");
                     },
                 .written = {R"(C:\t)", R"(C:\t\d\a)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)"},
                 .untouched = {R"(C:\t\d)", R"(C:\t\d\b)"}},
        // Later in the listing the same error is no normal end.
        WalkCase{
            .name = "NotFoundPartWayIsAFailure",
            .lines = {"d/", "d/a", "z"},
            .arm =
                [] {
                  emulated::failCall(Op::GetFileInformationByHandleEx, 3,
                                     ERROR_FILE_NOT_FOUND);
                },
            .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)", R"(C:\t\z)"},
            .failed = {R"(C:\t\d)"}}),
    caseName);

// Links below the top are recorded and left alone, whatever they point to,
// whether the listing shows them or only the opened handle does; the host's
// own path is processed through the link it may be.
INSTANTIATE_TEST_SUITE_P(
    Links, WalkTest,
    ::testing::Values(
        WalkCase{
            .name = "DirectoryLink",
            .lines = {"a", "z"},
            .arm =
                [] {
                  tree::build("C:", {"o/", "o/f"});
                  emulated::addLink(R"(C:\t\l)", R"(C:\o)", true);
                  emulated::setEnumerationOrder(R"(C:\t)", {"a", "l", "z"});
                },
            .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\z)"},
            .failed = {R"(C:\t\l)"},
            .untouched = {R"(C:\o)", R"(C:\o\f)"}},
        WalkCase{.name = "FileLink",
                 .lines = {"a"},
                 .arm =
                     [] {
                       tree::build("C:", {"o/", "o/f"});
                       emulated::addLink(R"(C:\t\l)", R"(C:\o\f)", false);
                     },
                 .written = {R"(C:\t)", R"(C:\t\a)"},
                 .failed = {R"(C:\t\l)"},
                 .untouched = {R"(C:\o\f)"}},
        WalkCase{
            .name = "LinkToADirectoryOfTheTree",
            .lines = {"d/", "d/x"},
            .arm = [] { emulated::addLink(R"(C:\t\l)", R"(C:\t\d)", true); },
            .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\x)"},
            .failed = {R"(C:\t\l)"}},
        WalkCase{
            .name = "LinkBackToTheTop",
            .lines = {"d/", "d/x"},
            .arm = [] { emulated::addLink(R"(C:\t\d\up)", R"(C:\t)", true); },
            .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\x)"},
            .failed = {R"(C:\t\d\up)"}},
        WalkCase{.name = "CycleOfLinks",
                 .lines = {"a"},
                 .arm =
                     [] {
                       emulated::addLink(R"(C:\t\l1)", R"(C:\t\l2)", true);
                       emulated::addLink(R"(C:\t\l2)", R"(C:\t\l1)", true);
                     },
                 .written = {R"(C:\t)", R"(C:\t\a)"},
                 .failed = {R"(C:\t\l1)", R"(C:\t\l2)"}},
        WalkCase{
            .name = "DanglingLink",
            .lines = {"a"},
            .arm =
                [] { emulated::addLink(R"(C:\t\l)", R"(C:\missing)", false); },
            .written = {R"(C:\t)", R"(C:\t\a)"},
            .failed = {R"(C:\t\l)"}},
        // The listing showed a plain directory and a plain file; by the time
        // each is opened it carries the reparse attribute.
        WalkCase{.name = "ReparseAttributeSeenOnlyOnTheHandle",
                 .lines = {"d/", "d/x", "f", "z"},
                 .arm =
                     [] {
                       emulated::afterListing(R"(C:\t)", [] {
                         emulated::setAttributes(
                             R"(C:\t\d)", FILE_ATTRIBUTE_DIRECTORY |
                                              FILE_ATTRIBUTE_REPARSE_POINT);
                         emulated::setAttributes(
                             R"(C:\t\f)", FILE_ATTRIBUTE_ARCHIVE |
                                              FILE_ATTRIBUTE_REPARSE_POINT);
                       });
                     },
                 .written = {R"(C:\t)", R"(C:\t\z)"},
                 .failed = {R"(C:\t\d)", R"(C:\t\f)"},
                 .untouched = {R"(C:\t\d)", R"(C:\t\d\x)", R"(C:\t\f)"}},
        WalkCase{
            .name = "HostPathIsALink",
            .arm =
                [] {
                  tree::build("C:", {"o/", "o/f", "o/s/", "o/s/g"});
                  emulated::addLink(R"(C:\ln)", R"(C:\o)", true);
                },
            .path = R"(C:\ln)",
            .written = {R"(C:\o)", R"(C:\o\f)", R"(C:\o\s)", R"(C:\o\s\g)"},
            .untouched = {R"(C:\t)"}},
        WalkCase{.name = "HostPathIsALinkWithALinkInside",
                 .arm =
                     [] {
                       tree::build("C:", {"o/", "o/f"});
                       emulated::addLink(R"(C:\ln)", R"(C:\o)", true);
                       emulated::addLink(R"(C:\o\back)", R"(C:\t)", true);
                     },
                 .path = R"(C:\ln)",
                 .written = {R"(C:\o)", R"(C:\o\f)"},
                 .failed = {R"(C:\ln\back)"},
                 .untouched = {R"(C:\t)"}}),
    caseName);

TEST_F(ApplyToTreeTest, EmptyRootOfTheDriveIsNoFailure) {
  host::Call outcome = host::call(R"(C:\)", 0);

  EXPECT_EQ(outcome.result, SETPERM_OK);
  expectHandedBack(outcome, false, "no failure");
  EXPECT_EQ(writtenTargets(), Paths{R"(C:\)"});
}

// ---------------------------------------------------------------------------
// The result: SETPERM_FAILED exactly when something, anywhere, failed, and
// whatever finished after it.

struct ResultCase {
  const char *name = "";
  std::function<void()> arm = {};
  Paths failed = {};
};

TEST_F(ApplyToTreeTest, ResultIsFailedExactlyWhenAnythingAnywhereFailed) {
  const Paths lines = {"a", "d1/", "d1/b", "d1/d2/", "d1/d2/c", "d1/e", "z"};
  const ResultCase rows[] = {
      {.name = "nothing fails"},
      {.name = "the top itself",
       .arm =
           [] { emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t)"); },
       .failed = {R"(C:\t)"}},
      {.name = "the first entry",
       .arm =
           [] {
             emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\a)");
           },
       .failed = {R"(C:\t\a)"}},
      {.name = "a file two levels down, siblings after it fine",
       .arm =
           [] {
             emulated::failOnPath(Op::SetKernelObjectSecurity,
                                  R"(C:\t\d1\d2\c)");
           },
       .failed = {R"(C:\t\d1\d2\c)"}},
      {.name = "a directory one level down",
       .arm =
           [] {
             emulated::failOnPath(Op::GetKernelObjectSecurity, R"(C:\t\d1)");
           },
       .failed = {R"(C:\t\d1)"}},
      {.name = "the last object walked",
       .arm =
           [] {
             emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\z)");
           },
       .failed = {R"(C:\t\z)"}},
      {.name = "an entry gone before its open, deep down",
       .arm = [] { emulated::removeAfterListing(R"(C:\t\d1\d2\c)"); },
       .failed = {R"(C:\t\d1\d2\c)"}},
      {.name = "two failures in different subtrees, in walk order",
       .arm =
           [] {
             emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\z)");
             emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\d1\b)");
           },
       .failed = {R"(C:\t\d1\b)", R"(C:\t\z)"}},
      {.name = "a directory that cannot be listed only",
       .arm =
           [] {
             emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                  R"(C:\t\d1\d2)");
           },
       .failed = {R"(C:\t\d1\d2)"}},
      {.name = "a listing that breaks off only",
       .arm = [] { emulated::failEnumerationAfter(R"(C:\t\d1)", 3); },
       .failed = {R"(C:\t\d1)"}},
  };
  for (const ResultCase &row : rows) {
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory(R"(C:\t)")) << row.name;
    ASSERT_TRUE(tree::build(R"(C:\t)", lines)) << row.name;
    if (row.arm) row.arm();

    host::Call outcome = host::call(R"(C:\t)", 0);

    int result = row.failed.empty() ? SETPERM_OK : SETPERM_FAILED;
    EXPECT_EQ(outcome.result, result) << row.name;
    expectHandedBack(outcome, result == SETPERM_FAILED, row.name);
    EXPECT_EQ(outcome.paths, row.failed) << row.name;
    expectNothingLeft(row.name);
  }
}

// Called directly, the walk answers for the list it is given, which is the
// whole call's: an entry from before makes a clean tree SETPERM_FAILED, and
// a stop for lack of memory releases that entry too and empties the head.
// The caller's handle of the top stays open either way.
TEST_F(ApplyToTreeTest, DirectCallAnswersForTheWholeList) {
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)"));
  ASSERT_TRUE(tree::build(R"(C:\t)", {"a", "d/", "d/b"}));
  RuleSet ruleSet;
  buildRuleSet(0, &ruleSet);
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
  EXPECT_EQ(emulated::narrow(head->widePath), "C:\\earlier");
  EXPECT_EQ(head->next, nullptr) << "the clean tree added a path";
  EXPECT_EQ(writtenTargets(),
            (Paths{R"(C:\t)", R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\b)"}));
  EXPECT_EQ(emulated::openHandles(), 1u) << "only the caller's top is open";

  emulated::failAllocation(1, true);
  EXPECT_EQ(applyToTree(top, true, u"C:\\t", ruleSet.entries, ruleSet.count,
                        &buffer, &head),
            SETPERM_NO_MEMORY);
  emulated::failAllocation(0);
  EXPECT_EQ(head, nullptr) << "the head was not emptied";
  EXPECT_EQ(emulated::openHandles(), 1u) << "only the caller's top is open";
  freeDescriptorBuffer(&buffer);
  CloseHandle(top);
  freeRuleSet(&ruleSet);
}

// ---------------------------------------------------------------------------
// Lack of memory. The deep tree has an object three levels below the top,
// C:\t\d1\d2\x, with two entries in its DACL and a descriptor larger than
// any before it (so the call's descriptor buffer grows there), and one
// object before it that has already failed, so a list is pending when memory
// runs out. Allocation numbers are found by failing each allocation of the
// call in turn and seeing where the walk stopped, never written down.

const char kDeepTop[] = R"(C:\t)";
const char kDeep[] = R"(C:\t\d1\d2\x)";
const char kDeepDacl[] = "D:(A;;0x1F01FF;;;SY)(A;;0x1F01FF;;;BA)";
// Unused bytes after the deep object's descriptor: more than the call's
// buffer holds when it is first sized.
const size_t kDeepPadding = 4096;
const Paths kDeepLines = {"a",       "d1/",     "d1/b", "d1/d2/", "d1/d2/c",
                          "d1/d2/x", "d1/d2/y", "d1/e", "z"};

// One call on the deep tree with the nth allocation failing (none for 0).
struct Trial {
  unsigned long nth = 0;
  host::Call outcome;
  Paths written;
  std::map<std::string, std::string> dacls;  // every object, after the call
  unsigned long allocations = 0;             // attempted during the call
  unsigned long opens = 0;                   // NtOpenFile calls: entries
  unsigned long securityReads = 0;           // GetKernelObjectSecurity calls
  unsigned long aceReads = 0;                // GetAce calls
  unsigned long daclWrites = 0;              // SetKernelObjectSecurity calls
  long liveBlocks = 0;
  unsigned openHandles = 0;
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
  std::vector<uint8_t> descriptor = emulated::selfRelativeDescriptor(
      sddl::security(kDeepDacl), DACL_SECURITY_INFORMATION);
  descriptor.resize(descriptor.size() + kDeepPadding, 0);
  ASSERT_TRUE(emulated::setRawDescriptor(kDeep, descriptor));
  emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\a)");
  if (deepWriteFails) emulated::failOnPath(Op::SetKernelObjectSecurity, kDeep);
}

Trial deepTrial(bool deepWriteFails, unsigned long nth) {
  Trial trial;
  trial.nth = nth;
  buildDeepTree(deepWriteFails);
  unsigned long before = emulated::allocationCount();
  if (nth != 0) emulated::failAllocation(nth);
  trial.outcome = host::call(kDeepTop, 0);
  trial.allocations = emulated::allocationCount() - before;
  trial.written = writtenTargets();
  trial.dacls = daclsOf(deepObjects());
  trial.opens = emulated::callCount(Op::NtOpenFile);
  trial.securityReads = emulated::callCount(Op::GetKernelObjectSecurity);
  trial.aceReads = emulated::callCount(Op::GetAce);
  trial.daclWrites = emulated::callCount(Op::SetKernelObjectSecurity);
  trial.liveBlocks = emulated::liveBlocks();
  trial.openHandles = emulated::openHandles();
  return trial;
}

// A stop for lack of memory: nothing handed back, nothing left allocated or
// open, and every object either rewritten exactly as in the full call (those
// written before the stop, in the same order) or as it was before.
void expectCleanStop(const Trial &trial, const Trial &full,
                     const std::map<std::string, std::string> &before) {
  std::string label = "allocation " + std::to_string(trial.nth);
  EXPECT_EQ(trial.outcome.result, SETPERM_NO_MEMORY) << label;
  expectHandedBack(trial.outcome, false, label);
  EXPECT_EQ(trial.liveBlocks, 0) << label;
  EXPECT_EQ(trial.openHandles, 0u) << label;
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
// none after, and with no entry after it opened (when its own write fails,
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
  unsigned long deepOpen = stops[0].opens;
  for (const Trial &trial : stops) deepOpen = std::min(deepOpen, trial.opens);
  stops.erase(std::remove_if(stops.begin(), stops.end(),
                             [deepOpen](const Trial &trial) {
                               return trial.opens != deepOpen;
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
  ASSERT_EQ(full.outcome.paths, (Paths{R"(C:\t\a)", kDeep}));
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
    EXPECT_EQ(trial.openHandles, 0u) << label;
    Paths missing;
    ASSERT_TRUE(lessAtMostOne(full.written, trial.written, &missing))
        << label << ": the writes differ by more than one object";
    EXPECT_EQ(trial.outcome.arrayWritten, trial.outcome.countWritten)
        << label << ": only one out-variable was written";
    if (!trial.outcome.handedBack()) {
      EXPECT_TRUE(missing.empty()) << label;
      continue;
    }
    std::set<std::string> failed(full.outcome.paths.begin(),
                                 full.outcome.paths.end());
    failed.insert(missing.begin(), missing.end());
    EXPECT_EQ(std::set<std::string>(trial.outcome.paths.begin(),
                                    trial.outcome.paths.end()),
              failed)
        << label;
  }
}

// The walk's own blocks: the descent outgrows its first levels, the text
// of the current object outgrows its first buffer, and a file with two names
// has them compared. Whichever allocation fails, the call stops or goes on
// with nothing left allocated or open, and a stop hands nothing back.
TEST_F(NoMemoryTest, EveryAllocationOfTheWalkItselfLeavesNothingBehind) {
  auto build = [] {
    emulated::reset();
    std::string path = R"(C:\t)";
    ASSERT_TRUE(emulated::addDirectory(path));
    ASSERT_TRUE(emulated::addFile(R"(C:\t\f)"));
    for (int level = 0; level < 20; level++) {
      path += R"(\)" + std::string(level == 10 ? 250 : 1, char('a' + level));
      ASSERT_TRUE(emulated::addDirectory(path));
    }
    ASSERT_TRUE(emulated::addHardLink(path + R"(\g)", R"(C:\t\f)"));
  };
  build();
  unsigned long before = emulated::allocationCount();
  host::Call full = host::call(R"(C:\t)", 0);
  const unsigned long allocations = emulated::allocationCount() - before;
  ASSERT_EQ(full.result, SETPERM_OK);
  ASSERT_EQ(writtenTargets().size(), 1u + 1 + 20)
      << "f written once, by one name";
  ASSERT_GT(emulated::callCount(Op::NtQueryInformationFile), 0u);

  unsigned long stops = 0;
  for (unsigned long nth = 1; nth <= allocations; nth++) {
    std::string label = "allocation " + std::to_string(nth);
    build();
    emulated::failAllocation(nth);
    host::Call outcome = host::call(R"(C:\t)", 0);
    emulated::failAllocation(0);
    expectNothingLeft(label);
    if (outcome.result == SETPERM_NO_MEMORY) {
      stops++;
      expectHandedBack(outcome, false, label);
    } else {
      EXPECT_TRUE(outcome.result == SETPERM_OK ||
                  outcome.result == SETPERM_FAILED)
          << label << ": " << outcome.result;
    }
  }
  EXPECT_GT(stops, 0u);
}

TEST_F(NoMemoryTest, DescriptorBufferThreeLevelsDown) {
  buildDeepTree(false);
  const std::map<std::string, std::string> before = daclsOf(deepObjects());
  Trial full;
  std::vector<Trial> stops = deepObjectStops(false, &full);
  ASSERT_GE(stops.size(), 2u);

  // The first allocation for the deep object grows the call's descriptor
  // buffer: one read found the buffer too small, the read that would fill
  // the grown one was never made.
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
// Paths of any length. Nothing depends on MAX_PATH any more: a directory and
// its entries are opened, listed and rewritten whatever the length of their
// texts, and an object that fails is recorded with its whole text.

// Creates directories below path, as one chain, until the path has exactly
// length characters. Returns the path.
std::string makeDirectories(std::string path, size_t length, char letter) {
  while (path.size() < length) {
    size_t room = length - path.size();  // separator and name
    size_t name = room <= 201 ? room - 1 : std::min<size_t>(200, room - 3);
    path += "\\" + std::string(name, letter++);
    if (letter > 'z') letter = 'a';
    if (!emulated::addDirectory(path)) return "<cannot add " + path + ">";
  }
  return path;
}

struct LongPathCase {
  const char *name = "";
  bool hostPath = false;  // the host names the directory, not its parent
  size_t directory = 0;   // length of the directory's path
  size_t child = 0;       // length of its one file's path; 0 for none
  Op failOp = Op::Count;  // refused on the object failWhich names
  char failWhich = 0;     // 'D' the directory, 'C' the child
};

std::string longPathName(const ::testing::TestParamInfo<LongPathCase> &info) {
  return info.param.name;
}
void PrintTo(const LongPathCase &row, std::ostream *out) { *out << row.name; }

class PathLimitTest : public EmulatedTestWithParam<LongPathCase> {};

TEST_P(PathLimitTest, LongPathsAreProcessedAndRecordedWhole) {
  const LongPathCase &row = GetParam();
  // The parent of the directory, 200 characters long.
  std::string parent = makeDirectories("C:", 200, 'a');
  ASSERT_EQ(parent.size(), 200u) << row.name << ": " << parent;
  std::string directory = makeDirectories(parent, row.directory, 'D');
  ASSERT_EQ(directory.size(), row.directory) << row.name << ": " << directory;
  std::string child;
  if (row.child != 0) {
    std::string above = makeDirectories(directory, row.child - 2, 'c');
    child = above + "\\f";
    ASSERT_EQ(child.size(), row.child) << row.name;
    ASSERT_TRUE(emulated::addFile(child)) << row.name;
  }
  std::string failing = row.failWhich == 'D' ? directory : child;
  if (row.failWhich != 0) emulated::failOnPath(row.failOp, failing);

  host::Call outcome = host::call(row.hostPath ? directory : parent, 0);

  // Everything from the host's path down, in walk order, but what failed.
  Paths objects;
  for (std::string path = child.empty() ? directory : child;
       path.size() >= (row.hostPath ? directory : parent).size();
       path = path.substr(0, path.rfind('\\')))
    objects.insert(objects.begin(), path);
  Paths expected;
  for (const std::string &path : objects) {
    bool refused = row.failWhich != 0 && path == failing &&
                   row.failOp != Op::GetFileInformationByHandleEx;
    if (!refused) expected.push_back(path);
  }
  Paths failed;
  if (row.failWhich != 0) failed.push_back(failing);

  EXPECT_EQ(outcome.result, failed.empty() ? SETPERM_OK : SETPERM_FAILED)
      << row.name;
  EXPECT_EQ(outcome.paths, failed) << row.name;
  EXPECT_EQ(writtenTargets(), expected) << row.name;
  expectWritesRewritten(row.name);
  if (row.failWhich != 0 && row.failOp != Op::GetFileInformationByHandleEx) {
    EXPECT_EQ(daclOf(failing), kUntouched) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, PathLimitTest,
    ::testing::Values(
        // The lengths at which the fixed buffers of the walk by path gave
        // up: 257 characters for a directory listed, 259 for an entry.
        LongPathCase{
            .name = "Directory258IsListed", .directory = 258, .child = 260},
        LongPathCase{.name = "ChildDirectory260IsWalked",
                     .directory = 260,
                     .child = 262},
        LongPathCase{.name = "ChildFarBeyondIsProcessed",
                     .directory = 257,
                     .child = 257 + 1 + 255},
        LongPathCase{.name = "HostPath400IsListed",
                     .hostPath = true,
                     .directory = 400,
                     .child = 402},
        LongPathCase{.name = "HostPath300RecordedWholeWhenUnwritable",
                     .hostPath = true,
                     .directory = 300,
                     .child = 302,
                     .failOp = Op::SetKernelObjectSecurity,
                     .failWhich = 'D'},
        LongPathCase{.name = "Directory1000RecordedWholeWhenNotListable",
                     .directory = 1000,
                     .failOp = Op::GetFileInformationByHandleEx,
                     .failWhich = 'D'},
        LongPathCase{.name = "Child2000RecordedWholeWhenUnreadable",
                     .directory = 300,
                     .child = 2000,
                     .failOp = Op::GetKernelObjectSecurity,
                     .failWhich = 'C'},
        // Past the platform's own limit of about 32,767 characters.
        LongPathCase{.name = "Child40000RecordedWholeWhenUnopenable",
                     .directory = 1000,
                     .child = 40000,
                     .failOp = Op::NtOpenFile,
                     .failWhich = 'C'}),
    longPathName);

}  // namespace

namespace {

// A watcher that records each object it is told of and stops the walk at
// the object numbered stopAt (1-based; 0 never).
struct Watcher {
  std::vector<std::string> seen;
  size_t stopAt = 0;

  static bool visit(void *context, LPCWSTR path) {
    Watcher *watcher = static_cast<Watcher *>(context);
    watcher->seen.push_back(emulated::narrow(path));
    return watcher->seen.size() != watcher->stopAt;
  }
};

// The walk tells its watcher of every entry below the top, links and
// entries it will not enter included, before it does anything to it; a
// watcher that says stop ends the walk there with SETPERM_CANCELLED, the
// object not touched and the failures so far kept.
TEST_F(ApplyToTreeTest, WatcherIsToldOfEachEntryAndCanStopTheWalk) {
  ASSERT_TRUE(emulated::addDirectory(R"(C:\t)"));
  ASSERT_TRUE(tree::build(R"(C:\t)", {"a", "d/", "d/b", "e"}));
  ASSERT_TRUE(emulated::addLink(R"(C:\t\l)", R"(C:\t\d)", true));
  emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\a)");
  const Paths entries = {R"(C:\t\a)", R"(C:\t\d)", R"(C:\t\d\b)", R"(C:\t\e)",
                         R"(C:\t\l)"};
  RuleSet ruleSet;
  buildRuleSet(0, &ruleSet);
  HANDLE top = openTopObject(u"C:\\t", true, true);
  ASSERT_NE(top, INVALID_HANDLE_VALUE);

  struct Row {
    const char *name;
    size_t stopAt;
    int result;
    Paths written;  // after the top
    Paths failed;
  };
  const Row rows[] = {
      {"never stopped",
       0,
       SETPERM_FAILED,
       {R"(C:\t\d)", R"(C:\t\d\b)", R"(C:\t\e)"},
       {R"(C:\t\a)", R"(C:\t\l)"}},
      {"stopped at the first entry", 1, SETPERM_CANCELLED, {}, {}},
      {"stopped below a directory",
       3,
       SETPERM_CANCELLED,
       {R"(C:\t\d)"},
       {R"(C:\t\a)"}},
      {"stopped at the link",
       5,
       SETPERM_CANCELLED,
       {R"(C:\t\d)", R"(C:\t\d\b)", R"(C:\t\e)"},
       {R"(C:\t\a)"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = writtenTargets().size();
    Watcher watcher;
    watcher.stopAt = row.stopAt;
    WalkProgress progress = {Watcher::visit, &watcher};
    FailedPath *failedPaths = nullptr;
    DescriptorBuffer buffer = {nullptr, 0};
    EXPECT_EQ(applyToTree(top, true, u"C:\\t", ruleSet.entries, ruleSet.count,
                          &buffer, &failedPaths, &progress),
              row.result)
        << row.name;
    Paths expectedSeen(entries.begin(),
                       entries.begin() + (row.stopAt ? row.stopAt : 5));
    EXPECT_EQ(watcher.seen, expectedSeen) << row.name;
    Paths written = writtenTargets();
    written.erase(written.begin(), written.begin() + before);
    Paths expectedWritten = {R"(C:\t)"};
    expectedWritten.insert(expectedWritten.end(), row.written.begin(),
                           row.written.end());
    EXPECT_EQ(written, expectedWritten) << row.name;
    EXPECT_EQ(listPaths(failedPaths), row.failed) << row.name;
    EXPECT_EQ(emulated::openHandles(), 1u) << row.name << ": the top alone";
    freeFailedPaths(failedPaths);
    freeDescriptorBuffer(&buffer);
  }
  CloseHandle(top);
  freeRuleSet(&ruleSet);
}

}  // namespace
