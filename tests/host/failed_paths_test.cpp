// The failed-path list: order of appending, a failed append leaving the list
// as it was, the hand-off of OEM copies in order, the OEM text, and the
// wide hand-off of exact copies.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/failed_paths.h"
#include "failed_path_list.h"
#include "hex.h"
#include "host_call.h"
#include "setperm.h"

namespace {

// Wide text as the library takes it; the host's wchar_t is 32 bits wide.
std::u16string wide(const std::string &utf8) { return emulated::widen(utf8); }

using host::kArraySentinel;
using host::kCountSentinel;

class FailedPathsTest : public EmulatedTest {
 protected:
  // Appends each path, checking that only the first append moves the head.
  static FailedPath *appendAll(const std::vector<std::string> &paths) {
    FailedPath *head = nullptr;
    for (const std::string &path : paths) {
      FailedPath *next = appendFailedPath(head, wide(path).c_str());
      EXPECT_NE(next, nullptr) << path;
      if (next == nullptr) return head;
      if (head != nullptr) {
        EXPECT_EQ(next, head) << path;
      }
      head = next;
    }
    return head;
  }
};

TEST_F(FailedPathsTest, AppendKeepsOrderAndTheFirstNodeAsHead) {
  FailedPath *head = appendFailedPath(nullptr, wide("C:\\a").c_str());
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->next, nullptr);
  EXPECT_EQ(emulated::narrow(head->widePath), "C:\\a");
  for (const char *path : {"C:\\b", "C:\\dir\\c", "rel\\d"}) {
    EXPECT_EQ(appendFailedPath(head, wide(path).c_str()), head) << path;
  }
  EXPECT_EQ(listPaths(head), (std::vector<std::string>{
                                 "C:\\a", "C:\\b", "C:\\dir\\c", "rel\\d"}));
  freeFailedPaths(head);
}

TEST_F(FailedPathsTest, FailedAppendLeavesTheListAsItWas) {
  // The two allocations of an append: the text block, then the node.
  struct Row {
    const char *name;
    unsigned long failingAllocation;
  };
  const Row rows[] = {{"text block", 1}, {"node", 2}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t before : {0u, 1u, 3u}) {
      SCOPED_TRACE("entries before: " + std::to_string(before));
      emulated::reset();
      std::vector<std::string> paths;
      for (size_t index = 0; index < before; index++)
        paths.push_back("C:\\p" + std::to_string(index));
      FailedPath *head = appendAll(paths);
      long blocks = emulated::liveBlocks();

      emulated::failAllocation(row.failingAllocation);
      EXPECT_EQ(appendFailedPath(head, wide("C:\\lost").c_str()), nullptr)
          << row.name;
      EXPECT_EQ(listPaths(head), paths) << row.name;
      EXPECT_EQ(emulated::liveBlocks(), blocks)
          << row.name << ": the text block is released when the node fails";

      // The list still takes appends at its real end.
      FailedPath *after = appendFailedPath(head, wide("C:\\next").c_str());
      ASSERT_NE(after, nullptr) << row.name;
      if (head != nullptr) {
        EXPECT_EQ(after, head) << row.name;
      }
      paths.push_back("C:\\next");
      EXPECT_EQ(listPaths(after), paths) << row.name;
      freeFailedPaths(after);
      EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
    }
  }
}

// The array holds OEM copies of the paths, in order, in blocks of their own:
// the list keeps its wide text and is released as before.
TEST_F(FailedPathsTest, HandOffCopiesThePathsInOrder) {
  FailedPath *head = appendAll({"C:\\one", "C:\\two", "C:\\three"});
  ASSERT_EQ(emulated::liveBlocks(), 6) << "three nodes and their text";

  char **array = kArraySentinel;
  int count = kCountSentinel;
  ASSERT_EQ(failedPathsToArray(head, &array, &count), SETPERM_OK);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(listPaths(head),
            (std::vector<std::string>{"C:\\one", "C:\\two", "C:\\three"}))
      << "the list is unchanged";
  freeFailedPaths(head);
  EXPECT_EQ(emulated::liveBlocks(), 4) << "three strings and the array";
  EXPECT_STREQ(array[0], "C:\\one");
  EXPECT_STREQ(array[1], "C:\\two");
  EXPECT_STREQ(array[2], "C:\\three");
  host::release(array, count);
}

// An empty list hands over a real heap block of one pointer's room and the
// count 0: no allocation failure, and a block the host frees like any other.
TEST_F(FailedPathsTest, EmptyListHandsOverNoElements) {
  char **array = kArraySentinel;
  int count = kCountSentinel;
  long blocksBefore = emulated::liveBlocks();
  size_t bytesBefore = emulated::liveBytes();
  EXPECT_EQ(failedPathsToArray(nullptr, &array, &count), SETPERM_OK);
  EXPECT_EQ(count, 0);
  ASSERT_NE(array, kArraySentinel) << "the array pointer was not written";
  ASSERT_NE(array, nullptr) << "a null array instead of a block";
  EXPECT_EQ(emulated::liveBlocks(), blocksBefore + 1);
  EXPECT_EQ(emulated::liveBytes(), bytesBefore + sizeof(char *));
  host::release(array, count);
  EXPECT_EQ(emulated::liveBlocks(), blocksBefore);
}

// Whichever block of the hand-off cannot be allocated (the array, or the
// string of any path), nothing is written and nothing of the array stays:
// the list still owns its paths, and releasing it leaves nothing behind.
TEST_F(FailedPathsTest, HandOffThatCannotBeAllocatedWritesNothing) {
  struct Row {
    const char *name;
    unsigned long failingAllocation;  // counted from the array's
  };
  const Row rows[] = {{"array", 1}, {"first string", 2}, {"last string", 4}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    FailedPath *head = appendAll({"C:\\one", "C:\\two", "C:\\three"});
    char **array = kArraySentinel;
    int count = kCountSentinel;
    emulated::failAllocation(row.failingAllocation);
    EXPECT_EQ(failedPathsToArray(head, &array, &count), SETPERM_NO_MEMORY)
        << row.name;
    EXPECT_EQ(emulated::allocationFailuresInjected(), 1u) << row.name;
    EXPECT_EQ(array, kArraySentinel) << row.name;
    EXPECT_EQ(count, kCountSentinel) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), 6) << row.name << ": the list alone";
    EXPECT_EQ(listPaths(head),
              (std::vector<std::string>{"C:\\one", "C:\\two", "C:\\three"}))
        << row.name;
    freeFailedPaths(head);
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

// The release takes exactly what the list owns, the nodes and their text;
// an empty list releases nothing, whatever else is live beside it.
TEST_F(FailedPathsTest, ReleaseTakesExactlyWhatTheListOwns) {
  for (int paths : {0, 1, 3}) {
    SCOPED_TRACE("paths: " + std::to_string(paths));
    emulated::reset();
    // A block that belongs to no list: no release may touch it.
    void *bystander = emulatedMalloc(16);
    ASSERT_NE(bystander, nullptr);
    FailedPath *head = nullptr;
    for (int index = 0; index < paths; index++) {
      std::u16string path = u"C:\\p" + std::u16string(1, u'0' + index);
      FailedPath *longer = appendFailedPath(head, path.c_str());
      ASSERT_NE(longer, nullptr);
      head = longer;
    }
    ASSERT_EQ(emulated::liveBlocks(), 1 + 2 * paths);
    freeFailedPaths(head);
    EXPECT_EQ(emulated::liveBlocks(), 1);
    emulatedFree(bystander);
  }
}

// The list keeps the path as it was given, every character of it: the
// custom action logs these, and only the hand-off to an ANSI host converts.
TEST_F(FailedPathsTest, ListKeepsTheWideTextAsGiven) {
  const std::u16string path = u"C:\\\u4E2D\u00E9e\u0301\U0001F600\xD800x";
  FailedPath *head = appendFailedPath(nullptr, path.c_str());
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(std::u16string(head->widePath), path);
  freeFailedPaths(head);
}

TEST_F(FailedPathsTest, TextIsInTheOemCodePage) {
  struct Row {
    const char *name;
    std::u16string path;
    std::string expected;
  };
  const Row rows[] = {
      {"ASCII", u"C:\\dir\\file.txt", "C:\\dir\\file.txt"},
      {"precomposed e acute", u"C:\\caf\u00E9", "C:\\caf\x82"},
      // WC_COMPOSITECHECK folds the base letter and the mark into the one
      // character code page 437 has for them.
      {"e and combining acute", u"C:\\cafe\u0301", "C:\\caf\x82"},
      {"u umlaut and sharp s", u"C:\\\u00FC\u00DF", "C:\\\x81\xE1"},
      // Characters 437 lacks come out as the platform's best fit for them,
      // or as its default character when it has none.
      {"O with stroke (best fit)", u"C:\\\u00D8l", "C:\\Ol"},
      {"S with caron (best fit)", u"C:\\\u0160a", "C:\\Sa"},
      {"A grave, precomposed, 437 lacks it", u"C:\\\u00C0", "C:\\A"},
      {"CJK ideograph (no best fit)", u"C:\\\u4E2D.txt", "C:\\?.txt"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    FailedPath *head = appendFailedPath(nullptr, row.path.c_str());
    ASSERT_NE(head, nullptr) << row.name;
    char **array = kArraySentinel;
    int count = kCountSentinel;
    ASSERT_EQ(failedPathsToArray(head, &array, &count), SETPERM_OK) << row.name;
    ASSERT_EQ(count, 1) << row.name;
    EXPECT_EQ(hex::bytes(array[0], " "), hex::bytes(row.expected, " "))
        << row.name;
    freeFailedPaths(head);
    host::release(array, count);
  }
}

// The wide export's hand-off: UTF-16 copies of the text exactly as listed
// (a surrogate pair and an unpaired surrogate included), in order, in
// blocks of their own; an empty list gets a one-slot block; and whichever
// block cannot be allocated, nothing is written and nothing of the array
// stays.
TEST_F(FailedPathsTest, WideHandOffCopiesTheTextAsListed) {
  const std::vector<std::u16string> paths = {
      u"C:\\\u0414\u0430\u043d\u043d\u044b\u0435", u"C:\\\u30c7\u30fc\u30bf",
      u"C:\\\U0001F600\\e\u0301", u"C:\\\xD800x"};
  struct Row {
    const char *name;
    size_t paths;                     // the first n of paths are listed
    unsigned long failingAllocation;  // counted from the array's; 0: none
  };
  const Row rows[] = {
      {"four paths", 4, 0},  {"empty list", 0, 0},
      {"array", 4, 1},       {"first string", 4, 2},
      {"last string", 4, 5}, {"array of the empty list", 0, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    FailedPath *head = nullptr;
    for (size_t index = 0; index < row.paths; index++) {
      FailedPath *longer = appendFailedPath(head, paths[index].c_str());
      ASSERT_NE(longer, nullptr) << row.name;
      head = longer;
    }
    long listBlocks = emulated::liveBlocks();
    char16_t **const sentinel = reinterpret_cast<char16_t **>(kArraySentinel);
    char16_t **array = sentinel;
    int count = kCountSentinel;
    emulated::failAllocation(row.failingAllocation);
    int result = failedPathsToWideArray(head, &array, &count);
    std::vector<std::u16string> listed;
    for (FailedPath *node = head; node != nullptr; node = node->next)
      listed.push_back(node->widePath);
    EXPECT_EQ(listed, std::vector<std::u16string>(paths.begin(),
                                                  paths.begin() + row.paths))
        << row.name << ": the list is unchanged";
    freeFailedPaths(head);
    if (row.failingAllocation != 0) {
      EXPECT_EQ(result, SETPERM_NO_MEMORY) << row.name;
      EXPECT_EQ(emulated::allocationFailuresInjected(), 1u) << row.name;
      EXPECT_EQ(array, sentinel) << row.name;
      EXPECT_EQ(count, kCountSentinel) << row.name;
      EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
      continue;
    }
    ASSERT_EQ(result, SETPERM_OK) << row.name;
    ASSERT_EQ(count, static_cast<int>(row.paths)) << row.name;
    ASSERT_NE(array, sentinel) << row.name;
    ASSERT_NE(array, nullptr) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), listBlocks / 2 + 1)
        << row.name << ": one block per string and the array";
    for (size_t index = 0; index < row.paths; index++)
      EXPECT_EQ(std::u16string(array[index]), paths[index])
          << row.name << ": string " << index;
    host::release(array, count);
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

}  // namespace
