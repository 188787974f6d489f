// Deep and wide trees: a chain of directories deeper than the walk's path
// buffers reach, and one directory of 100,000 entries. The walk must get to
// the deepest level its buffers allow and record the one beyond, and its
// heap use must not grow with the depth or with the size of a directory.
//
// The wide case takes a second or two here, half a minute under valgrind,
// where it runs as a test of its own (tests/host/valgrind.cmake).

#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "sddl.h"
#include "setperm.h"

namespace {

// What the standard mode writes over the volume's default DACL (LocalSystem
// allowed 0x001F01FF).
const char kRewritten[] =
    "D:(A;OICI;0x1200A9;;;AU)(A;OICI;0x101F01FF;;;BA)(A;OICI;0x1F01FF;;;SY)";
const char kUntouched[] = "D:(A;;0x1F01FF;;;SY)";

// The heap one object's rewrite needs at most (descriptor, summary,
// composition, new DACL), with room to spare: the whole walk may need no
// more, however deep or wide the tree, since it keeps its paths on the
// stack and releases each object's blocks before the next.
const size_t kObjectHeap = 1024;

struct Outcome {
  int result = -1;
  bool handedBack = false;
  std::vector<std::string> failed;
};

Outcome run(const std::string &path) {
  static char *sentinelArray[1];
  char **array = sentinelArray;
  int count = -7;
  Outcome outcome;
  outcome.result = setPermissions(path.c_str(), 0, &array, &count);
  if (array == sentinelArray && count == -7) return outcome;
  outcome.handedBack = true;
  for (int index = 0; index < count; index++) {
    outcome.failed.push_back(array[index]);
    emulatedFree(array[index]);
  }
  emulatedFree(array);
  return outcome;
}

std::string daclOf(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security)) return "<no object>";
  return sddl::formatDacl(security);
}

class DeepWideTest : public ::testing::Test {
 protected:
  void SetUp() override { emulated::reset(); }
  void TearDown() override {
    EXPECT_EQ(emulated::liveBlocks(), 0) << "a block was left allocated";
    EXPECT_EQ(emulated::openEnumerations(), 0u)
        << "an enumeration was left open";
    emulated::reset();
  }
};

TEST_F(DeepWideTest, DeepChainIsWalkedAsFarAsThePathBuffersReach) {
  // C:\d, then "x" below it level after level: level i has the path
  // C:\d followed by i times "\x", 4 + 2i characters, and holds a file "f"
  // and the next level.
  const int kLevels = 130;
  std::vector<std::string> levels = {"C:\\d"};
  ASSERT_TRUE(emulated::addDirectory(levels[0]));
  for (int level = 1; level <= kLevels; level++) {
    ASSERT_TRUE(emulated::addFile(levels.back() + "\\f")) << level;
    levels.push_back(levels.back() + "\\x");
    ASSERT_TRUE(emulated::addDirectory(levels.back())) << level;
  }
  // The deepest level that can still be listed has a path of at most 257
  // characters: level 126 (256). Level 127 (258) is rewritten, since its
  // path fits the child buffer, but cannot be listed, and is recorded.
  const int kListed = 126;
  ASSERT_LE(levels[kListed].size(), size_t(MAX_PATH - 3));
  ASSERT_GT(levels[kListed + 1].size(), size_t(MAX_PATH - 3));

  Outcome outcome = run(levels[0]);

  EXPECT_EQ(outcome.result, SETPERM_FAILED);
  EXPECT_EQ(outcome.failed, std::vector<std::string>{levels[kListed + 1]});
  std::vector<std::string> expected;
  for (int level = 0; level <= kListed; level++) {
    expected.push_back(levels[level]);
    expected.push_back(levels[level] + "\\f");
  }
  expected.push_back(levels[kListed + 1]);
  std::vector<std::string> written;
  for (const emulated::Write &write : emulated::writeLog())
    written.push_back(write.path);
  EXPECT_EQ(written, expected);

  EXPECT_EQ(daclOf(levels[kListed] + "\\f"), kRewritten);
  EXPECT_EQ(daclOf(levels[kListed + 1]), kRewritten);
  EXPECT_EQ(daclOf(levels[kListed + 1] + "\\f"), kUntouched);
  EXPECT_EQ(daclOf(levels[kListed + 2]), kUntouched);
  // The walk keeps its paths on the stack: the heap holds one object's
  // blocks at a time, and the one failed path.
  EXPECT_LT(emulated::peakBytes(), kObjectHeap);
  std::cout << "[  figures ] deep chain: " << kLevels << " levels, "
            << written.size() << " objects written, heap peak "
            << emulated::peakBytes() << " bytes" << std::endl;
}

TEST_F(DeepWideTest, WideDirectoryNeedsNoMoreHeapThanOneObject) {
  const int kEntries = 100000;
  const std::string directory = "C:\\w";
  ASSERT_TRUE(emulated::addDirectory(directory));
  for (int index = 0; index < kEntries; index++)
    ASSERT_TRUE(emulated::addFile(directory + "\\file" + std::to_string(index)))
        << index;

  Outcome outcome = run(directory);

  EXPECT_EQ(outcome.result, SETPERM_OK);
  EXPECT_FALSE(outcome.handedBack);
  std::vector<emulated::Write> writes = emulated::writeLog();
  ASSERT_EQ(writes.size(), size_t(kEntries) + 1);
  EXPECT_EQ(writes.front().path, directory);
  for (int index : {0, 1, kEntries / 2, kEntries - 1}) {
    std::string path = directory + "\\file" + std::to_string(index);
    EXPECT_EQ(writes[index + 1].path, path);
    EXPECT_EQ(daclOf(path), kRewritten) << path;
  }
  EXPECT_LT(emulated::peakBytes(), kObjectHeap);
  std::cout << "[  figures ] wide directory: " << kEntries
            << " entries, heap peak " << emulated::peakBytes() << " bytes"
            << std::endl;
}

}  // namespace
