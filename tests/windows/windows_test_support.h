// What the Windows test programs share: where the program runs from, how a
// host loads setperm.dll and finds its export, the sentinels put in the two
// out-variables, and the scratch trees under the temporary directory.
// Header-only, for programs with and without GoogleTest.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <string>

#include "setperm.h"

namespace wintest {

// The header's pointer type, which carries the export's calling convention
// (__stdcall on x86): a call through a pointer of another convention would
// leave the 32-bit stack off by the arguments' size.
using SetPermissionsFunction = SetPermissionsProc;
using SetPermissionsWFunction = SetPermissionsWProc;

// Values no call of setPermissions writes: a variable that still holds one
// after the call was left alone.
char **const kArraySentinel =
    reinterpret_cast<char **>(static_cast<std::uintptr_t>(0x5e7bad00));
const int kCountSentinel = -7777;

// The directory of the running program, with a trailing backslash; empty
// when the module path cannot be read in full.
inline std::wstring programDirectory() {
  wchar_t buffer[MAX_PATH];
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return std::wstring();
  std::wstring path(buffer, length);
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

// Loads setperm.dll from the program's directory with LoadLibraryW and looks
// up setPermissions by its plain name, as a host does. Returns the module
// (nullptr when it does not load) and sets *function to the export, or to
// nullptr when there is none; the caller releases the module with
// FreeLibrary.
inline HMODULE loadSetperm(SetPermissionsFunction *function) {
  *function = nullptr;
  HMODULE library = LoadLibraryW((programDirectory() + L"setperm.dll").c_str());
  if (library != nullptr) {
    *function = reinterpret_cast<SetPermissionsFunction>(
        reinterpret_cast<void *>(GetProcAddress(library, "setPermissions")));
  }
  return library;
}

// The same for the wide export, setPermissionsW.
inline HMODULE loadSetpermWide(SetPermissionsWFunction *function) {
  *function = nullptr;
  HMODULE library = LoadLibraryW((programDirectory() + L"setperm.dll").c_str());
  if (library != nullptr) {
    *function = reinterpret_cast<SetPermissionsWFunction>(
        reinterpret_cast<void *>(GetProcAddress(library, "setPermissionsW")));
  }
  return library;
}

// A path the file functions take at any length.
inline std::wstring extended(const std::wstring &path) {
  return L"\\\\?\\" + path;
}

// Creates an empty file, never opening one that exists, at any path length.
inline bool createEmptyFile(const std::wstring &path) {
  HANDLE file = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

// The scratch directory of this process: the temporary directory, then stem
// and the process id. Every test runs in a process of its own, possibly at
// the same time as the others: the process id keeps their trees apart.
// Empty when GetTempPathW fails or its path does not fit in MAX_PATH.
inline std::wstring scratchDirectory(const wchar_t *stem) {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) return std::wstring();
  return std::wstring(temp) + stem + std::to_wstring(GetCurrentProcessId());
}

// Removes a directory and everything below it, at any path length; best
// effort.
inline void removeTree(const std::wstring &directory) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(extended(directory + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = directory + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        removeTree(path);
      } else {
        SetFileAttributesW(extended(path).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(extended(path).c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  RemoveDirectoryW(extended(directory).c_str());
}

}  // namespace wintest
