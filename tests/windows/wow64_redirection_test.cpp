// What a 32-bit host on 64-bit Windows meets in the system directory: the
// file system redirection of WoW64 applies to setPermissions as to any file
// call of the process, since the library runs on the caller's thread.
// C:\Windows\System32 names SysWOW64 for a 32-bit process;
// C:\Windows\Sysnative names the real System32; and
// Wow64DisableWow64FsRedirection, on the calling thread, makes System32
// mean System32 again until Wow64RevertWow64FsRedirection. The host guide
// tells host authors the same.
//
// Each test makes two directories of its own, one in the real System32 and
// one in SysWOW64 (through the 32-bit view), and removes them after; the
// result code shows which of the two the library saw (SETPERM_NOT_FOUND for
// the one that is not there). Built for x86 only; skipped in a process that
// does not run under WoW64 (32-bit Windows has no redirection).
#include <gtest/gtest.h>

#include <string>

#include "windows_test_support.h"

namespace {

std::string narrow(const std::wstring &wide) {
  return std::string(wide.begin(), wide.end());  // ASCII names only
}

class Wow64RedirectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BOOL wow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
    if (!wow64) GTEST_SKIP() << "not a WoW64 process: no redirection";

    library_ = wintest::loadSetperm(&setPermissions_);
    ASSERT_NE(library_, nullptr) << "setperm.dll does not load";
    ASSERT_NE(setPermissions_, nullptr) << "no export setPermissions";

    wchar_t windows[MAX_PATH];
    UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(length, 0u);
    ASSERT_LT(length, static_cast<UINT>(MAX_PATH));
    windows_ = windows;
    name_ = L"setperm-redirection-" + std::to_wstring(GetCurrentProcessId());
    // Sysnative reaches the real System32; System32 reaches SysWOW64.
    native_ = windows_ + L"\\Sysnative\\" + name_ + L"-native";
    wow_ = windows_ + L"\\System32\\" + name_ + L"-wow";
    ASSERT_TRUE(CreateDirectoryW(native_.c_str(), nullptr))
        << "cannot create " << narrow(native_) << ": " << GetLastError();
    ASSERT_TRUE(CreateDirectoryW(wow_.c_str(), nullptr))
        << "cannot create " << narrow(wow_) << ": " << GetLastError();
  }

  void TearDown() override {
    if (!native_.empty()) RemoveDirectoryW(native_.c_str());
    if (!wow_.empty()) RemoveDirectoryW(wow_.c_str());
    if (library_ != nullptr) FreeLibrary(library_);
  }

  int call(const std::wstring &path) {
    char **failed = wintest::kArraySentinel;
    int count = wintest::kCountSentinel;
    return setPermissions_(narrow(path).c_str(), MODE_ADMINS_ONLY, &failed,
                           &count);
  }

  std::wstring system32(const std::wstring &suffix) {
    return windows_ + L"\\System32\\" + name_ + suffix;
  }

  HMODULE library_ = nullptr;
  SetPermissionsProc setPermissions_ = nullptr;
  std::wstring windows_, name_, native_, wow_;
};

TEST_F(Wow64RedirectionTest, System32MeansSysWow64ToA32BitCaller) {
  EXPECT_EQ(call(system32(L"-native")), SETPERM_NOT_FOUND)
      << "the real System32's directory was reached through System32";
  EXPECT_EQ(call(system32(L"-wow")), SETPERM_OK)
      << "SysWOW64's directory was not reached through System32";
  EXPECT_EQ(call(windows_ + L"\\SysWOW64\\" + name_ + L"-wow"), SETPERM_OK);
}

TEST_F(Wow64RedirectionTest, SysnativeReachesTheRealSystem32) {
  EXPECT_EQ(call(windows_ + L"\\Sysnative\\" + name_ + L"-native"), SETPERM_OK);
  EXPECT_EQ(call(windows_ + L"\\Sysnative\\" + name_ + L"-wow"),
            SETPERM_NOT_FOUND);
}

TEST_F(Wow64RedirectionTest, DisablingRedirectionOnTheCallingThreadHolds) {
  PVOID saved = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&saved)) << GetLastError();
  int native = call(system32(L"-native"));
  int wow = call(system32(L"-wow"));
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(saved)) << GetLastError();
  EXPECT_EQ(native, SETPERM_OK) << "redirection off: System32 is System32";
  EXPECT_EQ(wow, SETPERM_NOT_FOUND)
      << "redirection off: SysWOW64's directory was still reached";
  // Reverted: System32 is SysWOW64 again.
  EXPECT_EQ(call(system32(L"-native")), SETPERM_NOT_FOUND);
}

}  // namespace
