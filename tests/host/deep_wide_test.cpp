// Deep and wide trees: a chain of 10,000 directories, walked whole on a
// thread with a small stack, and one directory of 100,000 entries. The
// walk's heap grows with the depth of the descent and with the failed paths
// it records, never with the width of a directory or with the square of
// the depth.
//
// The wide case takes a second or two here, half a minute under valgrind,
// where it runs as a test of its own (tests/host/valgrind.cmake).

#include <pthread.h>

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "host_call.h"
#include "setperm.h"
#include "volume.h"
#include "walk_support.h"

namespace {

using walk::kRewritten;

// The stack of the thread a host may call from. The walk keeps its descent
// on the heap, so its stack use does not depend on the depth; this is enough
// under AddressSanitizer's larger frames too.
const size_t kThreadStack = 256 * 1024;

// The heap one level of the descent may hold: its listing buffer (4 KiB),
// its record and its share of the path's text, with room to spare. A walk
// that copied the path at every level would need far more at depth 10,000.
const size_t kLevelHeap = 8 * 1024;
// The heap of the call apart from its levels and failed paths: the rule
// set, the descriptor buffer and one object's rewrite.
const size_t kCallHeap = 16 * 1024;
// One failed path: its text, its list node (with the reason and error) and
// its slot in the array handed back, with room to spare for the
// allocator's rounding.
const size_t kRecordOverhead = 72;

struct ThreadCall {
  std::string path;
  host::Call outcome;
};

void *callOnThread(void *argument) {
  ThreadCall *call = static_cast<ThreadCall *>(argument);
  call->outcome = host::call(call->path, 0);
  return nullptr;
}

// Calls setPermissions on a thread of its own with the given stack.
host::Call callOnStack(const std::string &path, size_t stack) {
  ThreadCall call{path, host::Call()};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  EXPECT_EQ(pthread_attr_setstacksize(&attributes, stack), 0);
  pthread_t thread;
  EXPECT_EQ(pthread_create(&thread, &attributes, callOnThread, &call), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  return call.outcome;
}

class DeepWideTest : public EmulatedTest {};

// Builds C:\d, then "x" below it level after level: level i has the path
// C:\d followed by i times "\x", 4 + 2i characters. Every fileEvery'th level
// (the top the first) holds a file "f" listed before the next level, and the
// bottom one a file "f" too. The chain is built from the bottom up under
// short names, so that no step names a deep path: the volume looks names up
// one component at a time.
bool buildChain(size_t levels, size_t fileEvery) {
  const char *names[] = {R"(C:\p)", R"(C:\q)"};
  std::string chain = names[0];
  if (!emulated::addDirectory(chain) || !emulated::addFile(chain + R"(\f)"))
    return false;
  for (size_t level = levels; level-- > 0;) {
    std::string above = names[(levels - level) % 2];
    if (!emulated::addDirectory(above)) return false;
    if (fileEvery != 0 && level % fileEvery == fileEvery - 1 &&
        !emulated::addFile(above + R"(\f)"))
      return false;
    if (!emulated::renameEntry(chain, above + R"(\x)")) return false;
    chain = above;
  }
  return emulated::renameEntry(chain, R"(C:\d)");
}

TEST_F(DeepWideTest, ChainTenThousandDeepIsWalkedWholeOnASmallStack) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer slows every emulated call on a deep path so far that
  // the whole chain would take many minutes; that build is there for the
  // threads, and the plain and ASan builds walk all 10,000 levels.
  const size_t kLevels = 1000, kEvery = 100;
#else
  const size_t kLevels = 10000, kEvery = 1000;
#endif
  ASSERT_TRUE(buildChain(kLevels, kEvery));
  std::string bottom = R"(C:\d)";
  for (size_t level = 1; level <= kLevels; level++) bottom += R"(\x)";
  const std::string bottomFile = bottom + R"(\f)";
  // Gone once listed, so its open fails. (A fault armed on its path would
  // be matched against every object's path: slow at this depth.)
  ASSERT_TRUE(emulated::removeAfterListing(bottomFile));

  host::Call outcome = callOnStack(R"(C:\d)", kThreadStack);

  EXPECT_EQ(outcome.result, SETPERM_FAILED);
  ASSERT_EQ(outcome.paths.size(), 1u);
  EXPECT_EQ(outcome.paths[0].size(), bottomFile.size());
  EXPECT_TRUE(outcome.paths[0] == bottomFile) << "the bottom file, whole";

  // Each level, then the file it holds, then the next level: the length of
  // each text written says which it is.
  std::vector<emulated::Write> writes = emulated::writeLog();
  ASSERT_EQ(writes.size(), kLevels + 1 + kLevels / kEvery);
  size_t next = 0;
  for (size_t level = 0; level <= kLevels; level++) {
    size_t length = 4 + 2 * level;
    EXPECT_EQ(writes[next].target.size(), length) << "level " << level;
    next++;
    if (level % kEvery == kEvery - 1 && level + 1 <= kLevels) {
      EXPECT_EQ(writes[next].target.size(), length + 2) << "level " << level;
      EXPECT_EQ(writes[next].target.back(), 'f') << "level " << level;
      next++;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(writes.back().target.size(), bottom.size());
  EXPECT_EQ(daclOf(bottom), kRewritten);
  EXPECT_LE(emulated::peakBytes(), kLevels * kLevelHeap + kCallHeap);
  std::cout << "[  figures ] chain of " << kLevels
            << " levels: " << writes.size() << " objects written, heap peak "
            << emulated::peakBytes() << " bytes ("
            << emulated::peakBytes() / kLevels << " per level), stack "
            << kThreadStack / 1024 << " KiB" << std::endl;
}

// The heap peak of a call on a chain this deep, nothing failing.
size_t chainPeak(size_t levels) {
  emulated::reset();
  EXPECT_TRUE(buildChain(levels, 0)) << levels << " levels";
  host::Call outcome = host::call(R"(C:\d)", 0);
  EXPECT_EQ(outcome.result, SETPERM_OK) << levels << " levels";
  expectNothingLeft(std::to_string(levels) + " levels");
  return emulated::peakBytes();
}

TEST_F(DeepWideTest, HeapGrowsInStepWithTheDepth) {
  const size_t shallow = chainPeak(500), deep = chainPeak(1000),
               deeper = chainPeak(2000);
  EXPECT_LE(shallow, 500 * kLevelHeap + kCallHeap);
  // Each further level costs about the same: the growth is linear.
  EXPECT_LE(deep - shallow, 500 * kLevelHeap);
  EXPECT_LE(deeper - deep, 1000 * kLevelHeap);
  EXPECT_LE(deeper - deep, 2 * (deep - shallow) + kCallHeap);
  std::cout << "[  figures ] heap peak at depth 500, 1000, 2000: " << shallow
            << ", " << deep << ", " << deeper << " bytes" << std::endl;
}

// A directory of this many files "file0", "file1", ...; every failEvery'th
// one (none for 0) is removed once listed, so that it fails to open and is
// recorded. Returns the heap peak of the call.
size_t widePeak(int entries, int failEvery, host::Call *outcome) {
  emulated::reset();
  const std::string directory = R"(C:\w)";
  emulated::addDirectory(directory);
  for (int index = 0; index < entries; index++) {
    std::string file = directory + R"(\file)" + std::to_string(index);
    EXPECT_TRUE(emulated::addFile(file)) << index;
    if (failEvery != 0 && index % failEvery == 0)
      emulated::removeAfterListing(file);
  }
  *outcome = host::call(directory, 0);
  expectNothingLeft(std::to_string(entries) + " entries");
  return emulated::peakBytes();
}

TEST_F(DeepWideTest, WideDirectoryNeedsNoMoreHeapThanANarrowOne) {
  const int kEntries = 100000;
  host::Call narrow;
  const size_t narrowPeak = widePeak(10, 0, &narrow);
  ASSERT_EQ(narrow.result, SETPERM_OK);
  host::Call outcome;
  const size_t peak = widePeak(kEntries, 0, &outcome);

  EXPECT_EQ(outcome.result, SETPERM_OK);
  walk::expectHandedBack(outcome, false, "wide directory");
  std::vector<emulated::Write> writes = emulated::writeLog();
  ASSERT_EQ(writes.size(), size_t(kEntries) + 1);
  EXPECT_EQ(writes.front().target, R"(C:\w)");
  for (int index : {0, 1, kEntries / 2, kEntries - 1}) {
    std::string path = R"(C:\w\file)" + std::to_string(index);
    EXPECT_EQ(writes[index + 1].target, path);
    EXPECT_EQ(daclOf(path), kRewritten) << path;
  }
  // One listing buffer, refilled batch after batch.
  EXPECT_LE(peak, narrowPeak);
  std::cout << "[  figures ] wide directory: " << kEntries
            << " entries, heap peak " << peak << " bytes (" << narrowPeak
            << " for 10 entries)" << std::endl;
}

TEST_F(DeepWideTest, WideDirectoryNeedsHeapOnlyForItsFailedPaths) {
  const int kEntries = 20000, kFailEvery = 4;
  host::Call clean;
  const size_t cleanPeak = widePeak(kEntries, 0, &clean);
  ASSERT_EQ(clean.result, SETPERM_OK);
  host::Call outcome;
  const size_t peak = widePeak(kEntries, kFailEvery, &outcome);

  EXPECT_EQ(outcome.result, SETPERM_FAILED);
  ASSERT_EQ(outcome.paths.size(), size_t(kEntries / kFailEvery));
  EXPECT_EQ(outcome.paths.front(), R"(C:\w\file0)");
  EXPECT_EQ(outcome.paths.back(),
            R"(C:\w\file)" + std::to_string(kEntries - kFailEvery));
  size_t recorded = 0;
  for (const std::string &path : outcome.paths)
    recorded += path.size() + 1 + kRecordOverhead;
  EXPECT_LE(peak, cleanPeak + recorded);
  std::cout << "[  figures ] " << outcome.paths.size()
            << " failed paths: heap peak " << peak << " bytes against "
            << cleanPeak << " without" << std::endl;
}

}  // namespace
