// Reads the version resource of each released module back through the
// version API (GetFileVersionInfoSizeW, GetFileVersionInfoW, VerQueryValueW),
// as an installer or Explorer's property page does, and checks it against
// the version macros of the public header and the build's own version.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "windows_test_support.h"

namespace {

using wintest::programDirectory;

// One module to check. Each row of the table runs through both parameterised tests below, so a new
// module needs only a new row.
struct ModuleCase {
  const char *name;         // test name suffix
  const wchar_t *fileName;  // beside the test program
  DWORD fileType;           // VS_FIXEDFILEINFO.dwFileType
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in
// messages instead of the raw bytes of the struct.
void PrintTo(const ModuleCase &row, std::ostream *out) { *out << row.name; }

const ModuleCase kModuleCases[] = {
    {"Library", L"setperm.dll", VFT_DLL},
#ifdef SETPERM_TEST_TOOL_RESOURCE
    {"CommandLineHost", L"setperm.exe", VFT_APP},
#endif
};

// Widens char by char without any code page conversion, so it is right for ASCII text only.
std::wstring widen(const char *text) {
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

// Anything outside ASCII becomes '?', so the result suits failure messages but not paths to open.
std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

class VersionResourceTest : public ::testing::TestWithParam<ModuleCase> {
 protected:
  // Loads the whole resource into data_. A failed ASSERT here keeps the test body from running, so
  // the bodies can rely on data_ being filled.
  void SetUp() override {
    const ModuleCase &row = GetParam();
    std::wstring path = programDirectory() + row.fileName;
    DWORD handle = 0xdeadbeef;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u) << row.name << ": no version resource in "
                        << narrow(path) << " (error " << GetLastError() << ")";
    data_.assign(size, 0);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data_.data()))
        << row.name << ": GetFileVersionInfoW failed, error " << GetLastError();
  }

  // The string value NAME of the resource's first translation; empty when
  // it is missing.
  std::wstring stringValue(const wchar_t *name) {
    wchar_t query[128];
    // The key is two four-digit hex numbers, zero-padded: language 0x0409 and code page 1200
    // (0x04b0) give \StringFileInfo\040904b0\FileVersion. Both fields must be set from the
    // translation table before this runs.
    swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", language_,
             codePage_, name);
    // VerQueryValueW hands back a pointer into data_, so there is nothing to free, and the text is
    // copied out on return.
    void *value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data_.data(), query, &value, &length) ||
        value == nullptr || length == 0) {
      return std::wstring();
    }
    // The length counts the terminating NUL.
    return std::wstring(static_cast<const wchar_t *>(value), length - 1);
  }

  // Must not be resized while a pointer from VerQueryValueW is in use.
  std::vector<BYTE> data_;
  WORD language_ = 0;
  WORD codePage_ = 0;
};

TEST_P(VersionResourceTest, FixedPartCarriesTheHeaderVersion) {
  const ModuleCase &row = GetParam();
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\", &value, &length))
      << row.name << ": no fixed part";
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO)) << row.name;
  const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);

  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu) << row.name;
  // MAKELONG takes the low word first, so the major number lands in the high word: version 1.2.3
  // gives 0x00010002 here and 0x00030000 below, with the fourth number zero.
  const DWORD high = MAKELONG(SETPERM_VERSION_MINOR, SETPERM_VERSION_MAJOR);
  const DWORD low = MAKELONG(0, SETPERM_VERSION_PATCH);
  EXPECT_EQ(fixed->dwFileVersionMS, high) << row.name << ": file version";
  EXPECT_EQ(fixed->dwFileVersionLS, low) << row.name << ": file version";
  EXPECT_EQ(fixed->dwProductVersionMS, high) << row.name << ": product version";
  EXPECT_EQ(fixed->dwProductVersionLS, low) << row.name << ": product version";
  EXPECT_EQ(fixed->dwFileType, row.fileType) << row.name;
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS_NT_WINDOWS32)) << row.name;
  // The mask tells which flag bits are valid; the others are ignored.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
      << row.name << ": a release build is neither debug nor pre-release";
}

TEST_P(VersionResourceTest, StringsNameTheModuleAndVersion) {
  const ModuleCase &row = GetParam();
  // Mirrors one entry of the translation table: two consecutive WORDs, language first.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  void *value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(data_.data(), L"\\VarFileInfo\\Translation",
                             &value, &length))
      << row.name << ": no translation table";
  // The table may list several translations; at least one is needed, and only the first is read.
  ASSERT_GE(length, sizeof(Translation)) << row.name;
  const auto *first = static_cast<const Translation *>(value);
  // Stored before the stringValue calls below, which build their query from both fields.
  language_ = first->language;
  codePage_ = first->codePage;
  EXPECT_EQ(language_, 0x0409) << row.name << ": language";
  EXPECT_EQ(codePage_, 1200) << row.name << ": code page (Unicode)";

  const std::wstring version = widen(SETPERM_VERSION_STRING);
  // A missing string comes back empty and so fails the comparison.
  EXPECT_EQ(stringValue(L"FileVersion"), version) << row.name;
  EXPECT_EQ(stringValue(L"ProductVersion"), version) << row.name;
  EXPECT_EQ(stringValue(L"ProductName"), L"setperm") << row.name;
  EXPECT_EQ(stringValue(L"OriginalFilename"), row.fileName) << row.name;
  EXPECT_FALSE(stringValue(L"FileDescription").empty())
      << row.name << ": no file description";
}

// The build's version (the one the package configuration and the archive
// name carry) and the header's are one number.
TEST(VersionNumber, BuildAndHeaderAgree) {
  // Compares the characters, not the pointers.
  EXPECT_STREQ(SETPERM_BUILD_VERSION, SETPERM_VERSION_STRING);
}

INSTANTIATE_TEST_SUITE_P(Modules, VersionResourceTest,
                         ::testing::ValuesIn(kModuleCases),
                         [](const ::testing::TestParamInfo<ModuleCase> &info) {
                           // The suffix must be unique and hold only letters, digits or
                           // underscores, as in
                           // Modules/VersionResourceTest.StringsNameTheModuleAndVersion/Library.
                           return std::string(info.param.name);
                         });

}  // namespace
