// Loads setperm.dll the way a host program does: LoadLibraryW from the
// directory of the running program, then GetProcAddress by the exports'
// plain names. Each row calls setPermissions on a path in a fresh tree under
// the temporary directory, and setPermissionsW on the same path in a tree
// whose names no legacy code page holds, and checks the result code and
// that the two out-variables kept their sentinels.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>

#include "windows_test_support.h"

namespace {

using wintest::kArraySentinel;
using wintest::kCountSentinel;
using wintest::removeTree;
using wintest::SetPermissionsFunction;
using wintest::SetPermissionsWFunction;

// The wide path in the ANSI code page, the encoding setPermissions takes;
// empty when a character has no ANSI form.
std::string toAnsi(const std::wstring &wide) {
  BOOL lossy = FALSE;
  int size = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0,
                                 nullptr, &lossy);
  if (size <= 0 || lossy) return std::string();
  std::string narrow(size, '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &narrow[0], size, nullptr,
                      nullptr);
  narrow.resize(size - 1);
  return narrow;
}

bool writeFile(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, "x", 1, &written, nullptr);
  CloseHandle(file);
  return ok && written == 1;
}

// The names of the wide tree, each standing for one of the ASCII tree's:
// Cyrillic, CJK, and characters outside the Basic Multilingual Plane
// (surrogate pairs).
std::wstring wideNames(const std::wstring &path) {
  const std::pair<const wchar_t *, const wchar_t *> names[] = {
      {L"tree", L"\u0414\u0430\u043d\u043d\u044b\u0435"},  // Данные
      {L"sub", L"\U0001F600"},
      {L"deeper", L"\u30c7\u30fc\u30bf"},  // データ
      {L"a.txt", L"\u6587.txt"},
      {L"c.txt", L"\U0001F389.txt"},
      {L"absent.txt", L"\u6b20\u843d.txt"},
  };
  std::wstring out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring part = path.substr(start, end - start);
    for (const auto &name : names) {
      if (part == name.first) part = name.second;
    }
    out += part;
    if (end < path.size()) out += L'\\';
    start = end + 1;
  }
  return out;
}

struct CallCase {
  const char *name;     // test name suffix
  const wchar_t *path;  // below the scratch directory
  int mode;             // passed through unchanged
  int expectedResult;   // result code of setPermissions
};

void PrintTo(const CallCase &row, std::ostream *out) { *out << row.name; }

// The scratch directory holds
//   tree\a.txt, tree\b.txt, tree\sub\c.txt, tree\sub\deeper\d.txt
// and nothing else. Every object is created by this process, so its DACL
// write succeeds: as root under Wine every write succeeds, and as an
// ordinary user the process owns each file.
const CallCase kCallCases[] = {
    {"MissingFileInExistingDirectory", L"tree\\absent.txt", 0,
     SETPERM_NOT_FOUND},
    {"MissingFileAdminsOnly", L"tree\\absent.txt", MODE_ADMINS_ONLY,
     SETPERM_NOT_FOUND},
    // The attribute query fails with ERROR_PATH_NOT_FOUND, not
    // ERROR_FILE_NOT_FOUND, when a parent is missing.
    {"MissingParentDirectory", L"absent\\child.txt", 0, SETPERM_FAILED},
    {"MissingParentAdminsOnly", L"absent\\deeper\\child.txt", MODE_ADMINS_ONLY,
     SETPERM_FAILED},
    {"SingleFile", L"tree\\a.txt", 0, SETPERM_OK},
    {"SingleFileAdminsOnly", L"tree\\sub\\c.txt", MODE_ADMINS_ONLY, SETPERM_OK},
    {"Tree", L"tree", 0, SETPERM_OK},
    {"TreeAdminsOnly", L"tree", MODE_ADMINS_ONLY, SETPERM_OK},
    {"SubtreeNegativeMode", L"tree\\sub", -1, SETPERM_OK},
};

class LoadLibraryTest : public ::testing::TestWithParam<CallCase> {
 protected:
  static void SetUpTestSuite() {
    library_ = wintest::loadSetperm(&setPermissions_);
    wideLibrary_ = wintest::loadSetpermWide(&setPermissionsW_);
  }

  static void TearDownTestSuite() {
    if (wideLibrary_ != nullptr) FreeLibrary(wideLibrary_);
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = wideLibrary_ = nullptr;
    setPermissions_ = nullptr;
    setPermissionsW_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(library_, nullptr)
        << "LoadLibraryW of setperm.dll beside the program failed";
    ASSERT_NE(setPermissions_, nullptr)
        << "GetProcAddress(\"setPermissions\") failed";
    ASSERT_NE(setPermissionsW_, nullptr)
        << "GetProcAddress(\"setPermissionsW\") failed";

    scratch_ = wintest::scratchDirectory(L"setperm-load-");
    ASSERT_FALSE(scratch_.empty())
        << "GetTempPathW failed or its path is longer than MAX_PATH";
    removeTree(scratch_);
    ASSERT_TRUE(CreateDirectoryW(scratch_.c_str(), nullptr));
    for (bool wide : {false, true}) {
      for (const wchar_t *directory :
           {L"tree", L"tree\\sub", L"tree\\sub\\deeper"}) {
        std::wstring path = scratch_ + L"\\" + name(directory, wide);
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr))
            << "cannot create " << toAnsi(directory) << (wide ? " (wide)" : "");
      }
      for (const wchar_t *file :
           {L"tree\\a.txt", L"tree\\b.txt", L"tree\\sub\\c.txt",
            L"tree\\sub\\deeper\\d.txt"}) {
        ASSERT_TRUE(writeFile(scratch_ + L"\\" + name(file, wide)))
            << "cannot create " << toAnsi(file) << (wide ? " (wide)" : "");
      }
    }
  }

  void TearDown() override {
    if (!scratch_.empty()) removeTree(scratch_);
  }

  static std::wstring name(const wchar_t *path, bool wide) {
    return wide ? wideNames(path) : std::wstring(path);
  }

  static HMODULE library_;
  static HMODULE wideLibrary_;
  static SetPermissionsFunction setPermissions_;
  static SetPermissionsWFunction setPermissionsW_;
  std::wstring scratch_;
};

HMODULE LoadLibraryTest::library_ = nullptr;
HMODULE LoadLibraryTest::wideLibrary_ = nullptr;
SetPermissionsFunction LoadLibraryTest::setPermissions_ = nullptr;
SetPermissionsWFunction LoadLibraryTest::setPermissionsW_ = nullptr;

TEST_P(LoadLibraryTest, ResultCodeAndOutVariables) {
  const CallCase &row = GetParam();
  std::string path = toAnsi(scratch_ + L"\\" + row.path);
  ASSERT_FALSE(path.empty()) << row.name << ": path has no ANSI form";

  char **failedPathArray = kArraySentinel;
  int failedPathCount = kCountSentinel;
  int result = setPermissions_(path.c_str(), row.mode, &failedPathArray,
                               &failedPathCount);

  EXPECT_EQ(result, row.expectedResult) << row.name << ": " << path;
  EXPECT_EQ(failedPathArray, kArraySentinel)
      << row.name << ": failedPathArray was written";
  EXPECT_EQ(failedPathCount, kCountSentinel)
      << row.name << ": failedPathCount was written";

  std::wstring widePath = scratch_ + L"\\" + wideNames(row.path);
  wchar_t **const wideSentinel = reinterpret_cast<wchar_t **>(kArraySentinel);
  wchar_t **wideArray = wideSentinel;
  int wideCount = kCountSentinel;
  result = setPermissionsW_(widePath.c_str(), row.mode, &wideArray, &wideCount);
  EXPECT_EQ(result, row.expectedResult) << row.name << ", setPermissionsW";
  EXPECT_EQ(wideArray, wideSentinel)
      << row.name << ", setPermissionsW: failedPathArray was written";
  EXPECT_EQ(wideCount, kCountSentinel)
      << row.name << ", setPermissionsW: failedPathCount was written";
}

INSTANTIATE_TEST_SUITE_P(Calls, LoadLibraryTest,
                         ::testing::ValuesIn(kCallCases),
                         [](const ::testing::TestParamInfo<CallCase> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
