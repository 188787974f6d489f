// setperm.exe: the command-line host of setperm.dll.
//
//   setperm [--admins-only | --mode N] PATH
//
// Loads setperm.dll from the directory of this program with LoadLibraryW,
// finds setPermissions with GetProcAddress, calls it once on PATH, prints
// every path that failed (the bytes the library handed back, which are in
// the OEM code page, the console's own), then one summary line, releases
// the array with the C runtime's free() and exits with the result code.
//
// setPermissions is called through SetPermissionsProc, the header's
// pointer type, which carries the export's calling convention (__stdcall
// in the 32-bit build).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "setperm.h"

namespace {

// Exit statuses of this program's own failures, apart from the library's
// result codes 0 to 3.
const int kExitUsage = 10;      // bad or missing argument
const int kExitNoLibrary = 11;  // setperm.dll cannot be loaded
const int kExitNoExport = 12;   // setperm.dll lacks setPermissions

const char kUsage[] =
    "usage: setperm [--admins-only | --mode N] PATH\n"
    "       setperm --help\n";

const char kHelp[] =
    "\n"
    "Replaces the DACL of PATH, and of every file and directory below it\n"
    "when PATH is a directory, through setperm.dll, which is loaded from the\n"
    "directory of this program.\n"
    "\n"
    "  (no option)    standard mode: Authenticated Users read and execute,\n"
    "                 Administrators and LocalSystem full control\n"
    "  --admins-only  Administrators and LocalSystem only (mode 1)\n"
    "  --mode N       pass the integer N as the mode: 1 is the admins-only\n"
    "                 set, every other value the standard set; N is a\n"
    "                 decimal int, an optional sign and digits only\n"
    "  --help         show this text\n"
    "\n"
    "Options come before PATH; an argument after \"--\" is taken as PATH\n"
    "even when it begins with \"-\".\n"
    "\n"
    "Each grant is limited by what the object's existing DACL gave that\n"
    "account. Objects that cannot be processed (links below PATH among\n"
    "them) are printed one per line, in the OEM code page, followed by\n"
    "one summary line.\n"
    "\n"
    "Exit status: the result code of setPermissions (0 SETPERM_OK,\n"
    "1 SETPERM_NOT_FOUND, 2 SETPERM_NO_MEMORY, 3 SETPERM_FAILED), or\n"
    "10 for a bad argument, 11 when setperm.dll cannot be loaded, 12 when\n"
    "it has no setPermissions export. Result 3 is one of two cases, and\n"
    "the output says which: objects failed (they are listed, and the\n"
    "summary counts them; the others were processed), or PATH could not be\n"
    "queried (its parent directory missing, say) and nothing was done.\n";

const char *resultName(int result) {
  switch (result) {
    case SETPERM_OK:
      return "SETPERM_OK";
    case SETPERM_NOT_FOUND:
      return "SETPERM_NOT_FOUND";
    case SETPERM_NO_MEMORY:
      return "SETPERM_NO_MEMORY";
    case SETPERM_FAILED:
      return "SETPERM_FAILED";
    default:
      return "unknown result code";
  }
}

// Wide text in the OEM code page, for messages on the console.
std::string toOem(const std::wstring &wide) {
  if (wide.empty()) return std::string();
  int size = WideCharToMultiByte(CP_OEMCP, 0, wide.c_str(), -1, nullptr, 0,
                                 nullptr, nullptr);
  if (size <= 0) return std::string("?");
  std::string narrow(size, '\0');
  WideCharToMultiByte(CP_OEMCP, 0, wide.c_str(), -1, &narrow[0], size, nullptr,
                      nullptr);
  narrow.resize(size - 1);
  return narrow;
}

// The path in the ANSI code page, which setPermissions takes. False when a
// character of it has no ANSI form: the library would then be handed a
// different path. UTF-8 (this program's manifest selects it where the
// platform can) has a form for every character but an unpaired surrogate,
// and refuses WC_NO_BEST_FIT_CHARS and the lossy flag.
bool toAnsi(const std::wstring &wide, std::string *narrow) {
  bool utf8 = GetACP() == CP_UTF8;
  DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL lossy = FALSE;
  int size = WideCharToMultiByte(CP_ACP, flags, wide.c_str(), -1, nullptr, 0,
                                 nullptr, utf8 ? nullptr : &lossy);
  if (size <= 0 || lossy) return false;
  narrow->assign(size, '\0');
  WideCharToMultiByte(CP_ACP, flags, wide.c_str(), -1, &(*narrow)[0], size,
                      nullptr, nullptr);
  narrow->resize(size - 1);
  return true;
}

// The system's text for an error code, on one line.
std::string errorText(DWORD error) {
  wchar_t *text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::wstring message = length != 0 ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' ||
          message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string result = "error " + std::to_string(error);
  if (!message.empty()) result += " (" + toOem(message) + ")";
  return result;
}

// The full path of setperm.dll beside this program; empty when the
// program's own path cannot be read.
std::wstring libraryPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, &buffer[0],
                                      static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::wstring();
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);  // truncated: try a larger buffer
  }
  size_t separator = buffer.find_last_of(L"\\/");
  std::wstring directory =
      separator == std::wstring::npos ? L"" : buffer.substr(0, separator + 1);
  return directory + L"setperm.dll";
}

// The whole text as a decimal int: an optional sign, then one or more of
// the digits 0-9, within the range of int. Nothing else is taken: no
// white space before or after (which wcstol would skip), no base prefix,
// no other script's digits.
bool parseMode(const wchar_t *text, int *mode) {
  bool negative = false;
  if (*text == L'-' || *text == L'+') {
    negative = *text == L'-';
    text++;
  }
  if (*text == L'\0') return false;
  // The magnitude is gathered in a wider type and checked at each digit.
  const long long limit = negative ? -static_cast<long long>(INT_MIN)
                                   : static_cast<long long>(INT_MAX);
  long long magnitude = 0;
  for (; *text != L'\0'; text++) {
    if (*text < L'0' || *text > L'9') return false;
    magnitude = magnitude * 10 + (*text - L'0');
    if (magnitude > limit) return false;
  }
  *mode = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

// An argument that looks like an option rather than a path.
bool isOption(const std::wstring &argument) {
  return argument == L"/?" || (argument.size() > 1 && argument[0] == L'-');
}

int usageError(const std::string &message) {
  std::fprintf(stderr, "setperm: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  int mode = 0;
  bool modeGiven = false;
  const wchar_t *path = nullptr;
  bool optionsEnded = false;

  for (int i = 1; i < argc; i++) {
    std::wstring argument = argv[i];
    // Options come first: one after the path is a mistake, not an option
    // for the path before it.
    if (!optionsEnded && path != nullptr && isOption(argument)) {
      return usageError("option " + toOem(argument) + " after PATH (options " +
                        "come first; use -- before a PATH that begins " +
                        "with -)");
    }
    if (!optionsEnded &&
        (argument == L"--help" || argument == L"-h" || argument == L"/?")) {
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (!optionsEnded && argument == L"--") {
      optionsEnded = true;
    } else if (!optionsEnded && argument == L"--admins-only") {
      if (modeGiven) return usageError("more than one mode given");
      mode = MODE_ADMINS_ONLY;
      modeGiven = true;
    } else if (!optionsEnded && argument == L"--mode") {
      if (modeGiven) return usageError("more than one mode given");
      if (i + 1 >= argc) return usageError("--mode needs a number");
      if (!parseMode(argv[i + 1], &mode)) {
        return usageError("--mode takes a whole number, not \"" +
                          toOem(argv[i + 1]) + "\"");
      }
      modeGiven = true;
      i++;
    } else if (!optionsEnded && argument.size() > 1 && argument[0] == L'-') {
      return usageError("unknown option " + toOem(argument));
    } else if (path != nullptr) {
      return usageError("only one PATH may be given");
    } else {
      path = argv[i];
    }
  }
  if (path == nullptr) return usageError("no PATH given");
  if (*path == L'\0') return usageError("PATH is empty");

  std::string ansiPath;
  if (!toAnsi(path, &ansiPath)) {
    return usageError("PATH holds characters outside the ANSI code page (" +
                      std::to_string(GetACP()) + "): " + toOem(path));
  }

  std::wstring dllPath = libraryPath();
  if (dllPath.empty()) {
    std::fprintf(stderr, "setperm: cannot find this program's directory: %s\n",
                 errorText(GetLastError()).c_str());
    return kExitNoLibrary;
  }
  HMODULE library = LoadLibraryW(dllPath.c_str());
  if (library == nullptr) {
    std::fprintf(stderr, "setperm: cannot load %s: %s\n",
                 toOem(dllPath).c_str(), errorText(GetLastError()).c_str());
    return kExitNoLibrary;
  }
  auto function = reinterpret_cast<SetPermissionsProc>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "setPermissions")));
  if (function == nullptr) {
    std::fprintf(stderr, "setperm: %s has no export setPermissions: %s\n",
                 toOem(dllPath).c_str(), errorText(GetLastError()).c_str());
    FreeLibrary(library);
    return kExitNoExport;
  }

  char **failed = nullptr;
  int count = 0;
  int result = function(ansiPath.c_str(), mode, &failed, &count);

  // The array is written only when objects failed; it then belongs to this
  // program, and so does every string in it. SETPERM_FAILED without it is
  // the other case of result 3: the path itself could not be queried, and
  // the library did nothing.
  int failedCount = 0;
  bool notQueried = result == SETPERM_FAILED && failed == nullptr;
  if (result == SETPERM_FAILED && failed != nullptr) {
    failedCount = count;
    for (int i = 0; i < count; i++) {
      std::fwrite(failed[i], 1, std::strlen(failed[i]), stdout);
      std::fputc('\n', stdout);
      std::free(failed[i]);
    }
    std::free(failed);
    std::fprintf(stderr,
                 "setperm: %d object%s could not be processed (listed "
                 "above); the others were\n",
                 failedCount, failedCount == 1 ? "" : "s");
  } else if (notQueried) {
    std::fprintf(stderr,
                 "setperm: %s could not be queried (is its parent directory "
                 "missing?); nothing was done (unless objects failed and the "
                 "library ran out of memory handing their list back)\n",
                 toOem(path).c_str());
  } else if (result == SETPERM_NOT_FOUND) {
    std::fprintf(stderr, "setperm: %s does not exist\n", toOem(path).c_str());
  }
  if (notQueried) {
    std::printf("path not queried, nothing done, result %d (%s)\n", result,
                resultName(result));
  } else {
    std::printf("%d object%s failed, result %d (%s)\n", failedCount,
                failedCount == 1 ? "" : "s", result, resultName(result));
  }
  std::fflush(stdout);
  FreeLibrary(library);
  return result;
}
