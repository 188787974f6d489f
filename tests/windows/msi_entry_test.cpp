// Loads setperm-msi.dll as the installer loads a custom action's DLL:
// LoadLibraryW, then GetProcAddress by the DllEntry name a package writes,
// SetPermissionsCA. The DLL answers to that name alone (not the decorated
// __stdcall name, not the library's own export), and a call on a handle
// that is no install session cannot read its data and fails the action.
#include <gtest/gtest.h>

#include <windows.h>

namespace {

typedef UINT(WINAPI *CustomActionEntry)(unsigned long install);

class MsiEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadLibraryW(L"setperm-msi.dll");
    ASSERT_NE(module_, nullptr) << "LoadLibraryW: " << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  HMODULE module_ = nullptr;
};

TEST_F(MsiEntryTest, AnswersToTheEntryNameAlone) {
  EXPECT_NE(GetProcAddress(module_, "SetPermissionsCA"), nullptr);
  for (const char *name :
       {"SetPermissionsCA@4", "_SetPermissionsCA@4", "setPermissions"})
    EXPECT_EQ(GetProcAddress(module_, name), nullptr) << name;
}

TEST_F(MsiEntryTest, NoSessionFailsTheAction) {
  CustomActionEntry entry = reinterpret_cast<CustomActionEntry>(
      reinterpret_cast<void *>(GetProcAddress(module_, "SetPermissionsCA")));
  ASSERT_NE(entry, nullptr);
  // Twice: the call leaves the stack as the convention says (on x86 a
  // mismatch would show on the second call, or crash).
  EXPECT_EQ(entry(0), static_cast<UINT>(ERROR_INSTALL_FAILURE));
  EXPECT_EQ(entry(0), static_cast<UINT>(ERROR_INSTALL_FAILURE));
}

}  // namespace
