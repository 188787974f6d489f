// setperm.exe: the command-line host of the library, for administrators.
//
//   setperm [--admins-only | --mode N] PATH
//   setperm --what-if [--json] [--admins-only | --mode N] PATH
//   setperm --save RECORD [--admins-only | --mode N] PATH
//   setperm --restore RECORD [--partial]
//
// The library is linked in (the sources of setperm.dll without its
// export), so the program is one file. It runs one request on PATH, as
// wide text, prints a line for every object left alone, with the reason,
// in the OEM code page (the console's own, and the code page the export
// hands failed paths back in), then one summary line with the objects
// changed and left alone, and exits with the result code. Its output is
// buffered and written at the end. While a walk lasts more than about a
// second, a console on stderr shows the objects done so far and the
// directory being walked.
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
#include "record_commands.h"
#include "standard_output.h"
#include "walk/saved_record.h"

namespace {

// The exit status of a bad or missing argument, apart from the library's
// result codes 0 to 3.
const int kExitUsage = 10;

const char kUsage[] =
    "usage: setperm [--admins-only | --mode N] PATH\n"
    "       setperm --what-if [--json] [--admins-only | --mode N] PATH\n"
    "       setperm --save RECORD [--admins-only | --mode N] PATH\n"
    "       setperm --restore RECORD [--partial]\n"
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
    "  --what-if      a dry run: read and compose every object's DACL and\n"
    "                 print, one block per object, the rule accounts'\n"
    "                 entries now and the entries the lockdown would write\n"
    "                 (or that it would leave the object alone); nothing\n"
    "                 is written\n"
    "  --json         with --what-if: one JSON object per line, UTF-8; a\n"
    "                 name unit that is no valid UTF-16 (an unpaired\n"
    "                 surrogate) is spelled as its JSON escape, \\udc80\n"
    "  --save RECORD  lock down and keep a saved record of every old DACL\n"
    "                 in RECORD, a new file that only Administrators and\n"
    "                 LocalSystem may write (put it in a folder only they\n"
    "                 may write)\n"
    "  --restore RECORD\n"
    "                 write back the DACLs RECORD holds, to each object\n"
    "                 found by handle at its recorded path with its\n"
    "                 recorded identity; anything else is reported\n"
    "  --partial      with --restore: restore a record that ends early\n"
    "                 (a crash, a full disk) as far as it goes\n"
    "  --help         show this text\n"
    "\n"
    "Options come before PATH; an argument after \"--\" is taken as PATH\n"
    "even when it begins with \"-\".\n"
    "\n"
    "Each grant is limited by what the object's existing DACL gave that\n"
    "account. Each object left alone (a link below PATH, say) is printed\n"
    "on a line of its own, in the OEM code page, with the reason:\n"
    "\n"
    "  setperm: not changed (a link): PATH\\link\n"
    "  setperm: not changed (access denied, error 5): PATH\\file\n"
    "  setperm: contents not changed (could not be listed): PATH\\dir\n"
    "\n"
    "(a directory that could not be listed had its own DACL changed), then\n"
    "one summary line: the objects changed, those left alone, the result.\n"
    "On a console, a walk that lasts more than a second shows its progress\n"
    "on stderr.\n"
    "\n"
    "Exit status: the result code of the request (0 SETPERM_OK,\n"
    "1 SETPERM_NOT_FOUND, 2 SETPERM_NO_MEMORY, 3 SETPERM_FAILED), or\n"
    "6 SETPERM_RECORD_FAILED (the record could not be written; the\n"
    "lockdown stopped before its next write), 7 SETPERM_RECORD_REFUSED (the\n"
    "record was not trusted or not sound; nothing written), or\n"
    "10 for a bad argument. Result 3 is one of two cases, and the output\n"
    "says which: objects were left alone (they are listed and counted;\n"
    "the others were changed), or PATH itself could not be used (a\n"
    "directory on its way is missing, say) and nothing was done.\n";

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
    case SETPERM_RECORD_FAILED:
      return "SETPERM_RECORD_FAILED";
    case SETPERM_RECORD_REFUSED:
      return "SETPERM_RECORD_REFUSED";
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

// The system's text for an error code, on one line: "error 5 (Access is
// denied)".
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

// The progress line on a console: the objects met so far and the directory
// being walked, shown once the walk has lasted kProgressDelayMs, redrawn at
// most every kProgressIntervalMs, and wiped before the output is written.
const ULONGLONG kProgressDelayMs = 1000;
const ULONGLONG kProgressIntervalMs = 200;

struct Progress {
  HANDLE console = INVALID_HANDLE_VALUE;  // stderr, when it is a console
  ULONGLONG started = 0;                  // GetTickCount64 at the start
  ULONGLONG lastShown = 0;                // ... at the last redraw
  unsigned long long objects = 0;         // objects met so far
  size_t shown = 0;  // characters of the line on the console; 0 for none
};

// The console stderr writes to, or INVALID_HANDLE_VALUE when stderr is a
// file, a pipe or another device (NUL among them): those get no progress.
HANDLE stderrConsole() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(handle, &mode))
    return INVALID_HANDLE_VALUE;
  return handle;
}

// Characters a line may hold without wrapping.
size_t lineRoom(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  int width = 80;
  if (GetConsoleScreenBufferInfo(console, &info))
    width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 20 ? static_cast<size_t>(width) - 1 : 79;
}

void writeConsole(HANDLE console, const std::wstring &text) {
  DWORD written = 0;
  WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written,
                nullptr);
}

// The request's watcher: counts each object and redraws the line when it
// is due. Never stops the request.
bool showProgress(void *context, LPCWSTR path) {
  Progress *progress = static_cast<Progress *>(context);
  progress->objects++;
  if (progress->console == INVALID_HANDLE_VALUE) return true;
  ULONGLONG now = GetTickCount64();
  if (now - progress->started < kProgressDelayMs ||
      now - progress->lastShown < kProgressIntervalMs)
    return true;
  progress->lastShown = now;

  // The object's directory: its text up to the last separator.
  std::wstring directory = path;
  size_t separator = directory.find_last_of(L'\\');
  if (separator != std::wstring::npos) directory.resize(separator);
  std::wstring lead = std::to_wstring(progress->objects) + L" objects, in ";
  size_t room = lineRoom(progress->console);
  if (lead.size() + directory.size() > room) {
    // The end of the directory's text, which names it best.
    size_t keep = room > lead.size() + 3 ? room - lead.size() - 3 : 0;
    size_t start = directory.size() - keep;
    if (start < directory.size() && directory[start] >= 0xDC00 &&
        directory[start] <= 0xDFFF)
      start++;  // not half of a pair
    directory = L"..." + directory.substr(start);
  }
  std::wstring line = lead + directory;
  size_t length = line.size();
  if (length < progress->shown) line.append(progress->shown - length, L' ');
  writeConsole(progress->console, L"\r" + line);
  progress->shown = length > progress->shown ? length : progress->shown;
  return true;
}

// Wipes the progress line, if one was shown.
void wipeProgress(Progress *progress) {
  if (progress->shown == 0) return;
  writeConsole(progress->console,
               L"\r" + std::wstring(progress->shown, L' ') + L"\r");
  progress->shown = 0;
}

const char *plural(unsigned long long count) { return count == 1 ? "" : "s"; }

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
  bool whatIf = false;
  bool json = false;
  bool partial = false;
  const wchar_t *saveRecord = nullptr;
  const wchar_t *restoreRecord = nullptr;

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
      writeOut(kUsage);
      writeOut(kHelp);
      return 0;
    }
    if (!optionsEnded && argument == L"--") {
      optionsEnded = true;
    } else if (!optionsEnded && argument == L"--what-if") {
      whatIf = true;
    } else if (!optionsEnded && argument == L"--json") {
      json = true;
    } else if (!optionsEnded && argument == L"--partial") {
      partial = true;
    } else if (!optionsEnded &&
               (argument == L"--save" || argument == L"--restore")) {
      if (i + 1 >= argc || argv[i + 1][0] == L'\0')
        return usageError(toOem(argument) + " needs a RECORD");
      if (saveRecord != nullptr || restoreRecord != nullptr)
        return usageError("more than one RECORD given");
      (argument == L"--save" ? saveRecord : restoreRecord) = argv[++i];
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
  int commands = (whatIf ? 1 : 0) + (saveRecord != nullptr ? 1 : 0) +
                 (restoreRecord != nullptr ? 1 : 0);
  if (commands > 1)
    return usageError("--what-if, --save and --restore go alone");
  if (json && !whatIf) return usageError("--json goes with --what-if");
  if (partial && restoreRecord == nullptr)
    return usageError("--partial goes with --restore");
  if (restoreRecord != nullptr) {
    if (path != nullptr || modeGiven)
      return usageError(
          "--restore takes no PATH and no mode: the record "
          "names them");
    return runRestore(restoreRecord, partial);
  }
  if (path == nullptr) return usageError("no PATH given");
  if (*path == L'\0') return usageError("PATH is empty");

  if (whatIf) return runWhatIf(path, mode, json);
  if (saveRecord != nullptr) return runSave(saveRecord, path, mode);

  Progress progress;
  progress.console = stderrConsole();
  progress.started = progress.lastShown = GetTickCount64();
  WalkProgress watcher = {showProgress, &progress};
  FailedPath *failed = nullptr;
  RequestSummary summary = {0, 0, 0};
  int result = setPermissionsWide(path, mode, &watcher, &failed, &summary);
  wipeProgress(&progress);

  // One line per object left alone, in the order the walk met them.
  for (FailedPath *node = failed; node != nullptr; node = node->next) {
    WCHAR said[LEFT_ALONE_TEXT_SIZE];
    describeLeftAlone(node, said);
    std::string line =
        "setperm: " + oemPath(said) + ": " + oemPath(node->widePath) + "\n";
    writeOut(line);
  }
  freeFailedPaths(failed);
  flushOut();

  // A list comes only with result 3; result 3 without one says the path
  // itself could not be used, and nothing was done.
  std::string name = toOem(path);
  bool nothingDone = result == SETPERM_NOT_FOUND ||
                     (result == SETPERM_FAILED && summary.leftAlone == 0);
  if (result == SETPERM_FAILED && summary.leftAlone > 0) {
    std::fprintf(stderr,
                 "setperm: %llu object%s left alone, each listed above with "
                 "the reason; %llu object%s changed\n",
                 summary.leftAlone, plural(summary.leftAlone), summary.changed,
                 plural(summary.changed));
  } else if (result == SETPERM_NOT_FOUND) {
    std::fprintf(stderr, "setperm: %s does not exist; nothing was done\n",
                 name.c_str());
  } else if (nothingDone && summary.pathError == ERROR_PATH_NOT_FOUND) {
    std::fprintf(stderr,
                 "setperm: %s does not exist: a directory on its way is "
                 "missing; nothing was done\n",
                 name.c_str());
  } else if (nothingDone && summary.pathError != 0) {
    std::fprintf(stderr, "setperm: %s cannot be used (%s); nothing was done\n",
                 name.c_str(), errorText(summary.pathError).c_str());
  } else if (nothingDone) {
    std::fprintf(stderr, "setperm: %s cannot be used; nothing was done\n",
                 name.c_str());
  } else if (result == SETPERM_NO_MEMORY) {
    std::fprintf(stderr,
                 "setperm: out of memory: the request stopped after changing "
                 "%llu object%s, and the list of objects left alone was "
                 "lost\n",
                 summary.changed, plural(summary.changed));
  }
  if (nothingDone) {
    printOut("nothing done, result %d (%s)\n", result, resultName(result));
  } else {
    printOut("%llu object%s changed, %llu left alone, result %d (%s)\n",
             summary.changed, plural(summary.changed), summary.leftAlone,
             result, resultName(result));
  }
  flushOut();
  return result;
}
