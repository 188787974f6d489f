// Why each object was left alone, as the library's own hosts (setperm.exe
// and the custom action) read it: the reason and the platform's error of
// every failed-path record, the words describeLeftAlone makes of them, and
// the counts of a request. The export hands back the paths alone; its
// tests are elsewhere.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/failed_paths.h"
#include "entry/set_permissions.h"
#include "setperm.h"
#include "tree.h"

namespace {

using emulated::Op;

// Top of the tree in the tests below. It is an object of the walk too, so a tree with the one file
// a gives a changed count of 2 when nothing is refused.
const char kTop[] = R"(C:\t)";

// One record: its path and what describeLeftAlone says of it.
struct Left {
  std::string path;
  std::string said;
  // Lets EXPECT_EQ compare whole vectors of records, so their order counts as well as their
  // number, paths and words.
  bool operator==(const Left &other) const {
    return path == other.path && said == other.said;
  }
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Left;
// otherwise a failed comparison prints raw bytes instead of path and words.
void PrintTo(const Left &left, std::ostream *out) {
  *out << left.path << " [" << left.said << "]";
}

std::string said(const FailedPath *node) {
  // describeLeftAlone is given no length, so the buffer must have exactly the size the library's
  // constant promises to be enough.
  WCHAR text[LEFT_ALONE_TEXT_SIZE];
  describeLeftAlone(node, text);
  return emulated::narrow(text);
}

struct Outcome {
  int result = -1;
  std::vector<Left> left;
  RequestSummary summary = {};
};

// One request through the wide entry, as setperm.exe and the custom action
// make it; the list is read and released.
Outcome run(const std::string &path, const WalkProgress *progress = nullptr) {
  Outcome outcome;
  outcome.summary = {111, 222, 333};  // every field must be written
  // Starts null so that the loop and the release below see an empty list when the request hands
  // none back.
  FailedPath *failed = nullptr;
  std::u16string wide = emulated::widen(path);
  outcome.result =
      setPermissionsWide(wide.c_str(), 0, progress, &failed, &outcome.summary);
  // Path and words are both turned into strings of the test's own here, because the nodes are gone
  // once the list is released; the Outcome can then be kept and compared freely.
  for (const FailedPath *node = failed; node != nullptr; node = node->next)
    outcome.left.push_back({emulated::narrow(node->widePath), said(node)});
  freeFailedPaths(failed);
  return outcome;
}

// ---------------------------------------------------------------------------
// Each reason the walk gives, from a tree below C:\t that shows it: what is
// recorded, in order, and how many objects were changed.

struct ReasonCase {
  // The rows use designated initializers, which must follow the order of these fields. Each field
  // has a default, so a row names only what it needs.
  const char *name = "";
  std::vector<std::string> lines = {};  // below C:\t
  std::function<void()> arm = {};
  // The path the request is made on; a row overrides it to make a single file the top of the walk.
  std::string path = kTop;
  std::vector<Left> left = {};
  // Counts the top as well when it is rewritten, and must equal the number of writes logged.
  unsigned long long changed = 0;
};

void PrintTo(const ReasonCase &row, std::ostream *out) { *out << row.name; }
// GoogleTest takes the result as part of the test's name, so each row's name must be unique and
// made of letters, digits and underscores only.
std::string caseName(const ::testing::TestParamInfo<ReasonCase> &info) {
  return info.param.name;
}

class ReasonTest : public EmulatedTestWithParam<ReasonCase> {};

TEST_P(ReasonTest, RecordsCarryTheirReasonAndTheCountsAddUp) {
  const ReasonCase &row = GetParam();
  ASSERT_TRUE(emulated::addDirectory(kTop));
  // C:\o and its file f lie outside the tree walked. Rows point links and extra names at them;
  // were either rewritten through one of these, the write log would exceed the expected count.
  ASSERT_TRUE(emulated::addDirectory(R"(C:\o)"));
  ASSERT_TRUE(emulated::addFile(R"(C:\o\f)"));
  ASSERT_TRUE(tree::build(kTop, row.lines));
  // Runs after the tree is built, since the actions name objects in it, and before the request, so
  // that the faults are in place when the walk starts.
  if (row.arm) row.arm();

  Outcome outcome = run(row.path);

  // A single record is enough for SETPERM_FAILED, even when all the other objects were changed.
  EXPECT_EQ(outcome.result, row.left.empty() ? SETPERM_OK : SETPERM_FAILED);
  EXPECT_EQ(outcome.left, row.left);
  EXPECT_EQ(outcome.summary.changed, row.changed);
  EXPECT_EQ(outcome.summary.leftAlone, row.left.size());
  // Zero in every row, the refused tops included: an object that exists but is refused becomes a
  // record, and pathError is left for a path that cannot be used at all.
  EXPECT_EQ(outcome.summary.pathError, 0u);
  // Checks the reported count against the writes that really took place, so a count that includes
  // a refused write, or misses one made, shows up.
  EXPECT_EQ(emulated::writeLog().size(), row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, ReasonTest,
    ::testing::Values(
        ReasonCase{.name = "LinkListed",
                   .lines = {"a"},
                   .arm =
                       [] {
                         // An ASSERT that fails in here leaves only the lambda; the test body goes
                         // on and makes the request all the same. The link itself is recorded and
                         // nothing behind it is touched, so the 2 changed are C:\t and a.
                         ASSERT_TRUE(
                             emulated::addLink(R"(C:\t\l)", R"(C:\o)", true));
                       },
                   .left = {{R"(C:\t\l)", "not changed (a link)"}},
                   .changed = 2},
        // Made a link after the listing: the handle tells.
        ReasonCase{.name = "LinkSinceTheListing",
                   .lines = {"a", "f"},
                   .arm =
                       [] {
                         // The change has to come between the listing and the open of f: the
                         // listing shows a plain file, so only a check on the opened handle can
                         // find the link.
                         emulated::afterListing(kTop, [] {
                           emulated::setAttributes(
                               R"(C:\t\f)", FILE_ATTRIBUTE_REPARSE_POINT);
                         });
                       },
                   .left = {{R"(C:\t\f)", "not changed (a link)"}},
                   .changed = 2},
        ReasonCase{
            .name = "Swapped",
            .lines = {"a", "b", "c"},
            .arm =
                [] {
                  // After the exchange each of the two names leads to the object listed under the
                  // other, so both are recorded and neither is written. C:\t and c make up the 2.
                  emulated::afterListing(kTop, [] {
                    emulated::exchangeEntries(R"(C:\t\a)", R"(C:\t\b)");
                  });
                },
            .left = {{R"(C:\t\a)", "not changed (swapped during the call)"},
                     {R"(C:\t\b)", "not changed (swapped during the call)"}},
            .changed = 2},
        ReasonCase{
            .name = "NameOutsideTheTree",
            .lines = {"a"},
            .arm =
                [] {
                  // h is a second name of C:\o\f. The DACL belongs to the file, so a rewrite
                  // through h would also change what is reached from outside the tree.
                  ASSERT_TRUE(emulated::addHardLink(R"(C:\t\h)", R"(C:\o\f)"));
                },
            .left = {{R"(C:\t\h)", "not changed (a name outside the tree)"}},
            .changed = 2},
        // Both names lie in the tree, but where they lie cannot be read.
        ReasonCase{
            .name = "NamesUnknown",
            .lines = {"f"},
            .arm =
                [] {
                  // One file with two names gives one record, under f, and none under g. Only the
                  // top is changed, hence 1.
                  ASSERT_TRUE(emulated::addHardLink(R"(C:\t\g)", R"(C:\t\f)"));
                  emulated::failOnPath(Op::OpenFileById, kTop);
                },
            .left = {{R"(C:\t\f)",
                      "not changed (its other names could not be read)"}},
            .changed = 1},
        // The directory itself was rewritten; what it holds was not.
        ReasonCase{.name = "ListingRefused",
                   .lines = {"a", "d/", "d/x"},
                   .arm =
                       [] {
                         // No error is passed here, and the words expected carry 5, access denied;
                         // rows that need another error give it as the third argument. The 3
                         // changed are C:\t, a and d, while d\x is never reached.
                         emulated::failOnPath(Op::GetFileInformationByHandleEx,
                                              R"(C:\t\d)");
                       },
                   .left = {{R"(C:\t\d)",
                             "contents not changed (could not be listed, "
                             "error 5)"}},
                   .changed = 3},
        ReasonCase{.name = "ListingDamaged",
                   .lines = {"a", "d/", "d/x"},
                   .arm = [] { emulated::damageNextBatch(R"(C:\t\d)"); },
                   .left = {{R"(C:\t\d)",
                             "contents not changed (could not be listed)"}},
                   .changed = 3},
        ReasonCase{
            .name = "WriteDenied",
            .lines = {"a", "b"},
            .arm =
                [] {
                  emulated::failOnPath(Op::SetKernelObjectSecurity,
                                       R"(C:\t\a)");
                },
            .left = {{R"(C:\t\a)", "not changed (access denied, error 5)"}},
            .changed = 2},
        // The native open's status, as the platform's error.
        ReasonCase{.name = "OpenSharingViolation",
                   .lines = {"a", "b"},
                   .arm =
                       [] {
                         emulated::failOnPath(Op::NtOpenFile, R"(C:\t\a)",
                                              ERROR_SHARING_VIOLATION);
                       },
                   .left = {{R"(C:\t\a)",
                             "not changed (in use by another program, error "
                             "32)"}},
                   .changed = 2},
        ReasonCase{.name = "IdentityQueryRefused",
                   .lines = {"a", "b"},
                   .arm =
                       [] {
                         // This error has no words of its own, so the text falls back on the step
                         // that failed and adds the number. Access denied at the same step would
                         // read "access denied" instead.
                         emulated::failOnPath(Op::NtQueryInformationFile,
                                              R"(C:\t\b)",
                                              ERROR_INVALID_PARAMETER);
                       },
                   .left = {{R"(C:\t\b)",
                             "not changed (could not be queried, error "
                             "87)"}},
                   .changed = 2},
        ReasonCase{
            .name = "DescriptorUnreadable",
            .lines = {"a", "b"},
            .arm =
                [] {
                  // Here reading the old descriptor fails, where WriteDenied fails at storing the
                  // new one. Both give the same words, so the text alone does not tell the two
                  // steps apart.
                  emulated::failOnPath(Op::GetKernelObjectSecurity,
                                       R"(C:\t\a)");
                },
            .left = {{R"(C:\t\a)", "not changed (access denied, error 5)"}},
            .changed = 2},
        // Bytes too short for a descriptor's header: read, but no DACL.
        ReasonCase{
            .name = "DaclMalformed",
            .lines = {"a", "b"},
            .arm =
                [] {
                  ASSERT_TRUE(
                      emulated::setRawDescriptor(R"(C:\t\b)", {1, 0, 4, 0x80}));
                },
            .left = {{R"(C:\t\b)", "not changed (its DACL could not be read)"}},
            .changed = 2},
        // The top opened for listing only: recorded with the error of the
        // open for a rewrite, and its contents still walked.
        ReasonCase{.name = "TopListedOnly",
                   .lines = {"a"},
                   .arm =
                       [] {
                         // Fails by call number and not by path: the top is opened a second time,
                         // for listing, and that open must succeed for a to be reached. The 1
                         // changed is a.
                         emulated::failCall(Op::CreateFileW, 1,
                                            ERROR_ACCESS_DENIED);
                       },
                   .left = {{kTop, "not changed (access denied, error 5)"}},
                   .changed = 1},
        ReasonCase{.name = "TopFileRefused",
                   .lines = {"f"},
                   .arm =
                       [] {
                         // The file is the top here, so its refused open ends the walk with
                         // nothing changed. C:\t is only its parent and is not counted.
                         emulated::failOnPath(Op::CreateFileW, R"(C:\t\f)",
                                              ERROR_SHARING_VIOLATION);
                       },
                   .path = R"(C:\t\f)",
                   .left = {{R"(C:\t\f)",
                             "not changed (in use by another program, error "
                             "32)"}},
                   .changed = 0},
        ReasonCase{.name = "TopQueryRefused",
                   .lines = {"f"},
                   .arm =
                       [] {
                         emulated::failOnPath(Op::NtQueryInformationFile,
                                              R"(C:\t\f)",
                                              ERROR_INVALID_PARAMETER);
                       },
                   .path = R"(C:\t\f)",
                   .left = {{R"(C:\t\f)",
                             "not changed (could not be queried, error 87)"}},
                   .changed = 0},
        // Where links to files hide (Wine), the name the file reports.
        ReasonCase{.name = "FileReportsAnotherNameWine",
                   .lines = {"a"},
                   .arm =
                       [] {
                         // The last argument is false for a link to a file, where LinkListed
                         // passes true for one to a directory.
                         ASSERT_TRUE(emulated::addLink(R"(C:\t\l)", R"(C:\o\f)",
                                                       false));
                         emulated::setWineLinkView(true);
                       },
                   .left = {{R"(C:\t\l)",
                             "not changed (a link, or renamed during the "
                             "call)"}},
                   .changed = 2},
        ReasonCase{.name = "FileMetBeforeWine",
                   .lines = {"f"},
                   .arm =
                       [] {
                         ASSERT_TRUE(emulated::addLink(R"(\\?\C:\t\f.)",
                                                       R"(C:\t\f)", false));
                         emulated::setWineLinkView(true);
                       },
                   .left = {{R"(C:\t\f.)",
                             "not changed (met before under another name)"}},
                   .changed = 2}),
    caseName);

// ---------------------------------------------------------------------------
// The request's own outcome: a path that cannot be used says why, and a
// request that is stopped or runs out of memory still counts what it changed.

class RequestSummaryTest : public EmulatedTest {};

// Only a missing last component gives SETPERM_NOT_FOUND. A missing parent or drive gives
// SETPERM_FAILED, and as the list is empty, pathError is then the only thing that tells the host
// why.
TEST_F(RequestSummaryTest, PathThatCannotBeUsedCarriesThePlatformsError) {
  ASSERT_TRUE(emulated::addDirectory(kTop));
  struct Row {
    const char *path;
    int result;
    DWORD pathError;
  };
  const Row rows[] = {
      {R"(C:\t\absent)", SETPERM_NOT_FOUND, ERROR_FILE_NOT_FOUND},
      {R"(C:\t\absent\x)", SETPERM_FAILED, ERROR_PATH_NOT_FOUND},
      {R"(Q:\t)", SETPERM_FAILED, ERROR_PATH_NOT_FOUND},
  };
  for (const Row &row : rows) {
    Outcome outcome = run(row.path);
    EXPECT_EQ(outcome.result, row.result) << row.path;
    EXPECT_TRUE(outcome.left.empty()) << row.path;
    EXPECT_EQ(outcome.summary.pathError, row.pathError) << row.path;
    EXPECT_EQ(outcome.summary.changed, 0u) << row.path;
    EXPECT_EQ(outcome.summary.leftAlone, 0u) << row.path;
  }
}

TEST_F(RequestSummaryTest, StoppedRequestCountsWhatItChanged) {
  ASSERT_TRUE(emulated::addDirectory(kTop));
  ASSERT_TRUE(tree::build(kTop, {"a", "b", "bad", "c", "d"}));
  emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\bad)");
  // Stops before the fifth object: the top, a, b and bad have been met.
  struct Counter {
    int visits = 0;
  } counter;
  // The count goes up before it is compared, so visits 1 to 4 return true and the fifth returns
  // false. The lambda captures nothing and reaches the counter through the context pointer, so the
  // counter must outlive the request.
  WalkProgress progress = {[](void *context, LPCWSTR) {
                             return ++static_cast<Counter *>(context)->visits <
                                    5;
                           },
                           &counter};

  Outcome outcome = run(kTop, &progress);

  EXPECT_EQ(outcome.result, SETPERM_CANCELLED);
  // The top, a and b were changed before the stop; bad was met and refused. Unlike a request that
  // runs out of memory, a cancelled one still hands over its list.
  EXPECT_EQ(outcome.summary.changed, 3u);
  EXPECT_EQ(outcome.summary.leftAlone, 1u);
  EXPECT_EQ(outcome.left,
            std::vector<Left>(
                {{R"(C:\t\bad)", "not changed (access denied, error 5)"}}));
}

TEST_F(RequestSummaryTest, NoMemoryKeepsTheCountButNoList) {
  ASSERT_TRUE(emulated::addDirectory(kTop));
  ASSERT_TRUE(tree::build(kTop, {"a", "b", "bad"}));
  emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\bad)");
  // Each allocation of the request fails in turn.
  unsigned long allocations = 0;
  {
    // A run with no failing allocation shows how many the request makes. The loop must build the
    // same tree with the same fault, or its numbers would not cover the same allocations.
    Outcome probe = run(kTop);
    ASSERT_EQ(probe.result, SETPERM_FAILED);
    allocations = emulated::allocationCount();
  }
  bool sawNoMemory = false;
  for (unsigned long nth = 1; nth <= allocations; nth++) {
    // Each pass starts over, so that the write log compared below holds the writes of this pass
    // alone.
    emulated::reset();
    ASSERT_TRUE(emulated::addDirectory(kTop));
    ASSERT_TRUE(tree::build(kTop, {"a", "b", "bad"}));
    emulated::failOnPath(Op::SetKernelObjectSecurity, R"(C:\t\bad)");
    emulated::failAllocation(nth);
    Outcome outcome = run(kTop);
    unsigned long long written = emulated::writeLog().size();
    // Holds whichever allocation fails: DACLs already written stay written, so the host must learn
    // their number even when it gets no list.
    EXPECT_EQ(outcome.summary.changed, written) << "allocation " << nth;
    if (outcome.result == SETPERM_NO_MEMORY) {
      sawNoMemory = true;
      EXPECT_TRUE(outcome.left.empty()) << "allocation " << nth;
      // The count follows the list handed back, so it is 0 here even if bad had been met before
      // memory ran out.
      EXPECT_EQ(outcome.summary.leftAlone, 0u) << "allocation " << nth;
    } else {
      EXPECT_EQ(outcome.summary.leftAlone, outcome.left.size())
          << "allocation " << nth;
    }
  }
  // Without this the test would pass if the loop never ran, or if no failed allocation ever came
  // back as SETPERM_NO_MEMORY.
  EXPECT_TRUE(sawNoMemory);
}

// ---------------------------------------------------------------------------
// The words themselves, for every reason, and the error's digits at their
// widest.

TEST(DescribeLeftAloneTest, WordsForEachReasonAndError) {
  struct Row {
    LeftAloneReason reason;
    DWORD error;
    const char *text;
  };
  // The error chooses the words for LEFT_REFUSED and LEFT_NOT_QUERIED; LEFT_NOT_LISTED keeps its
  // words and only adds the number. An error of 0 adds no number. 0xFFFFFFFF is the largest DWORD
  // and takes ten digits.
  const Row rows[] = {
      {LEFT_REFUSED, ERROR_ACCESS_DENIED,
       "not changed (access denied, error 5)"},
      {LEFT_REFUSED, ERROR_SHARING_VIOLATION,
       "not changed (in use by another program, error 32)"},
      {LEFT_REFUSED, ERROR_FILE_NOT_FOUND,
       "not changed (gone during the call, error 2)"},
      {LEFT_REFUSED, ERROR_PATH_NOT_FOUND,
       "not changed (gone during the call, error 3)"},
      {LEFT_REFUSED, ERROR_INVALID_FUNCTION,
       "not changed (not supported there, error 1)"},
      {LEFT_REFUSED, ERROR_NOT_SUPPORTED,
       "not changed (not supported there, error 50)"},
      {LEFT_REFUSED, 0xFFFFFFFFu,
       "not changed (refused by the platform, error 4294967295)"},
      {LEFT_REFUSED, 0, "not changed (refused by the platform)"},
      {LEFT_NOT_QUERIED, ERROR_ACCESS_DENIED,
       "not changed (access denied, error 5)"},
      {LEFT_NOT_QUERIED, ERROR_INVALID_PARAMETER,
       "not changed (could not be queried, error 87)"},
      {LEFT_LINK, 0, "not changed (a link)"},
      {LEFT_OTHER_NAME, 0, "not changed (a link, or renamed during the call)"},
      {LEFT_NAME_OUTSIDE, 0, "not changed (a name outside the tree)"},
      {LEFT_NAMES_UNKNOWN, 0,
       "not changed (its other names could not be read)"},
      {LEFT_SWAPPED, 0, "not changed (swapped during the call)"},
      {LEFT_NOT_LISTED, 0, "contents not changed (could not be listed)"},
      {LEFT_NOT_LISTED, 0xFFFFFFFFu,
       "contents not changed (could not be listed, error 4294967295)"},
      {LEFT_MET_BEFORE, 0, "not changed (met before under another name)"},
      {LEFT_BAD_DACL, 0, "not changed (its DACL could not be read)"},
  };
  for (const Row &row : rows) {
    // A node on the stack with a null path: the words come from reason and error alone. It belongs
    // to no list and must not go to freeFailedPaths.
    FailedPath node = {};
    node.reason = row.reason;
    node.error = row.error;
    std::string text = said(&node);
    EXPECT_EQ(text, row.text);
    // Strictly less, to leave room for the terminating null. The longest text here,
    // LEFT_NOT_LISTED with the ten-digit error, has 60 characters and so needs a buffer of at
    // least 61.
    EXPECT_LT(text.size(), size_t(LEFT_ALONE_TEXT_SIZE));
  }
}

}  // namespace
