// The commands of setperm.exe that see or undo a lockdown: --what-if (a
// dry run, one block or one JSON line per object), --save (a lockdown
// that keeps a saved record of every old DACL) and --restore (the old
// DACLs written back from such a record).
#include "record_commands.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "setperm.h"
#include "entry/failed_paths.h"
#include "entry/set_permissions.h"
#include "walk/saved_record.h"
#include "walk/walk_options.h"

#include "standard_output.h"

namespace {

// ----------------------------------------------------------------- text

// UTF-16 as UTF-8 for JSON: every code point as UTF-8, and a unit that is
// no valid UTF-16 (an unpaired surrogate, which a Windows name may hold)
// as the JSON escape of that unit, "\udc80" say, which JSON readers that
// keep strings as UTF-16 (JavaScript, Python) read back as that very
// unit. Quotes, backslashes and control characters are escaped as JSON
// requires.
std::string jsonString(const wchar_t *text, size_t length) {
  // The result carries its own surrounding quotes, so callers splice it straight after a key or a
  // comma. The length is passed in, so a null unit inside the text is escaped like other control
  // characters and does not end the string.
  std::string out = "\"";
  // Room for a backslash, the letter u, four hex digits and the terminator: 7 bytes. Each value
  // formatted into it is at most 0xFFFF, so four digits always suffice.
  char escape[8];
  for (size_t i = 0; i < length; i++) {
    unsigned unit = static_cast<unsigned short>(text[i]);
    unsigned code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length &&
        static_cast<unsigned short>(text[i + 1]) >= 0xDC00 &&
        static_cast<unsigned short>(text[i + 1]) <= 0xDFFF) {
      // Each half of the pair gives ten bits, on top of 0x10000. For D83D DE00: 0x3D << 10 is
      // 0xF400, the low half adds 0x200, and the sum is 0x1F600.
      code = 0x10000 + ((unit - 0xD800) << 10) +
             (static_cast<unsigned short>(text[i + 1]) - 0xDC00);
      // The low half is used up here; otherwise the next pass would meet it alone and escape it as
      // unpaired.
      i++;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A low half with no high half before it, or a high half at the end or before an ordinary
      // unit, comes here. UTF-8 has no valid form for a surrogate, so the escape is written and
      // the encoding below is skipped.
      std::snprintf(escape, sizeof(escape), "\\u%04x", unit);
      out += escape;
      continue;
    }
    if (code == '"' || code == '\\') {
      out += '\\';
      out += static_cast<char>(code);
    } else if (code < 0x20) {
      std::snprintf(escape, sizeof(escape), "\\u%04x", code);
      out += escape;
    } else if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      // Two bytes hold 5 + 6 bits: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      // Only joined pairs get this far. 0x1F600 gives F0, then 0x1F, 0x18 and 0 under 0x80, so F0
      // 9F 98 80.
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out + "\"";
}

std::string jsonString(const wchar_t *text) {
  return jsonString(text, std::wcslen(text));
}

std::string jsonString(const char *text) {
  // Each char is widened by value with no code page, which is right for ASCII only. The entries
  // jsonArray passes meet that: aceText builds them from aliases, SID strings, flag letters and
  // hex digits.
  std::wstring wide(text, text + std::strlen(text));
  return jsonString(wide.c_str(), wide.size());
}

// A path for the console, in the OEM code page (as the failed paths are
// printed).
std::string consoleText(const wchar_t *wide) {
  // The length -1 makes the call count the terminator as well, so a four-character ASCII path
  // gives 5.
  int size =
      WideCharToMultiByte(CP_OEMCP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // A text that cannot be converted still yields something to print, so its line and its place in
  // the report are kept.
  if (size <= 0) return std::string("?");
  std::string narrow(size, '\0');
  WideCharToMultiByte(CP_OEMCP, 0, wide, -1, &narrow[0], size, nullptr,
                      nullptr);
  // Drops the terminator the conversion wrote, which would otherwise be printed as a character of
  // the text.
  narrow.resize(size - 1);
  return narrow;
}

void printLine(const std::string &line) { writeOut(line + "\n"); }

// ---------------------------------------------------------------- DACLs

// The accounts of the rule set, as SDDL's aliases name them.
struct Account {
  // isRuleAccount compares these alias texts, so changing the spelling of AU, BA or SY here must
  // be matched there. The other three only shape the printed text.
  const char *alias;
  const char *sid;
};
const Account kAccounts[] = {
    {"AU", "S-1-5-11"}, {"BA", "S-1-5-32-544"}, {"SY", "S-1-5-18"},
    {"WD", "S-1-1-0"},  {"BU", "S-1-5-32-545"}, {"CO", "S-1-3-0"},
};

// The SIDs of kAccounts, made once; null where one could not be made.
PSID knownSid(size_t index) {
  // Static, so null until filled in. The SIDs are kept for the life of the process and shared by
  // all callers, who must not free them.
  static PSID sids[sizeof(kAccounts) / sizeof(kAccounts[0])];
  static bool made = false;
  if (!made) {
    for (size_t i = 0; i < sizeof(kAccounts) / sizeof(kAccounts[0]); i++)
      if (!ConvertStringSidToSidA(kAccounts[i].sid, &sids[i]))
        sids[i] = nullptr;
    made = true;
  }
  return sids[index];
}

// The alias for an account in kAccounts, otherwise the numeric form, as in "S-1-5-21-...". A table
// SID that could not be made is skipped, so that account would then appear in numeric form.
std::string sidText(PSID sid) {
  for (size_t i = 0; i < sizeof(kAccounts) / sizeof(kAccounts[0]); i++) {
    PSID known = knownSid(i);
    if (known != nullptr && EqualSid(sid, known)) return kAccounts[i].alias;
  }
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string result = text;
  // ConvertSidToStringSidA allocates the text with LocalAlloc, so it is copied into result before
  // being released here.
  LocalFree(text);
  return result;
}

// True for the SIDs of the rule accounts of mode.
bool isRuleAccount(const std::string &alias, int mode) {
  // Authenticated Users have no place in the admins-only set, so in that mode their old entries
  // are not listed. An empty alias, which aceText gives for object and callback entries, matches
  // nothing.
  return alias == "BA" || alias == "SY" ||
         (alias == "AU" && mode != MODE_ADMINS_ONLY);
}

// One entry in SDDL's form: "(A;OICI;0x001200A9;;;AU)"; object and
// callback entries by their type number.
std::string aceText(const ACE_HEADER *ace, std::string *alias) {
  const char *type = nullptr;
  // Only these two types are taken to have the SID directly after the mask. Object entries may
  // hold GUIDs in between, so reading a SID at SidStart would misread them.
  switch (ace->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
      type = "A";
      break;
    case ACCESS_DENIED_ACE_TYPE:
      type = "D";
      break;
    default:
      break;
  }
  std::string flags;
  // The letters follow SDDL and are simply joined: flags 0x13 become "OICIID", and no flags leave
  // the field empty.
  if (ace->AceFlags & OBJECT_INHERIT_ACE) flags += "OI";
  if (ace->AceFlags & CONTAINER_INHERIT_ACE) flags += "CI";
  if (ace->AceFlags & NO_PROPAGATE_INHERIT_ACE) flags += "NP";
  if (ace->AceFlags & INHERIT_ONLY_ACE) flags += "IO";
  if (ace->AceFlags & INHERITED_ACE) flags += "ID";
  char mask[16];
  // The mask directly follows the header in plain, object and callback entries alike, so it can be
  // read through this struct before the type matters.
  DWORD value = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(ace)->Mask;
  std::snprintf(mask, sizeof(mask), "0x%08lX",
                static_cast<unsigned long>(value));
  *alias = "";
  if (type != nullptr) {
    *alias = sidText(const_cast<DWORD *>(
        &reinterpret_cast<const ACCESS_ALLOWED_ACE *>(ace)->SidStart));
  }
  // AceType is one byte, so the longest text is "#255" and its terminator. A callback allow entry,
  // type 9, prints as "(#9;...;?)".
  char number[8];
  std::snprintf(number, sizeof(number), "#%u", ace->AceType);
  return "(" + std::string(type != nullptr ? type : number) + ";" + flags +
         ";" + mask + ";;;" + (type != nullptr ? *alias : "?") + ")";
}

// The old DACL's entries for the rule accounts (and every entry of a kind
// the summary reads for any account, such as deny entries for Everyone,
// is left out: they are in the DACL as a whole, not the rule accounts').
std::vector<std::string> oldEntries(PSECURITY_DESCRIPTOR descriptor, int mode,
                                    std::string *state) {
  std::vector<std::string> entries;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  *state = "entries";
  if (descriptor == nullptr ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    *state = "unreadable";
    return entries;
  }
  // This must come before dacl is looked at, since the call sets the pointer only when a DACL is
  // present. Absent and null both let everyone in, but are reported as separate states.
  if (!present) {
    *state = "absent";
    return entries;
  }
  // A DACL can be present with a null pointer, which must be caught before AceCount is read.
  if (dacl == nullptr) {
    *state = "null";
    return entries;
  }
  for (DWORD index = 0; index < dacl->AceCount; index++) {
    void *ace = nullptr;
    // The entry points into the descriptor's own DACL, so nothing is freed. If one cannot be
    // fetched, the entries gathered so far are kept.
    if (!GetAce(dacl, index, &ace)) break;
    std::string alias;
    std::string text = aceText(static_cast<ACE_HEADER *>(ace), &alias);
    if (isRuleAccount(alias, mode)) entries.push_back(text);
  }
  // "empty" means the DACL itself has no entries. One with entries for other accounts only stays
  // "entries" with an empty list, which reportWhatIf prints as "(no entry for them)".
  if (dacl->AceCount == 0) *state = "empty";
  return entries;
}

// Unlike oldEntries, nothing is filtered: every entry of the report is shown, in the order it
// would be written, and the alias is discarded.
std::vector<std::string> newEntries(const ObjectReport *report) {
  std::vector<std::string> entries;
  for (DWORD index = 0; index < report->aceCount; index++) {
    std::string alias;
    entries.push_back(aceText(
        reinterpret_cast<const ACE_HEADER *>(report->aces[index]), &alias));
  }
  return entries;
}

std::string joined(const std::vector<std::string> &entries,
                   const std::string &separator) {
  std::string text;
  for (size_t i = 0; i < entries.size(); i++)
    text += (i == 0 ? "" : separator) + entries[i];
  return text;
}

std::string jsonArray(const std::vector<std::string> &entries) {
  std::string text = "[";
  for (size_t i = 0; i < entries.size(); i++)
    text += (i == 0 ? "" : ",") + jsonString(entries[i].c_str());
  return text + "]";
}

// ------------------------------------------------------------- what-if

struct WhatIf {
  int mode;
  bool json;
  // Counted by reportWhatIf during the walk and read by runWhatIf for the summary once the walk is
  // over.
  unsigned long written;
};

void reportWhatIf(void *context, const ObjectReport *report) {
  WhatIf *run = static_cast<WhatIf *>(context);
  // Objects that would be left alone are not printed from here; runWhatIf takes them from the
  // failed list after the walk.
  if (report->event != OBJECT_WOULD_WRITE) return;
  run->written++;
  std::string state;
  std::vector<std::string> now =
      oldEntries(report->descriptor, run->mode, &state);
  std::vector<std::string> after = newEntries(report);
  if (run->json) {
    printLine("{\"path\":" + jsonString(report->path) +
              ",\"action\":\"write\",\"dacl\":\"" + state + "\",\"now\":" +
              jsonArray(now) + ",\"write\":" + jsonArray(after) + "}");
    return;
  }
  printLine(consoleText(report->path));
  // The named states are tested before now.empty(), because the list is empty in those cases too
  // and would otherwise hide whether everyone or no one has access.
  std::string nowText = state == "null" ? "(null DACL: everyone, everything)"
                        : state == "absent" ? "(no DACL)"
                        : state == "empty"  ? "(empty DACL: no one)"
                        : now.empty()       ? "(no entry for them)"
                                            : joined(now, " ");
  printLine("  rule accounts now: " + nowText);
  printLine("  would write:       " + joined(after, " "));
}

}  // namespace

int runWhatIf(const wchar_t *path, int mode, bool json) {
  // This and the reporter live on the stack and are used through pointers during the call below,
  // which prints the objects to write. The ones left alone therefore follow them in the output.
  WhatIf run = {mode, json, 0};
  WalkReporter reporter = {reportWhatIf, &run};
  RequestOptions request = {true, nullptr, &reporter};
  FailedPath *failed = nullptr;
  int result =
      setPermissionsWithOptions(path, mode, nullptr, &request, &failed);
  unsigned long left = 0;
  for (FailedPath *node = failed; node != nullptr; node = node->next) {
    left++;
    WCHAR said[LEFT_ALONE_TEXT_SIZE];
    describeLeftAlone(node, said);
    if (json) {
      printLine("{\"path\":" + jsonString(node->widePath) +
                ",\"action\":\"leave\",\"reason\":" + jsonString(said) + "}");
    } else {
      printLine(consoleText(node->widePath));
      printLine("  left alone: " + consoleText(said));
    }
  }
  // The list belongs to the caller. Its paths are read directly from the nodes, so it is released
  // only after the last line has been built.
  freeFailedPaths(failed);
  if (json) {
    printLine("{\"summary\":{\"write\":" + std::to_string(run.written) +
              ",\"leave\":" + std::to_string(left) +
              ",\"result\":" + std::to_string(result) + "}}");
  } else {
    printOut(
        "dry run: %lu object%s would be written, %lu left alone, "
        "nothing written; result %d\n",
        run.written, run.written == 1 ? "" : "s", left, result);
  }
  flushOut();
  return result;
}

namespace {

// One line per object left alone, with the reason, as a lockdown prints
// them.
void printFailed(FailedPath *failed, unsigned long *count) {
  // Adds to *count without resetting it, so the caller starts it at zero. The list is only read;
  // freeing it stays with the caller.
  for (FailedPath *node = failed; node != nullptr; node = node->next) {
    WCHAR said[LEFT_ALONE_TEXT_SIZE];
    describeLeftAlone(node, said);
    printLine("setperm: " + consoleText(said) + ": " +
              consoleText(node->widePath));
    (*count)++;
  }
}

struct RestoreRun {
  unsigned long restored;
  unsigned long notRecorded;
};

void reportRestore(void *context, const ObjectReport *report) {
  RestoreRun *run = static_cast<RestoreRun *>(context);
  switch (report->event) {
    case OBJECT_RESTORED:
      run->restored++;
      break;
    case OBJECT_NOT_RECORDED:
      run->notRecorded++;
      break;
    case RECORD_ELSEWHERE:
      // Goes to stderr, so these notes stay apart from the report on standard output. Neither this
      // case nor the next raises a counter of the run.
      std::fprintf(stderr,
                   "setperm: %s: the recorded object is in the tree at "
                   "another path only (moved or linked); not written\n",
                   consoleText(report->path).c_str());
      break;
    case RECORD_NOT_FOUND:
      std::fprintf(stderr,
                   "setperm: %s: no object with the recorded identity was "
                   "found (deleted, replaced, or behind a link); not "
                   "written\n",
                   consoleText(report->path).c_str());
      break;
    default:
      break;
  }
}

}  // namespace

int runSave(const wchar_t *record, const wchar_t *path, int mode) {
  // No dry run and no reporter: objects changed are not listed, and the lines printed come from
  // the failed list alone.
  RequestOptions request = {false, record, nullptr};
  FailedPath *failed = nullptr;
  int result =
      setPermissionsWithOptions(path, mode, nullptr, &request, &failed);
  unsigned long count = 0;
  printFailed(failed, &count);
  freeFailedPaths(failed);
  if (result == SETPERM_RECORD_FAILED) {
    std::fprintf(stderr,
                 "setperm: the record %s could not be created or written "
                 "(it must be new, and the process elevated: the record is "
                 "given to Administrators; is the disk full?): the lockdown "
                 "stopped before its next write, and every object it changed "
                 "is in the record\n",
                 consoleText(record).c_str());
  }
  printOut("%lu object%s failed, result %d%s\n", count, count == 1 ? "" : "s",
           result,
           result == SETPERM_RECORD_FAILED ? " (SETPERM_RECORD_FAILED)" : "");
  flushOut();
  return result;
}

int runRestore(const wchar_t *record, bool partial) {
  RestoreRun run = {0, 0};
  WalkReporter reporter = {reportRestore, &run};
  FailedPath *failed = nullptr;
  // Starts as accepted so that the tests after the call read a defined value even if no refusal is
  // stored.
  RecordRefusal refusal = RECORD_ACCEPTED;
  int result =
      restoreFromRecord(record, partial, &reporter, nullptr, &failed, &refusal);
  unsigned long count = 0;
  printFailed(failed, &count);
  freeFailedPaths(failed);
  // Refusal is tested first, so a record turned down for ending early is reported as refused, and
  // the message that its contents were restored is left to a run that went ahead.
  if (result == SETPERM_RECORD_REFUSED) {
    std::fprintf(stderr, "setperm: %s refused: %s; nothing written\n",
                 consoleText(record).c_str(), recordRefusalText(refusal));
  } else if (refusal == RECORD_TRUNCATED) {
    std::fprintf(stderr, "setperm: %s ends early; what it holds was restored\n",
                 consoleText(record).c_str());
  } else if (result == SETPERM_NOT_FOUND) {
    std::fprintf(stderr, "setperm: the record's top no longer exists\n");
  }
  printOut(
      "%lu restored, %lu not in the record (left alone), %lu "
      "failed or not found, result %d\n",
      run.restored, run.notRecorded, count, result);
  flushOut();
  return result;
}
