// The host program of the end-to-end tests, driven by e2e_test.py.
//
//   e2e_host call MODE HEXPATH
//     Loads setperm.dll from this program's directory (LoadLibraryW and
//     GetProcAddress, as a host does), calls setPermissions once on the path
//     whose ANSI bytes HEXPATH spells in hex, with sentinels in both
//     out-variables, and prints:
//       result N
//       array kept|written        whether the array variable kept its sentinel
//       count kept|written        the same for the count variable
//       failed N                  only when the array was written
//       path HEX                  one per element, the bytes handed back
//     The array and its strings are then released with free().
//
//   e2e_host wcall MODE HEXPATH
//     The same through setPermissionsW: HEXPATH spells the path's UTF-16LE
//     bytes, and each "path HEX" line the UTF-16LE bytes handed back.
//
//   e2e_host calls MODE HEXPATH...
//     One call as above for each path in turn, in one process, each block
//     after a line "call N" (N from 0). Before call N the program creates
//     the named event "setperm-e2e-call-N", which the server trace shows
//     (create_event), so the trace splits into the calls.
//
//   e2e_host cwd MODE HEXPATH HEXDIR HEXOTHER ROUNDS
//     A second thread sets the current directory to HEXDIR and HEXOTHER in
//     turn, as fast as it can, while this one makes ROUNDS calls on the
//     relative HEXPATH, printed as by calls, and at the end "changes N", how
//     often the directory was changed.
//
//   e2e_host codepages TABLE
//     Reads the code-page table (tests/data/codepage_table.txt) and prints,
//     for each of its rows, the row as this platform converts it:
//       oem UNITS -> BYTES    WideCharToMultiByte(CP_OEMCP, WC_COMPOSITECHECK)
//       ansi BYTES -> UNITS   MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED)
//     Units and bytes are hex, space-separated, without the terminator.
//
// Exit status 0 when the command ran, 2 for a usage or set-up error.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"
#include "windows_test_support.h"

namespace {

using wintest::kArraySentinel;
using wintest::kCountSentinel;
using wintest::SetPermissionsFunction;

int fail(const char *message) {
  std::fprintf(stderr, "e2e_host: %s\n", message);
  return 2;
}

bool parseMode(const char *modeText, long *mode) {
  char *end = nullptr;
  *mode = std::strtol(modeText, &end, 10);
  return *modeText != '\0' && *end == '\0';
}

// One call with sentinels in both out-variables, printed as the usage says.
void callAndPrint(SetPermissionsFunction function, const std::string &path,
                  long mode) {
  char **failed = kArraySentinel;
  int count = kCountSentinel;
  int result = function(path.c_str(), static_cast<int>(mode), &failed, &count);

  std::printf("result %d\n", result);
  std::printf("array %s\n", failed == kArraySentinel ? "kept" : "written");
  std::printf("count %s\n", count == kCountSentinel ? "kept" : "written");
  if (failed != kArraySentinel) {
    std::printf("failed %d\n", count);
    for (int i = 0; i < count; i++) {
      std::printf("path %s\n",
                  hex::bytes(failed[i], std::strlen(failed[i])).c_str());
      std::free(failed[i]);
    }
    std::free(failed);
  }
  std::fflush(stdout);
}

// The same through the wide export; the strings are printed as UTF-16LE.
void wideCallAndPrint(wintest::SetPermissionsWFunction function,
                      const std::wstring &path, long mode) {
  wchar_t **const sentinel = reinterpret_cast<wchar_t **>(kArraySentinel);
  wchar_t **failed = sentinel;
  int count = kCountSentinel;
  int result = function(path.c_str(), static_cast<int>(mode), &failed, &count);

  std::printf("result %d\n", result);
  std::printf("array %s\n", failed == sentinel ? "kept" : "written");
  std::printf("count %s\n", count == kCountSentinel ? "kept" : "written");
  if (failed != sentinel) {
    std::printf("failed %d\n", count);
    for (int i = 0; i < count; i++) {
      std::printf("path %s\n",
                  hex::bytes(reinterpret_cast<const char *>(failed[i]),
                             std::wcslen(failed[i]) * sizeof(wchar_t))
                      .c_str());
      std::free(failed[i]);
    }
    std::free(failed);
  }
  std::fflush(stdout);
}

// A mark in the server trace before call index.
void markCall(int index) {
  std::printf("call %d\n", index);
  std::wstring name = L"setperm-e2e-call-" + std::to_wstring(index);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (event != nullptr) CloseHandle(event);
}

int call(const char *modeText, const char *hexPath) {
  long mode = 0;
  if (!parseMode(modeText, &mode)) return fail("MODE is not a number");
  std::string path;
  if (!hex::parseBytes(hexPath, &path)) return fail("HEXPATH is not hex");

  SetPermissionsFunction function = nullptr;
  HMODULE library = wintest::loadSetperm(&function);
  if (library == nullptr) return fail("cannot load setperm.dll");
  if (function == nullptr) return fail("setperm.dll has no setPermissions");
  callAndPrint(function, path, mode);
  FreeLibrary(library);
  return 0;
}

int wideCall(const char *modeText, const char *hexPath) {
  long mode = 0;
  if (!parseMode(modeText, &mode)) return fail("MODE is not a number");
  std::string bytes;
  if (!hex::parseBytes(hexPath, &bytes) || bytes.size() % 2 != 0)
    return fail("HEXPATH is not hex of UTF-16LE");
  std::wstring path(bytes.size() / 2, L'\0');
  std::memcpy(&path[0], bytes.data(), bytes.size());
  wintest::SetPermissionsWFunction function = nullptr;
  HMODULE library = wintest::loadSetpermWide(&function);
  if (library == nullptr) return fail("cannot load setperm.dll");
  if (function == nullptr) return fail("setperm.dll has no setPermissionsW");
  wideCallAndPrint(function, path, mode);
  FreeLibrary(library);
  return 0;
}

int calls(const char *modeText, int count, char **hexPaths) {
  long mode = 0;
  if (!parseMode(modeText, &mode)) return fail("MODE is not a number");
  std::vector<std::string> paths(count);
  for (int index = 0; index < count; index++) {
    if (!hex::parseBytes(hexPaths[index], &paths[index]))
      return fail("HEXPATH is not hex");
  }
  SetPermissionsFunction function = nullptr;
  HMODULE library = wintest::loadSetperm(&function);
  if (library == nullptr) return fail("cannot load setperm.dll");
  if (function == nullptr) return fail("setperm.dll has no setPermissions");
  for (int index = 0; index < count; index++) {
    markCall(index);
    callAndPrint(function, paths[index], mode);
  }
  FreeLibrary(library);
  return 0;
}

std::wstring wide(const std::string &ansiText) {
  int size = MultiByteToWideChar(CP_ACP, 0, ansiText.c_str(), -1, nullptr, 0);
  std::wstring out(size > 0 ? size : 1, L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_ACP, 0, ansiText.c_str(), -1, &out[0], size);
  out.resize(out.size() - 1);
  return out;
}

int changingDirectory(const char *modeText, const char *hexPath,
                      const char *hexDirectory, const char *hexOther,
                      const char *roundsText) {
  long mode = 0, rounds = 0;
  if (!parseMode(modeText, &mode)) return fail("MODE is not a number");
  if (!parseMode(roundsText, &rounds) || rounds < 1)
    return fail("ROUNDS is not a positive number");
  std::string path, directory, other;
  if (!hex::parseBytes(hexPath, &path) ||
      !hex::parseBytes(hexDirectory, &directory) ||
      !hex::parseBytes(hexOther, &other))
    return fail("a path is not hex");
  std::wstring directories[2] = {wide(directory), wide(other)};
  if (!SetCurrentDirectoryW(directories[0].c_str()))
    return fail("cannot enter HEXDIR");

  SetPermissionsFunction function = nullptr;
  HMODULE library = wintest::loadSetperm(&function);
  if (library == nullptr) return fail("cannot load setperm.dll");
  if (function == nullptr) return fail("setperm.dll has no setPermissions");

  std::atomic<bool> stop(false);
  std::atomic<long> changes(0);
  std::thread changer([&] {
    for (unsigned turn = 1; !stop.load(); turn++) {
      if (SetCurrentDirectoryW(directories[turn % 2].c_str())) changes++;
    }
  });
  for (int index = 0; index < rounds; index++) {
    markCall(index);
    callAndPrint(function, path, mode);
  }
  stop = true;
  changer.join();
  std::printf("changes %ld\n", changes.load());
  std::fflush(stdout);
  FreeLibrary(library);
  return 0;
}

int codepages(const char *tablePath) {
  std::ifstream table(tablePath);
  if (!table) return fail("cannot open the code-page table");
  std::string line;
  while (std::getline(table, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t space = line.find(' ');
    size_t arrow = line.find(" -> ");
    if (space == std::string::npos || arrow == std::string::npos) {
      return fail(("malformed row: " + line).c_str());
    }
    std::string kind = line.substr(0, space);
    std::vector<unsigned> input;
    if (!hex::parseList(line.substr(space + 1, arrow - space - 1), &input)) {
      return fail(("malformed input: " + line).c_str());
    }
    if (kind == "oem") {
      std::wstring wide(input.begin(), input.end());
      int size = WideCharToMultiByte(CP_OEMCP, WC_COMPOSITECHECK, wide.c_str(),
                                     static_cast<int>(wide.size()), nullptr, 0,
                                     nullptr, nullptr);
      std::string bytes(size > 0 ? size : 0, '\0');
      if (size > 0) {
        WideCharToMultiByte(CP_OEMCP, WC_COMPOSITECHECK, wide.c_str(),
                            static_cast<int>(wide.size()), &bytes[0], size,
                            nullptr, nullptr);
      }
      std::vector<unsigned> out;
      for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
      std::printf("oem %s -> %s\n", hex::list(input, 4).c_str(),
                  hex::list(out, 2).c_str());
    } else if (kind == "ansi") {
      std::string bytes;
      for (unsigned value : input) bytes += static_cast<char>(value);
      int size =
          MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.data(),
                              static_cast<int>(bytes.size()), nullptr, 0);
      std::wstring wide(size > 0 ? size : 0, L'\0');
      if (size > 0) {
        MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, bytes.data(),
                            static_cast<int>(bytes.size()), &wide[0], size);
      }
      std::vector<unsigned> out(wide.begin(), wide.end());
      std::printf("ansi %s -> %s\n", hex::list(input, 2).c_str(),
                  hex::list(out, 4).c_str());
    } else {
      return fail(("unknown row kind: " + line).c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "call") == 0) {
    return call(argv[2], argv[3]);
  }
  if (argc == 4 && std::strcmp(argv[1], "wcall") == 0) {
    return wideCall(argv[2], argv[3]);
  }
  if (argc >= 4 && std::strcmp(argv[1], "calls") == 0) {
    return calls(argv[2], argc - 3, argv + 3);
  }
  if (argc == 7 && std::strcmp(argv[1], "cwd") == 0) {
    return changingDirectory(argv[2], argv[3], argv[4], argv[5], argv[6]);
  }
  if (argc == 3 && std::strcmp(argv[1], "codepages") == 0) {
    return codepages(argv[2]);
  }
  return fail(
      "usage: e2e_host call MODE HEXPATH | e2e_host wcall MODE HEXPATH | "
      "e2e_host calls MODE HEXPATH... | "
      "e2e_host cwd MODE HEXPATH HEXDIR HEXOTHER ROUNDS | "
      "e2e_host codepages TABLE");
}
