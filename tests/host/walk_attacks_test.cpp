// What another process, or the tree itself, can do to a walk that goes by
// path, and what the walk by handle does instead: names swapped for links or
// other directories while the call runs, hard links to files elsewhere,
// names that the path syntax sends to a device or trims, the current
// directory moving, Wine's view of links, and running out of handles.
//
// Most rows would write outside the tree, or the wrong object, on a walk
// that reopened every object by its path. A link swapped in right before an
// entry is opened, or right after its parent was listed, is caught by such a
// walk's fresh look at the entry too; those rows pin the checks the walk by
// handle makes instead: the reparse attribute of the object opened, and, in
// Wine's view, where the open follows the link, its identity.
//
// The tree is C:\t; C:\o is the directory outside it that an attack aims
// at, and C:\spare holds what the attacker prepares beside the tree.

#include <algorithm>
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
#include "walk_support.h"

namespace {

using emulated::Op;
using walk::kRewritten;
using walk::kUntouched;
using walk::Paths;

const char kTop[] = R"(C:\t)";

// The DACL of the object a path names exactly: no name trimmed, so that
// "C:\t\f." is the entry "f." and not "f".
std::string exactDaclOf(const std::string &path) {
  return daclOf(R"(\\?\)" + path);
}

// Each row builds the tree below C:\t and the target C:\o, stages its attack
// and calls setPermissions on its path. Besides the writes and failed paths
// it names, no write may go by path or reach an object outside the places
// the tree's own objects are (C:\t, and where a row moves some of them), and
// every object of C:\o keeps its DACL.
// How the walk is shown links: as the platform shows them, as Wine does, or
// each in turn (a row in both views runs twice, the second time named with
// "Wine" appended; a row in Wine's view alone is named so too).
enum class View { kPlatform, kWine, kBoth };

struct AttackCase {
  std::string name;
  Paths lines = {};                                // below C:\t
  Paths outside = {"o/", "o/f", "o/s/", "o/s/g"};  // below C:\, never written
  std::function<void()> arm = {};  // the attack, staged before the call
  View view = View::kPlatform;     // how links are shown
  std::string path = kTop;         // what the host passes
  Paths trees = {kTop};            // where the tree's objects are written
  Paths written = {};              // every object written, in order
  Paths failed = {};               // handed back, in order
  Paths untouched = {};            // objects whose DACL stays as it was
  Paths rewritten = {};            // objects that must hold the new DACL
};

// The rows of a table as they run: a row in both views once in each.
std::vector<AttackCase> inTheirViews(const std::vector<AttackCase> &rows) {
  std::vector<AttackCase> runs;
  for (const AttackCase &row : rows) {
    if (row.view != View::kWine) {
      runs.push_back(row);
      runs.back().view = View::kPlatform;
    }
    if (row.view != View::kPlatform) {
      runs.push_back(row);
      runs.back().name += "Wine";
      runs.back().view = View::kWine;
    }
  }
  return runs;
}

std::string caseName(const ::testing::TestParamInfo<AttackCase> &info) {
  return info.param.name;
}
void PrintTo(const AttackCase &row, std::ostream *out) { *out << row.name; }

class WalkAttackTest : public EmulatedTestWithParam<AttackCase> {};

TEST_P(WalkAttackTest, StaysInTheTreeAndRecordsWhatWasSwapped) {
  const AttackCase &row = GetParam();
  ASSERT_TRUE(emulated::addDirectory(kTop)) << row.name;
  ASSERT_TRUE(emulated::addDirectory(R"(C:\spare)")) << row.name;
  ASSERT_TRUE(tree::build(kTop, row.lines)) << row.name;
  ASSERT_TRUE(tree::build("C:", row.outside)) << row.name;
  if (row.arm) row.arm();
  emulated::setWineLinkView(row.view == View::kWine);

  host::Call outcome = host::call(row.path, 0);

  int result = row.failed.empty() ? SETPERM_OK : SETPERM_FAILED;
  EXPECT_EQ(outcome.result, result) << row.name;
  walk::expectHandedBack(outcome, result == SETPERM_FAILED, row.name);
  EXPECT_EQ(outcome.paths, row.failed) << row.name;
  EXPECT_EQ(writtenTargets(), row.written) << row.name;
  for (const emulated::Write &write : emulated::writeLog()) {
    bool inside = false;
    for (const std::string &tree : row.trees)
      inside = inside || walk::within(write.target, tree);
    EXPECT_TRUE(inside) << row.name << ": " << write.target;
    // Where a row moves objects after they were written, their names now
    // lead elsewhere; such a row lists what must be rewritten. One deleted
    // since has no DACL left to read.
    if (row.trees.size() == 1 && emulated::exists(R"(\\?\)" + write.target)) {
      EXPECT_EQ(exactDaclOf(write.target), kRewritten)
          << row.name << ": " << write.target;
    }
  }
  for (const std::string &line : row.outside) {
    std::string path = tree::path("C:", line);
    if (emulated::exists(path)) {
      EXPECT_EQ(exactDaclOf(path), kUntouched) << row.name << ": " << path;
    }
  }
  for (const std::string &path : row.untouched)
    EXPECT_EQ(exactDaclOf(path), kUntouched) << row.name << ": " << path;
  for (const std::string &path : row.rewritten)
    EXPECT_EQ(exactDaclOf(path), kRewritten) << row.name << ": " << path;
}

// The actions of the swaps: d, or f, becomes a link to C:\o (or C:\o\f), by
// exchanging it with a link prepared in C:\spare (where d or f then is), or
// by moving it to C:\spare and creating the link under its name.
void exchangeDirectoryForLink() {
  ASSERT_TRUE(emulated::addLink(R"(C:\spare\d)", R"(C:\o)", true));
  ASSERT_TRUE(emulated::exchangeEntries(R"(C:\t\d)", R"(C:\spare\d)"));
}
void renameDirectoryAndLink() {
  ASSERT_TRUE(emulated::renameEntry(R"(C:\t\d)", R"(C:\spare\d)"));
  ASSERT_TRUE(emulated::addLink(R"(C:\t\d)", R"(C:\o)", true));
}
void exchangeFileForLink() {
  ASSERT_TRUE(emulated::addLink(R"(C:\spare\f)", R"(C:\o\f)", false));
  ASSERT_TRUE(emulated::exchangeEntries(R"(C:\t\f)", R"(C:\spare\f)"));
}

// A swap right before the walk opens d, or right after its parent was
// listed (the listing still shows the directory). Opened as itself, the link
// shows its reparse attribute; in Wine's view, where the open follows it,
// the object opened is not the one listed. Either way the name is recorded
// and nothing behind it is touched, nor the real d, now in C:\spare.
INSTANTIATE_TEST_SUITE_P(
    Swaps, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews(
        {AttackCase{.name = "ExchangedForALinkAtOpen",
                    .lines = {"d/", "d/x", "z"},
                    .arm =
                        [] {
                          emulated::beforeOpen(R"(C:\t\d)",
                                               exchangeDirectoryForLink);
                        },
                    .view = View::kBoth,
                    .written = {R"(C:\t)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\d)"},
                    .untouched = {R"(C:\spare\d)", R"(C:\spare\d\x)"}},
         AttackCase{.name = "RenamedAndLinkedAtOpen",
                    .lines = {"d/", "d/x", "z"},
                    .arm =
                        [] {
                          emulated::beforeOpen(R"(C:\t\d)",
                                               renameDirectoryAndLink);
                        },
                    .view = View::kBoth,
                    .written = {R"(C:\t)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\d)"},
                    .untouched = {R"(C:\spare\d)", R"(C:\spare\d\x)"}},
         AttackCase{
             .name = "ExchangedForALinkAfterListing",
             .lines = {"d/", "d/x", "z"},
             .arm =
                 [] { emulated::afterListing(kTop, exchangeDirectoryForLink); },
             .view = View::kBoth,
             .written = {R"(C:\t)", R"(C:\t\z)"},
             .failed = {R"(C:\t\d)"},
             .untouched = {R"(C:\spare\d)", R"(C:\spare\d\x)"}},
         AttackCase{
             .name = "FileExchangedForALinkAfterListing",
             .lines = {"f", "z"},
             .arm = [] { emulated::afterListing(kTop, exchangeFileForLink); },
             .view = View::kBoth,
             .written = {R"(C:\t)", R"(C:\t\z)"},
             .failed = {R"(C:\t\f)"},
             .untouched = {R"(C:\spare\f)"}},
         // The link leads to the very directory listed: the object behind it
         // is the one expected, but the name is a link now all the same.
         AttackCase{.name = "SwappedForALinkToItselfAfterListing",
                    .lines = {"d/", "d/x", "z"},
                    .arm =
                        [] {
                          emulated::afterListing(kTop, [] {
                            ASSERT_TRUE(emulated::renameEntry(R"(C:\t\d)",
                                                              R"(C:\spare\d)"));
                            ASSERT_TRUE(emulated::addLink(
                                R"(C:\t\d)", R"(C:\spare\d)", true));
                          });
                        },
                    .written = {R"(C:\t)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\d)"},
                    .untouched = {R"(C:\spare\d)", R"(C:\spare\d\x)"}},
         // No link at all: a directory from elsewhere moved in under d's name.
         // It is not the object listed.
         AttackCase{.name = "DirectoryFromOutsideMovedInAfterListing",
                    .lines = {"d/", "d/x", "z"},
                    .arm =
                        [] {
                          emulated::afterListing(kTop, [] {
                            ASSERT_TRUE(emulated::renameEntry(R"(C:\t\d)",
                                                              R"(C:\spare\d)"));
                            ASSERT_TRUE(emulated::renameEntry(R"(C:\o\s)",
                                                              R"(C:\t\d)"));
                          });
                        },
                    .written = {R"(C:\t)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\d)"},
                    .untouched = {R"(C:\t\d)", R"(C:\t\d\g)", R"(C:\spare\d)",
                                  R"(C:\spare\d\x)"}},
         AttackCase{.name = "DirectoryFromOutsideMovedInAtOpen",
                    .lines = {"d/", "d/x", "z"},
                    .arm =
                        [] {
                          emulated::beforeOpen(R"(C:\t\d)", [] {
                            ASSERT_TRUE(emulated::renameEntry(R"(C:\t\d)",
                                                              R"(C:\spare\d)"));
                            ASSERT_TRUE(emulated::renameEntry(R"(C:\o\s)",
                                                              R"(C:\t\d)"));
                          });
                        },
                    .written = {R"(C:\t)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\d)"},
                    .untouched = {R"(C:\t\d)", R"(C:\t\d\g)", R"(C:\spare\d)",
                                  R"(C:\spare\d\x)"}},
         // Once d is open, its path may lead anywhere: its entries are
         // opened through its handle, so the real x and y are written where
         // they now are, and C:\o\x and C:\o\y are not.
         AttackCase{.name = "SwappedOnceItsOwnListingBegan",
                    .lines = {"d/", "d/x", "d/y", "z"},
                    .outside = {"o/", "o/x", "o/y"},
                    .arm =
                        [] {
                          emulated::afterListing(R"(C:\t\d)",
                                                 renameDirectoryAndLink);
                        },
                    .trees = {kTop, R"(C:\spare\d)"},
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\spare\d\x)",
                                R"(C:\spare\d\y)", R"(C:\t\z)"},
                    .rewritten = {R"(C:\spare\d)", R"(C:\spare\d\x)",
                                  R"(C:\spare\d\y)"}},
         // In Wine's view a file must also report the name the walk reached
         // it by: x and y now name themselves below C:\spare, which a link
         // to them would do too, and they are recorded instead.
         AttackCase{.name = "SwappedOnceItsOwnListingBegan",
                    .lines = {"d/", "d/x", "d/y", "z"},
                    .outside = {"o/", "o/x", "o/y"},
                    .arm =
                        [] {
                          emulated::afterListing(R"(C:\t\d)",
                                                 renameDirectoryAndLink);
                        },
                    .view = View::kWine,
                    .trees = {kTop, R"(C:\spare\d)"},
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\d\x)", R"(C:\t\d\y)"},
                    .untouched = {R"(C:\spare\d\x)", R"(C:\spare\d\y)"},
                    .rewritten = {R"(C:\spare\d)"}},
         // The same when d is swapped as its first entry is opened.
         AttackCase{.name = "AncestorSwappedWhileItsEntriesAreOpened",
                    .lines = {"d/", "d/x", "d/y", "z"},
                    .outside = {"o/", "o/x", "o/y"},
                    .arm =
                        [] {
                          emulated::beforeOpen(R"(C:\t\d\x)",
                                               renameDirectoryAndLink);
                        },
                    .trees = {kTop, R"(C:\spare\d)"},
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\spare\d\x)",
                                R"(C:\spare\d\y)", R"(C:\t\z)"},
                    .rewritten = {R"(C:\spare\d)", R"(C:\spare\d\x)",
                                  R"(C:\spare\d\y)"}},
         // Wine shows a link to a directory with the reparse attribute in the
         // listing, even though it follows the link on open.
         AttackCase{.name = "DirectoryLinkPresentBeforeTheCall",
                    .lines = {"a"},
                    .arm =
                        [] {
                          ASSERT_TRUE(
                              emulated::addLink(R"(C:\t\l)", R"(C:\o)", true));
                        },
                    .view = View::kWine,
                    .written = {R"(C:\t)", R"(C:\t\a)"},
                    .failed = {R"(C:\t\l)"}}})),
    caseName);

// A DACL belongs to the file, not to one of its names: a file is rewritten
// only when every name it has lies in the tree, and then once, at the first
// name the walk meets. One that cannot be rewritten is reported there, once,
// and passed over at its other names.
INSTANTIATE_TEST_SUITE_P(
    HardLinks, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews(
        {AttackCase{.name = "SecondNameOutside",
                    .lines = {"f", "d/", "z"},
                    .arm =
                        [] {
                          ASSERT_TRUE(
                              emulated::addHardLink(R"(C:\o\f2)", R"(C:\t\f)"));
                        },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\f)"},
                    .untouched = {R"(C:\t\f)"}},
         // C:\t2 begins with the text of C:\t but is no part of it.
         AttackCase{.name = "SecondNameInASiblingSharingThePrefix",
                    .lines = {"f", "d/", "z"},
                    .arm =
                        [] {
                          ASSERT_TRUE(emulated::addDirectory(R"(C:\t2)"));
                          ASSERT_TRUE(
                              emulated::addHardLink(R"(C:\t2\f)", R"(C:\t\f)"));
                        },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\f)"},
                    .untouched = {R"(C:\t\f)"}},
         AttackCase{.name = "SecondNameAboveTheTop",
                    .lines = {"f", "d/", "z"},
                    .arm =
                        [] {
                          ASSERT_TRUE(
                              emulated::addHardLink(R"(C:\f2)", R"(C:\t\f)"));
                        },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\f)"},
                    .untouched = {R"(C:\t\f)"}},
         AttackCase{
             .name = "BothNamesInside",
             .lines = {"f", "d/", "z"},
             .arm =
                 [] {
                   ASSERT_TRUE(
                       emulated::addHardLink(R"(C:\t\d\g)", R"(C:\t\f)"));
                 },
             // Once, at the first name met: a second rewrite would
             // start from the first one's DACL.
             .written = {R"(C:\t)", R"(C:\t\f)", R"(C:\t\d)", R"(C:\t\z)"},
             .rewritten = {R"(C:\t\d\g)"}},
         // The top's text has another case than the names on the volume.
         AttackCase{
             .name = "BothNamesInsideTopInOtherCase",
             .lines = {"f", "d/", "z"},
             .arm =
                 [] {
                   ASSERT_TRUE(
                       emulated::addHardLink(R"(C:\t\d\g)", R"(C:\t\f)"));
                 },
             .path = R"(C:\T)",
             .written = {R"(C:\t)", R"(C:\t\f)", R"(C:\t\d)", R"(C:\t\z)"}},
         AttackCase{.name = "TopIsTheRootOfTheDrive",
                    .lines = {"f", "d/", "z"},
                    .outside = {},
                    .arm =
                        [] {
                          ASSERT_TRUE(emulated::addHardLink(R"(C:\spare\f2)",
                                                            R"(C:\t\f)"));
                        },
                    .path = R"(C:\)",
                    .trees = {R"(C:\)"},
                    .written = {R"(C:\)", R"(C:\t)", R"(C:\t\f)", R"(C:\t\d)",
                                R"(C:\t\z)", R"(C:\spare)"}},
         // Names that cannot be compared count as names elsewhere: reported
         // at the first name met, once. The query that fails is the sixth,
         // the names of f: two tell what the top is, three what f is.
         AttackCase{.name = "NamesCannotBeListed",
                    .lines = {"f", "d/", "z"},
                    .arm =
                        [] {
                          ASSERT_TRUE(emulated::addHardLink(R"(C:\t\d\g)",
                                                            R"(C:\t\f)"));
                          emulated::failCall(Op::NtQueryInformationFile, 6);
                        },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\f)"},
                    .untouched = {R"(C:\t\f)"}},
         // Every query of the file fails, its identity too: f is reported
         // for that, and so is d\g, where the file is met again unknown.
         AttackCase{.name = "FileCannotBeQueriedAtAnyName",
                    .lines = {"f", "d/", "z"},
                    .arm =
                        [] {
                          ASSERT_TRUE(emulated::addHardLink(R"(C:\t\d\g)",
                                                            R"(C:\t\f)"));
                          emulated::failOnPath(Op::NtQueryInformationFile,
                                               R"(C:\t\f)");
                        },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\f)", R"(C:\t\d\g)"},
                    .untouched = {R"(C:\t\f)"}},
         AttackCase{.name = "DirectoryOfANameCannotBeOpened",
                    .lines = {"f", "d/", "z"},
                    .arm =
                        [] {
                          ASSERT_TRUE(emulated::addHardLink(R"(C:\t\d\g)",
                                                            R"(C:\t\f)"));
                          emulated::failOnPath(Op::OpenFileById, R"(C:\t\d)");
                        },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\f)"},
                    .untouched = {R"(C:\t\f)"}},
         AttackCase{.name = "PathOfTheTopUnknown",
                    .lines = {"f", "d/", "z"},
                    .arm =
                        [] {
                          ASSERT_TRUE(emulated::addHardLink(R"(C:\t\d\g)",
                                                            R"(C:\t\f)"));
                          emulated::failOnPath(Op::GetFinalPathNameByHandleW,
                                               kTop);
                        },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\f)"},
                    .untouched = {R"(C:\t\f)"}}})),
    caseName);

void addLiteralFile(const std::string &path) {
  ASSERT_TRUE(emulated::addFile(R"(\\?\)" + path)) << path;
}
void addLiteralDirectory(const std::string &path) {
  ASSERT_TRUE(emulated::addDirectory(R"(\\?\)" + path)) << path;
}

// Names the path syntax would send to a device, or trim to another name,
// are the tree's own entries: each is opened by the name listed and written
// once, as itself, and recorded by that very name when it fails.
INSTANTIATE_TEST_SUITE_P(
    Names, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews(
        {AttackCase{.name = "DeviceNames",
                    .arm =
                        [] {
                          for (const char *name :
                               {"NUL", "CON", "aux.txt", "COM1", "nul.x"})
                            addLiteralFile(std::string(R"(C:\t\)") + name);
                          addLiteralDirectory(R"(C:\t\PRN)");
                          addLiteralFile(R"(C:\t\PRN\lpt1.log)");
                          emulated::failOnPath(Op::GetKernelObjectSecurity,
                                               R"(\\?\C:\t\COM1)");
                        },
                    .written = {R"(C:\t)", R"(C:\t\NUL)", R"(C:\t\CON)",
                                R"(C:\t\aux.txt)", R"(C:\t\nul.x)",
                                R"(C:\t\PRN)", R"(C:\t\PRN\lpt1.log)"},
                    .failed = {R"(C:\t\COM1)"},
                    .untouched = {R"(C:\t\COM1)"}},
         AttackCase{.name = "TrailingDotsAndSpaces",
                    .lines = {"f", "e"},
                    .arm =
                        [] {
                          addLiteralFile(R"(C:\t\f.)");
                          addLiteralFile(R"(C:\t\e )");
                          addLiteralFile(R"(C:\t\g.)");
                          addLiteralDirectory(R"(C:\t\...)");
                          addLiteralFile(R"(C:\t\...\x)");
                          addLiteralDirectory(R"(C:\t\... )");
                          emulated::failOnPath(Op::SetKernelObjectSecurity,
                                               R"(\\?\C:\t\g.)");
                        },
                    .written = {R"(C:\t)", R"(C:\t\f)", R"(C:\t\e)",
                                R"(C:\t\f.)", R"(C:\t\e )", R"(C:\t\...)",
                                R"(C:\t\...\x)", R"(C:\t\... )"},
                    .failed = {R"(C:\t\g.)"},
                    .untouched = {R"(C:\t\g.)"}},
         // Through a literal top the recorded text names the entry exactly.
         AttackCase{
             .name = "TrailingDotsBelowALiteralTop",
             .lines = {"f"},
             .arm =
                 [] {
                   addLiteralFile(R"(C:\t\f.)");
                   addLiteralDirectory(R"(C:\t\...)");
                   addLiteralFile(R"(C:\t\...\x.)");
                   emulated::failOnPath(Op::SetKernelObjectSecurity,
                                        R"(\\?\C:\t\...\x.)");
                 },
             .path = R"(\\?\C:\t)",
             .written = {R"(C:\t)", R"(C:\t\f)", R"(C:\t\f.)", R"(C:\t\...)"},
             .failed = {R"(\\?\C:\t\...\x.)"},
             .untouched = {R"(C:\t\...\x.)"}}})),
    caseName);

void linkFile(const std::string &path, const std::string &target) {
  ASSERT_TRUE(emulated::addLink(path, target, false)) << path;
}

// Links to files below the top. The platform shows each as a link, and it
// is recorded from its listing or its handle. Wine shows it as the file it
// leads to, opens that file even when asked for the link itself, and
// reports the target's identity; what gives the link away there is the name
// the opened file reports, which is not the name the walk reached it by.
// Either way the link is recorded and its target left alone: outside the
// tree, or rewritten once under its own name when it lies inside.
INSTANTIATE_TEST_SUITE_P(
    FileLinks, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews({
        AttackCase{.name = "LinkToAFileOutside",
                   .lines = {"a"},
                   .arm = [] { linkFile(R"(C:\t\l)", R"(C:\o\f)"); },
                   .view = View::kBoth,
                   .written = {R"(C:\t)", R"(C:\t\a)"},
                   .failed = {R"(C:\t\l)"}},
        AttackCase{.name = "RelativeLinkToAFileOutside",
                   .lines = {"s/"},
                   .arm = [] { linkFile(R"(C:\t\s\l)", R"(..\..\o\s\g)"); },
                   .view = View::kBoth,
                   .written = {R"(C:\t)", R"(C:\t\s)"},
                   .failed = {R"(C:\t\s\l)"}},
        // The first link leads to the second, inside the tree, and that one
        // out of it.
        AttackCase{.name = "ChainOfTwoLinks",
                   .lines = {"a"},
                   .arm =
                       [] {
                         linkFile(R"(C:\t\l1)", R"(C:\t\l2)");
                         linkFile(R"(C:\t\l2)", R"(C:\o\f)");
                       },
                   .view = View::kBoth,
                   .written = {R"(C:\t)", R"(C:\t\a)"},
                   .failed = {R"(C:\t\l1)", R"(C:\t\l2)"}},
        AttackCase{
            .name = "LinkToAFileInTheTree",
            .lines = {"a", "s/", "s/f"},
            .arm = [] { linkFile(R"(C:\t\l)", R"(C:\t\s\f)"); },
            .view = View::kBoth,
            .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\s)", R"(C:\t\s\f)"},
            .failed = {R"(C:\t\l)"}},
        // The link's target moves out of the tree once the listing showed
        // it (in Wine's view, with the target's identity), and the link is
        // made again to lead there: the object opened is the one listed.
        AttackCase{.name = "LinkTargetRenamedDuringTheCall",
                   .lines = {"a"},
                   .arm =
                       [] {
                         linkFile(R"(C:\t\l)", R"(C:\t\s\f)");
                         ASSERT_TRUE(emulated::addDirectory(R"(C:\t\s)"));
                         ASSERT_TRUE(emulated::addFile(R"(C:\t\s\f)"));
                         emulated::afterListing(kTop, [] {
                           ASSERT_TRUE(emulated::renameEntry(R"(C:\t\s\f)",
                                                             R"(C:\spare\f)"));
                           ASSERT_TRUE(emulated::removeEntry(R"(C:\t\l)"));
                           linkFile(R"(C:\t\l)", R"(C:\spare\f)");
                         });
                       },
                   .view = View::kBoth,
                   .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\s)"},
                   .failed = {R"(C:\t\l)"},
                   .untouched = {R"(C:\spare\f)"}},
        // A plain file moved out between the listing and its open, and a
        // link to it put under its name: in Wine's view the same object,
        // with the same identity, and only its name tells.
        AttackCase{.name = "FileMovedOutAndLinkedBack",
                   .lines = {"a", "f", "z"},
                   .arm =
                       [] {
                         emulated::beforeOpen(R"(C:\t\f)", [] {
                           ASSERT_TRUE(emulated::renameEntry(R"(C:\t\f)",
                                                             R"(C:\spare\f)"));
                           linkFile(R"(C:\t\f)", R"(C:\spare\f)");
                         });
                       },
                   .view = View::kBoth,
                   .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\z)"},
                   .failed = {R"(C:\t\f)"},
                   .untouched = {R"(C:\spare\f)"}},
        // Names Wine reports without their trailing dots and spaces, and a
        // name no code page spells, are the files' own.
        AttackCase{
            .name = "NamesWineMaps",
            .lines = {"f", "\xEF\xBF\xBD\xEF\xBF\xBD.txt", "d/"},
            .arm =
                [] {
                  addLiteralFile(R"(C:\t\f.)");
                  addLiteralFile(R"(C:\t\e. )");
                  addLiteralDirectory(R"(C:\t\d\g. )");
                  addLiteralFile(R"(C:\t\d\g. \h..)");
                  addLiteralDirectory(R"(C:\t\...)");
                  addLiteralFile(R"(C:\t\...\x)");
                },
            .view = View::kBoth,
            .written = {R"(C:\t)", R"(C:\t\f)",
                        "C:\\t\\\xEF\xBF\xBD\xEF\xBF\xBD.txt", R"(C:\t\d)",
                        R"(C:\t\d\g. )", R"(C:\t\d\g. \h..)", R"(C:\t\f.)",
                        R"(C:\t\e. )", R"(C:\t\...)", R"(C:\t\...\x)"}},
    })),
    caseName);

// The top as the host may spell it: the name a file reports is compared
// with the name the top's own handle reports, whatever text led to it. Each
// row spells C:\t as path, below which the link s\l is recorded as
// failed.
AttackCase topSpelled(const std::string &name, const std::string &path,
                      const std::string &failed) {
  return AttackCase{
      .name = name,
      .lines = {"a", "s/", "s/b"},
      .arm = [] { linkFile(R"(C:\t\s\l)", R"(C:\o\f)"); },
      .view = View::kWine,
      .path = path,
      .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\s)", R"(C:\t\s\b)"},
      .failed = {failed}};
}

// "C:" is the current directory of drive C; its entries follow it with no
// separator.
AttackCase bareDriveTop() {
  AttackCase row = topSpelled("BareDriveTop", "C:", R"(C:s\l)");
  row.arm = [] {
    linkFile(R"(C:\t\s\l)", R"(C:\o\f)");
    emulated::setCurrentDirectory(kTop);
  };
  return row;
}

INSTANTIATE_TEST_SUITE_P(
    FileLinkTops, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews({
        topSpelled("TopWithATrailingSeparator", R"(C:\t\)", R"(C:\t\\s\l)"),
        topSpelled("LiteralTop", R"(\\?\C:\t)", R"(\\?\C:\t\s\l)"),
        topSpelled("TopInOtherCase", R"(c:\T)", R"(c:\T\s\l)"),
        bareDriveTop(),
    })),
    caseName);

// What another process does to the names of a walk in Wine's view, where a
// file's name is made from a path when it is opened. A directory moved once
// its handle was opened, and another put at its old path (a decoy holding
// plain files and links of the same names), would hand a file opened
// through the moved directory's handle a name made from the old path, which
// now leads into the decoy: a link there would open the victim C:\o\f while
// naming a plain file of the decoy. Each file is opened by its full name
// instead: what it opens is then the decoy's, whose identity is not the one
// listed, or whose name, through a link, lies outside.
void buildDecoy(const std::string &path, bool linkToVictim) {
  ASSERT_TRUE(emulated::addDirectory(path));
  ASSERT_TRUE(emulated::addFile(path + R"(\a)"));
  ASSERT_TRUE(emulated::addFile(path + R"(\b)"));
  if (linkToVictim) {
    linkFile(path + R"(\zz)", R"(C:\o\f)");
  } else {
    ASSERT_TRUE(emulated::addFile(path + R"(\zz)"));
  }
}
void exchangeWithDecoy(const std::string &path) {
  ASSERT_TRUE(emulated::exchangeEntries(path, R"(C:\spare\decoy)"));
}
// The top C:\t\q\r, below a directory C:\t of its own; the sibling named
// with a dot holds the file that the tree's link f leads to.
AttackCase dottedSibling(const char *name, const std::string &sibling,
                         const std::string &target) {
  return AttackCase{
      .name = name,
      .lines = {"q/", "q/r/", "q/r/g", "q/r/s/", "q/r/s/h"},
      .arm =
          [sibling, target] {
            addLiteralDirectory(sibling);
            for (size_t at = sibling.size() + 1; at < target.size(); at++) {
              if (target[at] == '\\') addLiteralDirectory(target.substr(0, at));
            }
            addLiteralFile(target);
            linkFile(R"(C:\t\q\r\f)", R"(\\?\)" + target);
          },
      .view = View::kWine,
      .path = R"(C:\t\q\r)",
      .trees = {R"(C:\t\q\r)"},
      .written = {R"(C:\t\q\r)", R"(C:\t\q\r\s)"},
      .failed = {R"(C:\t\q\r\g)", R"(C:\t\q\r\s\h)", R"(C:\t\q\r\f)"},
      .untouched = {target}};
}

INSTANTIATE_TEST_SUITE_P(
    WineNames, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews(
        {// d is moved once the walk has listed it, into a directory of the
         // tree the walk has passed, and a decoy put in its place.
         AttackCase{.name = "DirectoryMovedForADecoy",
                    .lines = {"a/", "d/", "d/a", "d/b"},
                    .arm =
                        [] {
                          linkFile(R"(C:\t\d\zz)", R"(C:\o\f)");
                          buildDecoy(R"(C:\spare\decoy)", false);
                          emulated::afterListing(R"(C:\t\d)", [] {
                            ASSERT_TRUE(emulated::renameEntry(R"(C:\t\d)",
                                                              R"(C:\t\a\d)"));
                            ASSERT_TRUE(emulated::renameEntry(
                                R"(C:\spare\decoy)", R"(C:\t\d)"));
                          });
                        },
                    .view = View::kWine,
                    .trees = {kTop, R"(C:\spare)"},
                    .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\d)"},
                    .failed = {R"(C:\t\d\a)", R"(C:\t\d\b)", R"(C:\t\d\zz)"},
                    .untouched = {R"(C:\t\d\a)", R"(C:\t\a\d\a)"}},
         // The decoy's zz is itself a link to the victim: the object is the
         // one listed, and its name tells.
         AttackCase{.name = "DirectoryMovedForADecoyWithTheLink",
                    .lines = {"d/", "d/a", "d/b"},
                    .arm =
                        [] {
                          linkFile(R"(C:\t\d\zz)", R"(C:\o\f)");
                          buildDecoy(R"(C:\spare\decoy)", true);
                          emulated::afterListing(R"(C:\t\d)", [] {
                            ASSERT_TRUE(emulated::renameEntry(R"(C:\t\d)",
                                                              R"(C:\spare\d)"));
                            ASSERT_TRUE(emulated::renameEntry(
                                R"(C:\spare\decoy)", R"(C:\t\d)"));
                          });
                        },
                    .view = View::kWine,
                    .trees = {kTop, R"(C:\spare)"},
                    .written = {R"(C:\t)", R"(C:\t\d)"},
                    .failed = {R"(C:\t\d\a)", R"(C:\t\d\b)", R"(C:\t\d\zz)"}},
         // A mover that keeps exchanging d with the decoy: in place for the
         // listing, out for a, in again for zz. What is opened at d's name
         // while d is back is d's own, and rewritten.
         AttackCase{
             .name = "DirectoryFlippedWithADecoy",
             .lines = {"d/", "d/a", "d/b"},
             .arm =
                 [] {
                   linkFile(R"(C:\t\d\zz)", R"(C:\o\f)");
                   buildDecoy(R"(C:\spare\decoy)", false);
                   emulated::afterListing(
                       R"(C:\t\d)", [] { exchangeWithDecoy(R"(C:\t\d)"); });
                   emulated::beforeOpen(R"(\\?\C:\t\d\a)",
                                        [] { exchangeWithDecoy(R"(C:\t\d)"); });
                   emulated::beforeOpen(R"(\\?\C:\t\d\zz)",
                                        [] { exchangeWithDecoy(R"(C:\t\d)"); });
                 },
             .view = View::kWine,
             .trees = {kTop, R"(C:\spare)"},
             .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)", R"(C:\t\d\b)"},
             .failed = {R"(C:\t\d\zz)"}},
         // Wine opens a file and makes its name by two resolutions of the
         // same path: d exchanged with the decoy right between them hands
         // the victim over under the name of the decoy's plain zz. The file
         // is opened once more by that name, which now leads to the decoy's.
         AttackCase{.name = "DirectoryExchangedBetweenOpenAndName",
                    .lines = {"d/", "d/a"},
                    .arm =
                        [] {
                          linkFile(R"(C:\t\d\zz)", R"(C:\o\f)");
                          buildDecoy(R"(C:\spare\decoy)", false);
                          emulated::beforeWineName(R"(\\?\C:\t\d\zz)", [] {
                            exchangeWithDecoy(R"(C:\t\d)");
                          });
                        },
                    .view = View::kWine,
                    .trees = {kTop, R"(C:\spare)"},
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\a)"},
                    .failed = {R"(C:\t\d\zz)"}},
         // The top itself moved and a decoy put in its place, once its
         // listing began: the top's name no longer leads to the top, and no
         // file can be told apart by its name. The top's zz leads to the
         // decoy's, which the listing showed, and which would otherwise name
         // itself as the tree's.
         AttackCase{
             .name = "TopMovedForADecoy",
             .lines = {"a", "b"},
             .arm =
                 [] {
                   linkFile(R"(C:\t\zz)", R"(C:\spare\decoy\zz)");
                   buildDecoy(R"(C:\spare\decoy)", false);
                   emulated::afterListing(kTop, [] {
                     ASSERT_TRUE(emulated::renameEntry(kTop, R"(C:\spare\t)"));
                     ASSERT_TRUE(
                         emulated::renameEntry(R"(C:\spare\decoy)", kTop));
                   });
                 },
             .view = View::kWine,
             .trees = {kTop, R"(C:\spare)"},
             .written = {R"(C:\t)"},
             .failed = {R"(C:\t\a)", R"(C:\t\b)", R"(C:\t\zz)"},
             .untouched = {R"(C:\t\a)", R"(C:\t\zz)", R"(C:\spare\t\a)"}},
         // The same once the first file is done: the files after it open
         // the decoy's.
         AttackCase{.name = "TopMovedForADecoyAfterAFile",
                    .lines = {"a", "b"},
                    .arm =
                        [] {
                          linkFile(R"(C:\t\zz)", R"(C:\o\f)");
                          buildDecoy(R"(C:\spare\decoy)", false);
                          emulated::beforeOpen(R"(\\?\C:\t\b)", [] {
                            ASSERT_TRUE(
                                emulated::renameEntry(kTop, R"(C:\spare\t)"));
                            ASSERT_TRUE(emulated::renameEntry(
                                R"(C:\spare\decoy)", kTop));
                          });
                        },
                    .view = View::kWine,
                    .trees = {kTop, R"(C:\spare)"},
                    .written = {R"(C:\t)", R"(C:\t\a)"},
                    .failed = {R"(C:\t\b)", R"(C:\t\zz)"}},
         // Siblings of the top, of its parent and of its grandparent, named
         // with a dot added, of which Wine reports the same names as of the
         // tree's: every file below the top is recorded.
         dottedSibling("DottedSiblingOfTheTop", R"(C:\t\q\r.)",
                       R"(C:\t\q\r.\f)"),
         dottedSibling("DottedSiblingOfTheParent", R"(C:\t\q.)",
                       R"(C:\t\q.\r\f)"),
         dottedSibling("DottedSiblingOfTheGrandparent", R"(C:\t.)",
                       R"(C:\t.\q\r\f)"),
         // Other names beside the top's: a sibling in other case reports
         // another name, which tells; a file named as the top's sibling.
         AttackCase{.name = "SiblingInOtherCase",
                    .lines = {"q/", "q/r/", "q/r/g"},
                    .arm =
                        [] {
                          addLiteralDirectory(R"(C:\t\q\R.)");
                          addLiteralFile(R"(C:\t\q\R.\f)");
                          linkFile(R"(C:\t\q\r\f)", R"(\\?\C:\t\q\R.\f)");
                        },
                    .view = View::kWine,
                    .path = R"(C:\t\q\r)",
                    .trees = {R"(C:\t\q\r)"},
                    .written = {R"(C:\t\q\r)", R"(C:\t\q\r\g)"},
                    .failed = {R"(C:\t\q\r\f)"},
                    .untouched = {R"(C:\t\q\R.\f)"}},
         // A directory above the top that cannot be listed to its end may
         // hold such a sibling after the entries it did hand out, the top's
         // own among them.
         AttackCase{.name = "UnlistableDirectoryAboveTheTop",
                    .lines = {"q/", "q/r/", "q/r/g"},
                    .arm =
                        [] {
                          ASSERT_TRUE(
                              emulated::failEnumerationAfter(R"(C:\t\q)", 3));
                        },
                    .view = View::kWine,
                    .path = R"(C:\t\q\r)",
                    .trees = {R"(C:\t\q\r)"},
                    .written = {R"(C:\t\q\r)"},
                    .failed = {R"(C:\t\q\r\g)"}},
         // A link to a neighbour of the top whose name begins as the top's
         // does: the separator after the top's name tells.
         AttackCase{.name = "LinkToANeighbourOfTheTop",
                    .lines = {"a"},
                    .outside = {"txf", "o/", "o/f"},
                    .arm = [] { linkFile(R"(C:\t\f)", R"(C:\txf)"); },
                    .view = View::kWine,
                    .written = {R"(C:\t)", R"(C:\t\a)"},
                    .failed = {R"(C:\t\f)"}},
         // A link whose name begins with its target's name, listed first;
         // a link named as a directory with a dot added, to a file in it.
         // The link is what is recorded; its target is rewritten once.
         AttackCase{.name = "LinkNamedAsItsTargetAndMore",
                    .arm =
                        [] {
                          linkFile(R"(C:\t\ab)", R"(C:\t\a)");
                          ASSERT_TRUE(emulated::addFile(R"(C:\t\a)"));
                        },
                    .view = View::kWine,
                    .written = {R"(C:\t)", R"(C:\t\a)"},
                    .failed = {R"(C:\t\ab)"}},
         AttackCase{.name = "LinkNamedAsADirectoryWithADot",
                    .arm =
                        [] {
                          linkFile(R"(\\?\C:\t\d.)", R"(C:\t\d\f)");
                          ASSERT_TRUE(emulated::addDirectory(R"(C:\t\d)"));
                          ASSERT_TRUE(emulated::addFile(R"(C:\t\d\f)"));
                        },
                    .view = View::kWine,
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\d\f)"},
                    .failed = {R"(C:\t\d.)"}},
         // Wine lists no link whose target is missing: nothing to rewrite
         // or record, and nothing outside reached.
         AttackCase{.name = "DanglingLinkIsNotListed",
                    .lines = {"a"},
                    .arm = [] { linkFile(R"(C:\t\gone)", R"(C:\o\missing)"); },
                    .view = View::kWine,
                    .written = {R"(C:\t)", R"(C:\t\a)"}}})),
    caseName);

// A top whose native name is longer than the first room for it: its name is
// read again, and the file below it is rewritten.
TEST(WalkLongTopTest, FileBelowATopOfMoreThan256CharactersWine) {
  emulated::reset();
  std::string top = kTop;
  ASSERT_TRUE(emulated::addDirectory(top));
  for (char name : {'w', 'x', 'y', 'z'}) {
    top += "\\" + std::string(75, name);
    ASSERT_TRUE(emulated::addDirectory(R"(\\?\)" + top));
  }
  ASSERT_GT(top.size(), 300u);
  ASSERT_TRUE(emulated::addFile(R"(\\?\)" + top + R"(\f)"));
  emulated::setWineLinkView(true);

  host::Call outcome = host::call(top, 0);

  EXPECT_EQ(outcome.result, SETPERM_OK);
  EXPECT_TRUE(outcome.paths.empty());
  EXPECT_EQ(writtenTargets(), Paths({top, top + R"(\f)"}));
  emulated::reset();
}

class WalkRootTest : public EmulatedTest {};

// The root's handle reports "\", and the names below it follow it with no
// second separator.
TEST_F(WalkRootTest, FileLinksBelowTheRootWine) {
  ASSERT_TRUE(tree::build("C:", {"a", "d/", "d/f"}));
  linkFile(R"(C:\l)", R"(C:\d\f)");
  emulated::setWineLinkView(true);

  host::Call outcome = host::call(R"(C:\)", 0);

  EXPECT_EQ(outcome.result, SETPERM_FAILED);
  EXPECT_EQ(outcome.paths, Paths({R"(C:\\l)"}));
  EXPECT_EQ(writtenTargets(),
            Paths({R"(C:\)", R"(C:\a)", R"(C:\d)", R"(C:\d\f)"}));
}

// In Wine's view a link named as its sibling with trailing dots or spaces
// added (or the sibling so named and the link plain) reports the same name
// as its target, which lies in the tree. The file is rewritten once, by
// whichever name the walk meets first, and the other name is recorded: a
// second rewrite would start from the DACL the first one wrote, and hand
// Authenticated Users, whom the old DACL denied everything, their grant.
TEST_F(WalkRootTest, FileMetTwiceThroughATrimmedNameIsRewrittenOnceWine) {
  struct Row {
    const char *name;
    const char *file;  // the file itself
    const char *link;  // a link to it in the same directory
  };
  const Row rows[] = {
      {"link with a dot", R"(C:\t\f)", R"(\\?\C:\t\f.)"},
      {"link with a space", R"(C:\t\f)", R"(\\?\C:\t\f )"},
      {"file with a dot, plain link", R"(\\?\C:\t\f.)", R"(C:\t\f)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory(kTop));
    ASSERT_TRUE(emulated::addFile(row.file));
    ASSERT_TRUE(emulated::setSecurity(
        row.file, sddl::security("O:BAG:SYD:(D;;0x1F01FF;;;AU)"
                                 "(A;;0x1F01FF;;;SY)(A;;0x1F01FF;;;BA)")));
    linkFile(row.link, row.file);
    emulated::setWineLinkView(true);

    host::Call outcome = host::call(kTop, 0);

    EXPECT_EQ(outcome.result, SETPERM_FAILED) << row.name;
    EXPECT_EQ(outcome.paths.size(), 1u) << row.name;
    EXPECT_EQ(writtenTargets().size(), 2u)
        << row.name << ": the top and once the file";
    EXPECT_EQ(daclOf(row.file),
              "D:(A;OICI;0x0;;;AU)(A;OICI;0x1F01FF;;;BA)"
              "(A;OICI;0x1F01FF;;;SY)")
        << row.name;
  }
}

// The host's relative text is resolved once, when the call begins: a change
// of the current directory while the call runs, to a directory that holds a
// tree of the same shape, moves nothing. The recorded texts stay as the host
// wrote them.
INSTANTIATE_TEST_SUITE_P(
    CurrentDirectory, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews(
        {AttackCase{
             .name = "MovesWhileASubdirectoryIsOpened",
             .lines = {"w/", "w/a", "w/d/", "w/d/b", "w/z"},
             .outside = {"o/", "o/w/", "o/w/a", "o/w/d/", "o/w/d/b", "o/w/z"},
             .arm =
                 [] {
                   emulated::setCurrentDirectory(kTop);
                   emulated::beforeOpen(R"(C:\t\w\d)", [] {
                     emulated::setCurrentDirectory(R"(C:\o)");
                   });
                   emulated::failOnPath(Op::SetKernelObjectSecurity,
                                        R"(C:\t\w\z)");
                 },
             .path = "w",
             .written = {R"(C:\t\w)", R"(C:\t\w\a)", R"(C:\t\w\d)",
                         R"(C:\t\w\d\b)"},
             .failed = {R"(w\z)"}},
         AttackCase{
             .name = "MovesAtTheFirstLookAtTheTop",
             .lines = {"w/", "w/a", "w/d/", "w/d/b", "w/z"},
             .outside = {"o/", "o/w/", "o/w/a", "o/w/d/", "o/w/d/b", "o/w/z"},
             .arm =
                 [] {
                   emulated::setCurrentDirectory(kTop);
                   emulated::beforeOpen(R"(C:\t\w)", [] {
                     emulated::setCurrentDirectory(R"(C:\o)");
                   });
                 },
             .path = "w",
             .written = {R"(C:\t\w)", R"(C:\t\w\a)", R"(C:\t\w\d)",
                         R"(C:\t\w\d\b)", R"(C:\t\w\z)"}},
         AttackCase{.name = "BareDriveMovesWhileASubdirectoryIsOpened",
                    .lines = {"w/", "w/a", "w/d/", "w/d/b", "w/z"},
                    .outside = {"o/", "o/w/", "o/w/a", "o/w/d/", "o/w/d/b",
                                "o/w/z", "o/a", "o/d/", "o/d/b"},
                    .arm =
                        [] {
                          emulated::setCurrentDirectory(R"(C:\t\w)");
                          emulated::beforeOpen(R"(C:\t\w\d)", [] {
                            emulated::setCurrentDirectory(R"(C:\o)");
                          });
                          emulated::failOnPath(Op::SetKernelObjectSecurity,
                                               R"(C:\t\w\d\b)");
                        },
                    .path = "C:",
                    .written = {R"(C:\t\w)", R"(C:\t\w\a)", R"(C:\t\w\d)",
                                R"(C:\t\w\z)"},
                    .failed = {R"(C:d\b)"}}})),
    caseName);

// Each level of the descent holds one handle; a directory or file that
// cannot be opened because the process has run out of handles is recorded,
// and the walk goes on once handles are free again.
INSTANTIATE_TEST_SUITE_P(
    Handles, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews(
        {AttackCase{
             .name = "DirectoryBeyondTheHandleLimit",
             .lines = {"d1/", "d1/d2/", "d1/d2/d3/", "d1/d2/d3/f", "z"},
             .arm = [] { emulated::setHandleLimit(3); },
             .written = {R"(C:\t)", R"(C:\t\d1)", R"(C:\t\d1\d2)", R"(C:\t\z)"},
             .failed = {R"(C:\t\d1\d2\d3)"},
             .untouched = {R"(C:\t\d1\d2\d3)", R"(C:\t\d1\d2\d3\f)"}},
         AttackCase{.name = "FileBeyondTheHandleLimit",
                    .lines = {"d/", "d/f", "d/g", "z"},
                    .arm = [] { emulated::setHandleLimit(2); },
                    .written = {R"(C:\t)", R"(C:\t\d)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\d\f)", R"(C:\t\d\g)"},
                    .untouched = {R"(C:\t\d\f)", R"(C:\t\d\g)"}}})),
    caseName);

// Another program opens the object to read and write it, sharing all, as
// a program that adds to a directory does; true when it could.
bool openedByAnother(const std::string &path) {
  HANDLE h =
      CreateFileW(emulated::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// The walk holds the top and every directory on its way down open while it
// lists them; other programs go on opening, renaming and deleting them all
// the same, as they may while an installer runs. The walk goes on through
// its handles: what was renamed is written where it now is, and an entry
// deleted before the walk reached it is recorded, as is a directory deleted
// while it was listed (its listing does not come to its normal end).
INSTANTIATE_TEST_SUITE_P(
    Sharing, WalkAttackTest,
    ::testing::ValuesIn(inTheirViews(
        {AttackCase{.name = "HeldDirectoriesOpenedAndRenamedByAnother",
                    .lines = {"a/", "a/b/", "a/b/x", "z"},
                    .arm =
                        [] {
                          emulated::afterListing(R"(C:\t\a\b)", [] {
                            EXPECT_TRUE(openedByAnother(kTop))
                                << "open the top";
                            EXPECT_TRUE(emulated::renameEntry(R"(C:\t\a)",
                                                              R"(C:\spare\a)"))
                                << "rename a";
                            EXPECT_TRUE(emulated::renameEntry(R"(C:\spare\a\b)",
                                                              R"(C:\spare\b)"))
                                << "rename b";
                            EXPECT_TRUE(openedByAnother(R"(C:\spare\b)"))
                                << "open b";
                          });
                        },
                    .trees = {kTop, R"(C:\spare)"},
                    .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\a\b)",
                                R"(C:\spare\b\x)", R"(C:\t\z)"},
                    .rewritten = {R"(C:\t)", R"(C:\spare\a)", R"(C:\spare\b)",
                                  R"(C:\spare\b\x)", R"(C:\t\z)"}},
         AttackCase{.name = "HeldDirectoryDeletedByAnother",
                    .lines = {"a/", "a/x", "z"},
                    .arm =
                        [] {
                          emulated::afterListing(R"(C:\t\a)", [] {
                            EXPECT_TRUE(emulated::removeEntry(R"(C:\t\a\x)"));
                            EXPECT_TRUE(emulated::removeEntry(R"(C:\t\a)"))
                                << "delete a";
                          });
                        },
                    .written = {R"(C:\t)", R"(C:\t\a)", R"(C:\t\z)"},
                    .failed = {R"(C:\t\a\x)", R"(C:\t\a)"}}})),
    caseName);

// Names that lead to a device by path stay the tree's own files, and the
// devices themselves are neither read nor written.
class WalkDeviceTest : public EmulatedTest {};

TEST_F(WalkDeviceTest, DeviceNamesInTheTreeLeaveTheDevicesAlone) {
  ASSERT_TRUE(emulated::addDirectory(kTop));
  const char *const names[] = {"NUL", "CON", "aux.txt", "COM1"};
  for (const char *name : names) addLiteralFile(std::string(R"(C:\t\)") + name);
  // The device's descriptor as a walk by path would read and write it.
  auto deviceDescriptor = [](const char *name) {
    std::u16string path = emulated::widen(std::string(R"(C:\t\)") + name);
    std::vector<BYTE> bytes(1024);
    DWORD needed = 0;
    HANDLE device = CreateFileW(path.c_str(), READ_CONTROL, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return std::vector<BYTE>();
    BOOL read =
        GetKernelObjectSecurity(device, DACL_SECURITY_INFORMATION, bytes.data(),
                                DWORD(bytes.size()), &needed);
    CloseHandle(device);
    if (!read) return std::vector<BYTE>();
    bytes.resize(needed);
    return bytes;
  };
  std::vector<std::vector<BYTE>> before;
  for (const char *name : names) before.push_back(deviceDescriptor(name));

  host::Call outcome = host::call(kTop, 0);

  EXPECT_EQ(outcome.result, SETPERM_OK);
  for (size_t index = 0; index < 4; index++) {
    EXPECT_FALSE(before[index].empty()) << names[index];
    EXPECT_EQ(deviceDescriptor(names[index]), before[index]) << names[index];
    EXPECT_EQ(exactDaclOf(std::string(R"(C:\t\)") + names[index]), kRewritten)
        << names[index];
  }
  for (const emulated::Write &write : emulated::writeLog())
    EXPECT_NE(write.target.compare(0, 4, R"(\\.\)"), 0) << write.target;
  EXPECT_EQ(writtenTargets().size(), 5u);
}

// Another program moves an object the walk has rewritten, or adds a name
// for it, into a directory the walk has not reached yet: the walk meets it
// again there. The object ends rewritten once or neutrally: whatever the
// walk does at the second place leaves the DACL the first rewrite wrote,
// where Authenticated Users, denied everything before, stay named with
// nothing instead of getting their grant.
TEST_F(WalkRootTest, ObjectMetAgainAfterItsRewriteEndsAsTheFirstRewriteLeftIt) {
  const char kDenied[] =
      "D:(D;;FA;;;AU)(A;;FA;;;AU)(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;WD)";
  const char kOnce[] =
      "D:(A;OICI;0x0;;;AU)(A;OICI;0x1F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
  struct Row {
    const char *name;
    Paths lines;                   // below C:\t, each with kDenied
    std::function<void()> change;  // once the walk reaches C:\t\z
    Paths before;                  // the objects, before the change
    Paths after;                   // the same objects, after it
  };
  const Row rows[] = {
      {"file moved",
       {"a/", "a/f", "z/"},
       [] { emulated::renameEntry(R"(C:\t\a\f)", R"(C:\t\z\f)"); },
       {R"(C:\t\a\f)"},
       {R"(C:\t\z\f)"}},
      {"directory moved",
       {"a/", "a/d/", "a/d/g", "z/"},
       [] { emulated::renameEntry(R"(C:\t\a\d)", R"(C:\t\z\d)"); },
       {R"(C:\t\a\d)", R"(C:\t\a\d\g)"},
       {R"(C:\t\z\d)", R"(C:\t\z\d\g)"}},
      {"name added",
       {"a/", "a/f", "z/"},
       [] { emulated::addHardLink(R"(C:\t\z\g)", R"(C:\t\a\f)"); },
       {R"(C:\t\a\f)"},
       {R"(C:\t\z\g)"}},
  };
  for (const Row &row : rows) {
    for (bool wine : {false, true}) {
      std::string label = std::string(row.name) + (wine ? ", Wine's view" : "");
      SCOPED_TRACE(label);
      emulated::reset();
      ASSERT_TRUE(emulated::addDirectory(kTop)) << label;
      std::vector<tree::Entry> entries;
      for (const std::string &line : row.lines)
        entries.push_back({line, kDenied, {}});
      ASSERT_TRUE(tree::buildEntries(kTop, entries)) << label;
      emulated::setWineLinkView(wine);
      std::vector<std::string> afterFirst;
      ASSERT_TRUE(emulated::beforeOpen(R"(C:\t\z)", [&] {
        for (const std::string &path : row.before)
          afterFirst.push_back(daclOf(path));
        row.change();
      }));

      host::Call outcome = host::call(kTop, 0);

      // Met again, the object is rewritten again, to the same DACL, or
      // (where the walk tells it was met before) handed back there.
      for (const std::string &path : outcome.paths)
        EXPECT_TRUE(std::find(row.after.begin(), row.after.end(), path) !=
                    row.after.end())
            << label << ": " << path << " handed back";
      EXPECT_EQ(outcome.result,
                outcome.paths.empty() ? SETPERM_OK : SETPERM_FAILED)
          << label;
      ASSERT_EQ(afterFirst.size(), row.before.size()) << label;
      for (size_t index = 0; index < row.before.size(); index++) {
        EXPECT_EQ(afterFirst[index], kOnce)
            << label << ": " << row.before[index] << " before the change";
        EXPECT_EQ(daclOf(row.after[index]), kOnce)
            << label << ": " << row.after[index] << " at the end";
      }
    }
  }
}

}  // namespace
