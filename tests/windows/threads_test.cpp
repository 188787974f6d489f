// Several threads of one host process calling setPermissions at once, each
// on a tree of its own under the temporary directory, through the DLL as a
// host loads it. Each tree holds an entry whose path is too long for the
// walk, which the library reports as failed without touching it: every call
// must hand back exactly its own tree's path, whatever the other threads
// do at the same time, and leave nothing for the host but that array.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows_test_support.h"

namespace {

using wintest::extended;
using wintest::kCountSentinel;
using wintest::removeTree;
using wintest::SetPermissionsFunction;
using FreeFunction = void (*)(void *);

const int kThreads = 8;
const int kRounds = 6;

bool writeFile(const std::wstring &path) {
  HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool makeDirectory(const std::wstring &path) {
  return CreateDirectoryW(extended(path).c_str(), nullptr) != 0;
}

// ASCII text as the narrow string the library takes and hands back.
std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

// One thread's tree: tN\a.txt, tN\sub\b.txt, tN\sub\deep\c.txt, and in
// tN\sub an entry whose name makes its path longer than the walk's buffer.
struct Tree {
  std::wstring root;
  std::wstring longPath;  // the one path each call must hand back
};

// What one call gave back.
struct Call {
  int result = -1;
  bool arrayUntouched = false;
  int count = kCountSentinel;
  std::vector<std::string> paths;
};

class ThreadsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    library_ = wintest::loadSetperm(&setPermissions_);
    // The array and its strings come from the runtime the DLL links.
    HMODULE runtime = GetModuleHandleW(L"msvcrt.dll");
    if (runtime != nullptr) {
      free_ = reinterpret_cast<FreeFunction>(
          reinterpret_cast<void *>(GetProcAddress(runtime, "free")));
    }
  }

  static void TearDownTestSuite() {
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = nullptr;
    setPermissions_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(library_, nullptr) << "LoadLibraryW of setperm.dll failed";
    ASSERT_NE(setPermissions_, nullptr) << "no export setPermissions";
    ASSERT_NE(free_, nullptr) << "msvcrt.dll's free not found";
    scratch_ = wintest::scratchDirectory(L"setperm-threads-");
    ASSERT_FALSE(scratch_.empty())
        << "GetTempPathW failed or its path is longer than MAX_PATH";
    removeTree(scratch_);
    ASSERT_TRUE(makeDirectory(scratch_));
    for (int index = 0; index < kThreads; index++) {
      Tree tree;
      tree.root = scratch_ + L"\\t" + std::to_wstring(index);
      std::wstring sub = tree.root + L"\\sub";
      // Three characters beyond the 259 a child path may have.
      size_t nameLength = 262 - (sub.size() + 1);
      ASSERT_LE(nameLength, 255u) << "temporary directory path too short";
      tree.longPath = sub + L"\\" + std::wstring(nameLength, L'a' + index % 26);
      ASSERT_TRUE(makeDirectory(tree.root));
      ASSERT_TRUE(makeDirectory(sub));
      ASSERT_TRUE(makeDirectory(sub + L"\\deep"));
      ASSERT_TRUE(writeFile(tree.root + L"\\a.txt"));
      ASSERT_TRUE(writeFile(sub + L"\\b.txt"));
      ASSERT_TRUE(writeFile(sub + L"\\deep\\c.txt"));
      ASSERT_TRUE(writeFile(tree.longPath)) << "cannot create the long entry";
      trees_.push_back(tree);
    }
  }

  void TearDown() override {
    if (!scratch_.empty()) removeTree(scratch_);
  }

  // One call as a host makes it, with sentinels in both out-variables; the
  // array handed back is copied and released with the runtime's free.
  static Call callOnce(const Tree &tree, int mode) {
    static char *sentinelTarget[1];
    char **const arraySentinel = sentinelTarget;
    char **array = arraySentinel;
    Call call;
    call.result =
        setPermissions_(narrow(tree.root).c_str(), mode, &array, &call.count);
    call.arrayUntouched = array == arraySentinel;
    if (!call.arrayUntouched && call.count >= 0) {
      for (int item = 0; item < call.count; item++) {
        call.paths.push_back(array[item]);
        free_(array[item]);
      }
      free_(array);
    }
    return call;
  }

  static HMODULE library_;
  static SetPermissionsFunction setPermissions_;
  static FreeFunction free_;
  std::wstring scratch_;
  std::vector<Tree> trees_;
};

HMODULE ThreadsTest::library_ = nullptr;
SetPermissionsFunction ThreadsTest::setPermissions_ = nullptr;
FreeFunction ThreadsTest::free_ = nullptr;

TEST_F(ThreadsTest, ConcurrentCallsHandBackOnlyTheirOwnFailures) {
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::vector<Call>> calls(kThreads);
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; index++) {
    threads.emplace_back([&, index] {
      {
        std::unique_lock<std::mutex> lock(gate);
        opened.wait(lock, [&] { return open; });
      }
      for (int round = 0; round < kRounds; round++)
        calls[index].push_back(callOnce(
            trees_[index], (index + round) % 2 == 0 ? 0 : MODE_ADMINS_ONLY));
    });
  }
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  for (std::thread &thread : threads) thread.join();

  for (int index = 0; index < kThreads; index++) {
    for (int round = 0; round < kRounds; round++) {
      const Call &call = calls[index][round];
      std::string label = "thread " + std::to_string(index) + ", round " +
                          std::to_string(round);
      EXPECT_EQ(call.result, SETPERM_FAILED) << label;
      EXPECT_FALSE(call.arrayUntouched) << label << ": nothing handed back";
      EXPECT_EQ(call.count, 1) << label;
      EXPECT_EQ(call.paths,
                std::vector<std::string>{narrow(trees_[index].longPath)})
          << label;
    }
  }
}

}  // namespace
