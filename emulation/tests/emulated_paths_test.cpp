// Paths of the emulated platform as the caller of the library may write
// them: what GetFullPathNameW makes of each form, and what the attributes
// and an open of that full path then reach, as the library calls them one
// after the other.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "handle_queries.h"

namespace {

using emulated::widen;

const DWORD kSentinel = 0xDEADBEEF;

class EmulatedPaths : public ::testing::Test {
 protected:
  void SetUp() override { emulated::reset(); }
  void TearDown() override {
    EXPECT_EQ(0u, emulated::openHandles()) << "handles left open";
    emulated::reset();
  }
};

TEST_F(EmulatedPaths, GetFullPathNameWAsThePlatform) {
  emulated::setCurrentDirectory("C:\\windows\\system32");
  struct Row {
    const char *path;
    const char *full;
    int filePart;  // offset of the last name, -1 for none
  };
  // Measured with Wine's GetFullPathNameW, except where noted.
  const Row rows[] = {
      {"a\\b", "C:\\windows\\system32\\a\\b", 22},
      {"a\\\\b", "C:\\windows\\system32\\a\\b", 22},
      {"a/.\\b", "C:\\windows\\system32\\a\\b", 22},
      {"a\\..\\b", "C:\\windows\\system32\\b", 20},
      {"..\\..\\..\\x", "C:\\x", 3},
      {"a.\\b  ", "C:\\windows\\system32\\a\\b", 22},
      {"a. .\\b", "C:\\windows\\system32\\a. \\b", 24},
      {"a..\\b", "C:\\windows\\system32\\a.\\b", 23},
      {"a \\b", "C:\\windows\\system32\\a \\b", 23},
      {"a\\b. . ", "C:\\windows\\system32\\a\\b", 22},
      {"C:", "C:\\windows\\system32\\", -1},
      {"C:x", "C:\\windows\\system32\\x", 20},
      {"C:..", "C:\\windows", 3},
      {"C:\\", "C:\\", -1},
      {"C:/", "C:\\", -1},
      {"C:\\..", "C:\\", -1},
      {"C:\\a\\.\\..\\..\\b", "C:\\b", 3},
      {"\\x", "C:\\x", 3},
      {"/x/y", "C:\\x\\y", 5},  // Wine maps a rooted "/" path to its Z:
      {"D:x", "D:\\x", 3},
      {"x/", "C:\\windows\\system32\\x\\", -1},
      {"x\\ ", "C:\\windows\\system32\\x\\", -1},
      {"...", "C:\\windows\\system32\\", -1},
      {"a\\...", "C:\\windows\\system32\\a\\", -1},
      {".", "C:\\windows\\system32", 11},
      {"..", "C:\\windows", 3},
      {"x\\.", "C:\\windows\\system32\\x", 20},
      {"x\\..", "C:\\windows\\system32", 11},
      {"x\\nul\\y", "C:\\windows\\system32\\x\\nul\\y", 26},
      {"com0", "C:\\windows\\system32\\com0", 20},
      {"NUL\\", "C:\\windows\\system32\\NUL\\", -1},
      {"a\\NUL", "\\\\.\\NUL", -1},
      {"aux.txt", "\\\\.\\aux", -1},
      {"COM1", "\\\\.\\COM1", -1},
      {"x\\Nul .txt", "\\\\.\\Nul", -1},
      {"lpt9 .x", "\\\\.\\lpt9", -1},
      {"nul:", "\\\\.\\nul", -1},
      {"\\\\.\\NUL", "\\\\.\\NUL", 4},
      // The device namespace: "." and ".." apply below "\\.\", and no name
      // but the first is a device.
      {"\\\\.\\COM1", "\\\\.\\COM1", 4},
      {"\\\\.\\C:\\d\\nul", "\\\\.\\C:\\d\\nul", 9},
      {"\\\\.\\C:\\d\\..\\f", "\\\\.\\C:\\f", 7},
      {"\\\\.\\x\\..\\..\\y", "\\\\.\\y", 4},
      {"\\\\.\\", "\\\\.\\", -1},
      // Network shares: the server's and the share's names are the root,
      // which ".." does not leave; no name on a share is a device.
      {"\\\\server\\share\\f", "\\\\server\\share\\f", 15},
      {"//server/share/f", "\\\\server\\share\\f", 15},
      {"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\b", 15},
      {"\\\\server\\share\\a.\\b", "\\\\server\\share\\a\\b", 17},
      {"\\\\server\\share\\f. ", "\\\\server\\share\\f", 15},
      {"\\\\server\\share\\nul", "\\\\server\\share\\nul", 15},
      {"\\\\server\\share\\COM1", "\\\\server\\share\\COM1", 15},
      {"\\\\server\\share", "\\\\server\\share", 9},
      {"\\\\server\\share\\", "\\\\server\\share\\", -1},
      {"\\\\server\\share\\.", "\\\\server\\share\\", -1},
      {"\\\\server\\share\\a\\..", "\\\\server\\share\\", -1},
      {"\\\\server\\share\\..\\..", "\\\\server\\share\\", -1},
      {"\\\\server", "\\\\server", -1},
      {"\\\\server\\", "\\\\server\\", -1},
      {"\\\\server\\..", "\\\\server\\..", 9},
      {"\\\\?\\UNC\\server\\share\\f", "\\\\?\\UNC\\server\\share\\f", 21},
      // Taken as it stands (Wine removes the ".." and "." here).
      {"\\\\?\\C:\\a\\..\\b.", "\\\\?\\C:\\a\\..\\b.", 12},
      {"\\\\?\\C:\\x\\.", "\\\\?\\C:\\x\\.", 9},
  };
  for (const Row &row : rows) {
    std::u16string path = widen(row.path);
    WCHAR buffer[128];
    LPWSTR part = reinterpret_cast<LPWSTR>(&buffer[100]);
    DWORD n = GetFullPathNameW(path.c_str(), 128, buffer, &part);
    std::string full = std::string(row.full);
    ASSERT_EQ(full.size(), n) << row.path;
    EXPECT_EQ(full, emulated::narrow(std::u16string(buffer, n))) << row.path;
    EXPECT_EQ(row.filePart, part == nullptr ? -1 : int(part - buffer))
        << row.path;
    // Too small by one: the length needed with its terminator, no output.
    WCHAR small[128];
    small[0] = u'#';
    EXPECT_EQ(n + 1, GetFullPathNameW(path.c_str(), n, small, nullptr))
        << row.path;
    EXPECT_EQ(u'#', small[0]) << row.path;
  }
  SetLastError(kSentinel);
  WCHAR buffer[8];
  EXPECT_EQ(0u, GetFullPathNameW(u"", 8, buffer, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
}

// A staged move of the current directory runs once, after the next call has
// made its result and kept its last error; the call after it sees the new
// directory, and an action that stages another acts after every call.
TEST_F(EmulatedPaths, ActionAfterFullPathNameRunsOnceAfterTheCall) {
  emulated::setCurrentDirectory("C:\\a");
  int runs = 0;
  ASSERT_TRUE(emulated::afterFullPathName([&] {
    runs++;
    emulated::setCurrentDirectory("C:\\longer");
  }));
  EXPECT_FALSE(emulated::afterFullPathName(nullptr));
  WCHAR buffer[32];
  EXPECT_EQ(7u, GetFullPathNameW(u"f", 0, nullptr, nullptr))
      << "the length is that of the directory before the move";
  EXPECT_EQ(1, runs);
  SetLastError(kSentinel);
  EXPECT_EQ(0u, GetFullPathNameW(u"", 32, buffer, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
  EXPECT_EQ(12u, GetFullPathNameW(u"f", 7, buffer, nullptr))
      << "too small for the moved directory";
  ASSERT_EQ(11u, GetFullPathNameW(u"f", 32, buffer, nullptr));
  EXPECT_EQ("C:\\longer\\f", emulated::narrow(std::u16string(buffer, 11)));
  EXPECT_EQ(1, runs) << "the action ran again";

  // An action that stages itself again, and a failing call that keeps its
  // error whatever the action does.
  std::function<void()> again = [&] {
    runs++;
    emulated::afterFullPathName(again);
  };
  ASSERT_TRUE(emulated::afterFullPathName(again));
  emulated::failCall(emulated::Op::GetFullPathNameW, 1, ERROR_ACCESS_DENIED);
  SetLastError(kSentinel);
  EXPECT_EQ(0u, GetFullPathNameW(u"f", 32, buffer, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  for (int i = 0; i < 3; i++) GetFullPathNameW(u"f", 32, buffer, nullptr);
  EXPECT_EQ(5, runs);
}

// The library's first three calls on the path a caller passes: its full
// path, the attributes there and an open of it. A literal path is taken as
// it stands; a network share and the device namespace other than a device
// itself reach nothing of this volume.
TEST_F(EmulatedPaths, CallerPathFormsThroughTheLibrarysCalls) {
  ASSERT_TRUE(emulated::addDirectory("C:\\d"));
  ASSERT_TRUE(emulated::addFile("C:\\d\\f"));
  ASSERT_TRUE(emulated::addFile("\\\\?\\C:\\d\\f."));
  ASSERT_TRUE(emulated::addFile("\\\\?\\C:\\d\\e "));
  ASSERT_TRUE(emulated::addDirectory("\\\\?\\C:\\d\\..."));
  ASSERT_TRUE(emulated::addDirectory("\\\\?\\C:\\d\\NUL"));
  EXPECT_FALSE(emulated::addFile("C:\\d\\g.")) << "trimmed name refused";
  EXPECT_FALSE(emulated::addFile("\\\\?\\C:\\d\\.."));
  EXPECT_FALSE(emulated::addFile("\\\\?\\C:\\d\\a/b"));
  emulated::setCurrentDirectory("C:\\d");
  const DWORD file = FILE_ATTRIBUTE_ARCHIVE;
  const DWORD directory = FILE_ATTRIBUTE_DIRECTORY;
  struct Row {
    const char *path;
    const char *full;    // what GetFullPathNameW makes of it
    DWORD attributes;    // at the full path, INVALID_FILE_ATTRIBUTES: error
    DWORD error;         // of the attributes and of the open, when they fail
    const char *object;  // what the open reaches: a literal path, "device"
  };
  const Row rows[] = {
      {"f", "C:\\d\\f", file, 0, "\\\\?\\C:\\d\\f"},
      {"C:\\d\\f.", "C:\\d\\f", file, 0, "\\\\?\\C:\\d\\f"},
      {"C:\\d\\e ", "C:\\d\\e", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND,
       ""},
      // Literal paths: no trimming, no "." or "..", "\" the only separator.
      {"\\\\?\\C:\\d\\f.", "\\\\?\\C:\\d\\f.", file, 0, "\\\\?\\C:\\d\\f."},
      {"\\\\?\\C:\\d\\e ", "\\\\?\\C:\\d\\e ", file, 0, "\\\\?\\C:\\d\\e "},
      {"\\\\?\\c:\\D\\F", "\\\\?\\c:\\D\\F", file, 0, "\\\\?\\C:\\d\\f"},
      {"\\\\?\\C:\\d\\...\\", "\\\\?\\C:\\d\\...\\", directory, 0,
       "\\\\?\\C:\\d\\..."},
      {"\\\\?\\C:\\d\\NUL", "\\\\?\\C:\\d\\NUL", directory, 0,
       "\\\\?\\C:\\d\\NUL"},
      {"\\\\?\\C:\\d\\\\f", "\\\\?\\C:\\d\\\\f", INVALID_FILE_ATTRIBUTES,
       ERROR_INVALID_NAME, ""},
      {"\\\\?\\C:\\d\\.\\f", "\\\\?\\C:\\d\\.\\f", INVALID_FILE_ATTRIBUTES,
       ERROR_INVALID_NAME, ""},
      {"\\\\?\\C:\\d\\x\\..\\f", "\\\\?\\C:\\d\\x\\..\\f",
       INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME, ""},
      {"\\\\?\\C:/d/f", "\\\\?\\C:/d/f", INVALID_FILE_ATTRIBUTES,
       ERROR_INVALID_NAME, ""},
      {"\\\\?\\C:\\d\\f\\", "\\\\?\\C:\\d\\f\\", INVALID_FILE_ATTRIBUTES,
       ERROR_INVALID_NAME, ""},
      {"\\\\?\\D:\\d", "\\\\?\\D:\\d", INVALID_FILE_ATTRIBUTES,
       ERROR_PATH_NOT_FOUND, ""},
      {"\\\\?\\UNC\\server\\share\\f", "\\\\?\\UNC\\server\\share\\f",
       INVALID_FILE_ATTRIBUTES, ERROR_INVALID_NAME, ""},
      // Network shares: refused, whatever the name on them.
      {"\\\\server\\share\\f", "\\\\server\\share\\f", INVALID_FILE_ATTRIBUTES,
       ERROR_PATH_NOT_FOUND, ""},
      {"//server/share/d/../f", "\\\\server\\share\\f", INVALID_FILE_ATTRIBUTES,
       ERROR_PATH_NOT_FOUND, ""},
      {"\\\\server\\share\\nul", "\\\\server\\share\\nul",
       INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND, ""},
      {"\\\\server\\share", "\\\\server\\share", INVALID_FILE_ATTRIBUTES,
       ERROR_PATH_NOT_FOUND, ""},
      // The device namespace reaches the devices only; Wine also reaches
      // the volume's files through "\\.\C:\...".
      {"\\\\.\\C:\\d\\f", "\\\\.\\C:\\d\\f", INVALID_FILE_ATTRIBUTES,
       ERROR_PATH_NOT_FOUND, ""},
      {"\\\\.\\C:\\d\\nul", "\\\\.\\C:\\d\\nul", INVALID_FILE_ATTRIBUTES,
       ERROR_PATH_NOT_FOUND, ""},
      // A device by its name, as GetFullPathNameW names it. Wine reports
      // ERROR_BAD_DEV_TYPE for the attributes of "\\.\NUL", so there the
      // library stops at them; the emulation reports the device's, as for
      // "C:\d\NUL" itself.
      {"C:\\d\\NUL", "\\\\.\\NUL", file, 0, "device"},
      {"\\\\.\\nul", "\\\\.\\nul", file, 0, "device"},
  };
  for (const Row &row : rows) {
    std::u16string path = widen(row.path);
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    ASSERT_NE(0u, length) << row.path;
    std::u16string full(length, u'\0');
    ASSERT_EQ(length - 1,
              GetFullPathNameW(path.c_str(), length, &full[0], nullptr))
        << row.path;
    full.resize(length - 1);
    EXPECT_EQ(row.full, emulated::narrow(full)) << row.path;

    SetLastError(kSentinel);
    EXPECT_EQ(row.attributes, GetFileAttributesW(full.c_str())) << row.path;
    EXPECT_EQ(row.error != 0 ? row.error : kSentinel, GetLastError())
        << row.path;

    SetLastError(kSentinel);
    HANDLE h = CreateFileW(full.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (row.error != 0) {
      EXPECT_EQ(INVALID_HANDLE_VALUE, h) << row.path;
      EXPECT_EQ(row.error, GetLastError()) << row.path;
      continue;
    }
    ASSERT_NE(INVALID_HANDLE_VALUE, h) << row.path;
    uint64_t index = 0;
    EXPECT_EQ(STATUS_SUCCESS, queryIndex(h, &index)) << row.path;
    // A device is on no volume: it has no final path there.
    WCHAR final[64];
    SetLastError(kSentinel);
    DWORD finalLength = GetFinalPathNameByHandleW(
        h, final, 64, FILE_NAME_NORMALIZED | VOLUME_NAME_NT);
    if (std::string(row.object) == "device") {
      EXPECT_EQ(0u, finalLength) << row.path;
      EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError())
          << row.path;
    } else {
      EXPECT_EQ(emulated::fileId(row.object), index) << row.path;
      EXPECT_NE(0u, finalLength) << row.path;
    }
    CloseHandle(h);
  }
}

}  // namespace
