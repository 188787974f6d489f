// setperm.exe: the command-line host of the library, for administrators.
//
//   setperm [--admins-only | --mode N] PATH
//
// The library is linked in (the sources of setperm.dll without its
// export), so the program is one file. It runs one request on PATH, as
// wide text, prints every path that failed in the OEM code page (the
// console's own, and the code page the export hands failed paths back in),
// then one summary line, and exits with the result code.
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
#include "entry/code_pages.h"
#include "entry/failed_paths.h"
#include "entry/set_permissions.h"

namespace {

// The exit status of a bad or missing argument, apart from the library's
// result codes 0 to 3.
const int kExitUsage = 10;

const char kUsage[] =
    "usage: setperm [--admins-only | --mode N] PATH\n"
    "       setperm --help\n";

const char kHelp[] =
    "\n"
    "Replaces the DACL of PATH, and of every file and directory below it\n"
    "when PATH is a directory.\n"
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
    "10 for a bad argument. Result 3 is one of two cases, and\n"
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

// A failed path in the OEM code page, converted as the export converts
// the paths it hands back: a character the page lacks comes out as the
// platform maps it, so the path can still be shown.
std::string oemPath(const wchar_t *wide) {
  DWORD flags = conversionFlags(CP_OEMCP, WC_COMPOSITECHECK);
  int size = WideCharToMultiByte(CP_OEMCP, flags, wide, -1, nullptr, 0, nullptr,
                                 nullptr);
  if (size <= 0) return std::string();
  std::string narrow(size, '\0');
  WideCharToMultiByte(CP_OEMCP, flags, wide, -1, &narrow[0], size, nullptr,
                      nullptr);
  narrow.resize(size - 1);
  return narrow;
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

  FailedPath *failed = nullptr;
  int result = setPermissionsWide(path, mode, nullptr, &failed);

  // A list comes only with result 3; SETPERM_FAILED without one is the
  // other case of result 3: the path itself could not be queried, and the
  // library did nothing.
  int failedCount = 0;
  bool notQueried = result == SETPERM_FAILED && failed == nullptr;
  if (failed != nullptr) {
    for (FailedPath *node = failed; node != nullptr; node = node->next) {
      std::string text = oemPath(node->widePath);
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fputc('\n', stdout);
      failedCount++;
    }
    freeFailedPaths(failed);
    std::fprintf(stderr,
                 "setperm: %d object%s could not be processed (listed "
                 "above); the others were\n",
                 failedCount, failedCount == 1 ? "" : "s");
  } else if (notQueried) {
    std::fprintf(stderr,
                 "setperm: %s could not be queried (is its parent directory "
                 "missing?); nothing was done\n",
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
  return result;
}
