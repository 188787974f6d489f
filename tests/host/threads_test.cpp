// Several threads calling setPermissions at once, each on a tree of its own
// on the one emulated volume (every emulated operation takes the volume's
// lock; the library itself takes none). Each call must come out as if it
// had run alone: its own result, only its own failed paths, and the DACL
// the rules give for every object of its tree. Built with ThreadSanitizer
// (preset host-tsan), this is the race check of the library.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dacl_reference.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/platform_probe.h"
#include "host_call.h"
#include "sddl.h"
#include "setperm.h"
#include "tree.h"
#include "volume.h"

namespace {

const int kThreads = 8;
const int kRounds = 4;

using emulated::Op;

// The same shape for every thread, below its top directory, with DACLs
// that each limit the grants in another way and three objects that fail:
// one whose write is refused, one whose descriptor cannot be read and one
// that cannot be opened.
const std::vector<tree::Entry> &threadTree() {
  static const std::vector<tree::Entry> entries = {
      {"a.txt", "D:(A;;0x1200A9;;;AU)(D;;SD;;;BA)(A;;FA;;;WD)", {}},
      {"b.txt", "D:(D;;GA;;;AU)(A;;FR;;;BA)", {}},
      {"sub/", "D:NULL", {}},
      {"sub/c.txt", "D:(A;;FA;;;BA)", {Op::SetKernelObjectSecurity}},
      {"sub/deep/", "D:", {}},
      {"sub/deep/d.txt", "D:(D;;0x2;;;SY)(A;;FA;;;SY)(OA;;0x89;;;AU)", {}},
      {"sub/deep/e.txt", "", {Op::NtOpenFile}},
      {"sub/f.txt", "", {Op::GetKernelObjectSecurity}},
      {"g.txt", "D:(A;;0x10000000;;;SY)", {}},
  };
  return entries;
}

// One thread's tree and what its call must leave.
struct Tree {
  std::string root;
  int mode;
  std::vector<std::string> paths;    // the objects, top first
  std::vector<std::string> before;   // their DACLs before the call
  std::vector<std::string> refused;  // in walk order
};

// What the rules make of an object's DACL in the given mode; on NT 4 the
// Authenticated Users grant also carries GENERIC_READ and GENERIC_EXECUTE.
std::string rewritten(const std::string &before, int mode, bool ntFour) {
  emulated::Security security = sddl::security(before);
  std::vector<reference::Ace> aces;
  if (security.daclPresent && !security.daclNull)
    reference::parseAcl(security.dacl, &aces);
  std::vector<reference::Grant> grants = reference::ruleGrants(mode);
  if (ntFour && mode != MODE_ADMINS_ONLY) grants[0].mask = 0xA01200A9u;
  return "D:" + sddl::formatAcl(
                    reference::grantAcl(reference::limitGrants(aces, grants)));
}

bool buildTree(int index, Tree *tree) {
  tree->root = "C:\\thread" + std::to_string(index);
  tree->mode = index % 2 == 0 ? 0 : MODE_ADMINS_ONLY;
  if (!emulated::addDirectory(tree->root) ||
      !tree::buildEntries(tree->root, threadTree()))
    return false;
  tree->paths = {tree->root};
  for (const tree::Entry &entry : threadTree()) {
    tree->paths.push_back(tree::path(tree->root, entry.line));
    if (!entry.refused.empty()) tree->refused.push_back(tree->paths.back());
  }
  for (const std::string &path : tree->paths)
    tree->before.push_back(daclOf(path));
  return true;
}

// The fixture resets the NT 4 flag, which outlives every call by design,
// for the other tests of this process.
class ThreadsTest : public EmulatedTest {
 protected:
  // Runs kThreads calls at once, kRounds times, on fresh trees.
  static void runConcurrently(bool ntFour);
};

void ThreadsTest::runConcurrently(bool ntFour) {
  for (int round = 0; round < kRounds; round++) {
    emulated::reset();
    if (ntFour) emulated::setVersion(VER_PLATFORM_WIN32_NT, 4);
    std::vector<Tree> trees(kThreads);
    for (int index = 0; index < kThreads; index++)
      ASSERT_TRUE(buildTree(index, &trees[index])) << index;

    // Every thread waits at the gate, so that the calls overlap.
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::vector<host::Call> results(kThreads);
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; index++) {
      threads.emplace_back([&, index] {
        {
          std::unique_lock<std::mutex> lock(gate);
          opened.wait(lock, [&] { return open; });
        }
        results[index] = host::call(trees[index].root, trees[index].mode);
      });
    }
    {
      std::lock_guard<std::mutex> lock(gate);
      open = true;
    }
    opened.notify_all();
    for (std::thread &thread : threads) thread.join();

    for (int index = 0; index < kThreads; index++) {
      const Tree &tree = trees[index];
      std::string label = "round " + std::to_string(round) + ", thread " +
                          std::to_string(index);
      EXPECT_EQ(results[index].result, SETPERM_FAILED) << label;
      EXPECT_TRUE(results[index].handedBack()) << label;
      EXPECT_EQ(results[index].paths, tree.refused) << label;
      for (size_t item = 0; item < tree.paths.size(); item++) {
        const std::string &path = tree.paths[item];
        bool refused = std::find(tree.refused.begin(), tree.refused.end(),
                                 path) != tree.refused.end();
        EXPECT_EQ(daclOf(path),
                  refused ? tree.before[item]
                          : rewritten(tree.before[item], tree.mode, ntFour))
            << label << ": " << path;
      }
      // The thread's own writes, in the order of its walk.
      std::vector<std::string> writes;
      for (const emulated::Write &write : emulated::writeLog())
        if (write.path.compare(0, tree.root.size() + 1, tree.root + "\\") ==
                0 ||
            write.path == tree.root)
          writes.push_back(write.path);
      std::vector<std::string> expected;
      for (const std::string &path : tree.paths)
        if (std::find(tree.refused.begin(), tree.refused.end(), path) ==
            tree.refused.end())
          expected.push_back(path);
      EXPECT_EQ(writes, expected) << label;
    }
    expectNothingLeft("round " + std::to_string(round));
  }
}

TEST_F(ThreadsTest, ConcurrentCallsOnSeparateTreesComeOutAsAlone) {
  runConcurrently(false);
}

// Every call sets the process-wide NT 4 flag while others read it for
// their Authenticated Users grant.
TEST_F(ThreadsTest, ConcurrentCallsOnNtFourShareItsFlag) {
  runConcurrently(true);
  EXPECT_EQ(ntFourPlatform, 1);
}

}  // namespace
