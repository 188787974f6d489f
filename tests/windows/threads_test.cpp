// Several threads of one host process calling setPermissions at once, each
// on a tree of its own under the temporary directory, through the DLL as a
// host loads it. The test holds one directory of each tree open without
// sharing, so the library cannot open it to list it and reports it as
// failed, without entering it: every call must hand back exactly its own
// tree's path, whatever the other threads do at the same time, and leave
// nothing for the host but that array. Each tree also holds an entry whose
// path is longer than MAX_PATH, which is rewritten like any other.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows_test_support.h"

namespace {

using wintest::createEmptyFile;
using wintest::extended;
using wintest::kCountSentinel;
using wintest::removeTree;
using wintest::SetPermissionsFunction;
using FreeFunction = void (*)(void *);

const int kThreads = 8;
const int kRounds = 6;

bool makeDirectory(const std::wstring &path) {
  return CreateDirectoryW(extended(path).c_str(), nullptr) != 0;
}

// ASCII text as the narrow string the library takes and hands back.
std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

// The DACL of an object as Wine reports it (derived from the Unix mode, so
// it tells whether a write reached the object); empty when it cannot be
// read.
std::string daclBytes(const std::wstring &path) {
  DWORD needed = 0;
  GetFileSecurityW(extended(path).c_str(), DACL_SECURITY_INFORMATION, nullptr,
                   0, &needed);
  if (needed == 0) return std::string();
  std::string buffer(needed, '\0');
  if (!GetFileSecurityW(extended(path).c_str(), DACL_SECURITY_INFORMATION,
                        &buffer[0], needed, &needed))
    return std::string();
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(&buffer[0], &present, &dacl, &defaulted) ||
      !present || dacl == nullptr)
    return std::string("(no DACL)");
  return std::string(reinterpret_cast<const char *>(dacl), dacl->AclSize);
}

// One thread's tree: tN\a.txt, tN\sub\b.txt, tN\sub\deep\c.txt, and in
// tN\sub an entry whose name makes its path longer than MAX_PATH.
struct Tree {
  std::wstring root;
  std::wstring held;      // tN\sub\deep: the one path each call hands back
  std::wstring longPath;  // rewritten, not reported
  HANDLE holder = INVALID_HANDLE_VALUE;  // held open without sharing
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
      // Three characters beyond the 259 a path without the \\?\ prefix
      // may have.
      size_t nameLength = 262 - (sub.size() + 1);
      ASSERT_LE(nameLength, 255u) << "temporary directory path too short";
      tree.longPath = sub + L"\\" + std::wstring(nameLength, L'a' + index % 26);
      tree.held = sub + L"\\deep";
      ASSERT_TRUE(makeDirectory(tree.root));
      ASSERT_TRUE(makeDirectory(sub));
      ASSERT_TRUE(makeDirectory(tree.held));
      ASSERT_TRUE(createEmptyFile(tree.root + L"\\a.txt"));
      ASSERT_TRUE(createEmptyFile(sub + L"\\b.txt"));
      ASSERT_TRUE(createEmptyFile(tree.held + L"\\c.txt"));
      ASSERT_TRUE(createEmptyFile(tree.longPath))
          << "cannot create the long entry";
      // Share mode 0: every later open asking to list the directory fails
      // with a sharing violation until the handle is closed.
      tree.holder = CreateFileW(extended(tree.held).c_str(),
                                FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(tree.holder, INVALID_HANDLE_VALUE) << "cannot hold " << index;
      trees_.push_back(tree);
    }
  }

  void TearDown() override {
    for (Tree &tree : trees_) {
      if (tree.holder != INVALID_HANDLE_VALUE) CloseHandle(tree.holder);
    }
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
  // The DACLs before any call: the long entry and a.txt start alike, and
  // what lies below the held directory must stay as it is.
  std::vector<std::string> longBefore, belowHeldBefore;
  for (int index = 0; index < kThreads; index++) {
    const Tree &tree = trees_[index];
    longBefore.push_back(daclBytes(tree.longPath));
    belowHeldBefore.push_back(daclBytes(tree.held + L"\\c.txt"));
    ASSERT_FALSE(longBefore.back().empty()) << "tree " << index;
    ASSERT_EQ(longBefore.back(), daclBytes(tree.root + L"\\a.txt"))
        << "tree " << index;
  }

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
                std::vector<std::string>{narrow(trees_[index].held)})
          << label;
    }
    // The long entry was rewritten like its neighbours (Wine shows a write
    // as a change of the mode, hence of the DACL it reports); nothing below
    // the directory that could not be listed was.
    const Tree &tree = trees_[index];
    std::string label = "tree " + std::to_string(index);
    std::string longAfter = daclBytes(tree.longPath);
    EXPECT_NE(longAfter, longBefore[index])
        << label << ": long entry untouched";
    EXPECT_EQ(longAfter, daclBytes(tree.root + L"\\a.txt")) << label;
    EXPECT_EQ(daclBytes(tree.held + L"\\c.txt"), belowHeldBefore[index])
        << label << ": an object below the held directory was rewritten";
  }
}

}  // namespace
