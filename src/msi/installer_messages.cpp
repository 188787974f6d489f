#include "msi/installer_messages.h"

#include "platform/platform.h"

// Sends a record of kind to the installer and notes a cancel. record may
// be 0 (not made), in which case nothing is sent; the record is closed.
static void sendRecord(InstallerSession *session, INSTALLMESSAGE kind,
                       MSIHANDLE record) {
  if (record == 0) return;
  if (MsiProcessMessage(session->install, kind, record) == IDCANCEL)
    session->cancelled = true;
  MsiCloseHandle(record);
}

// Characters the installer's formatting takes as markup: a field or
// property reference, or a conditional group.
static bool isMarkup(WCHAR c) {
  return c == '[' || c == ']' || c == '{' || c == '}';
}

// Appends text at out + length (out null: only counts), each markup
// character escaped as "[\c]", and returns the new length.
static size_t putEscaped(WCHAR *out, size_t length, LPCWSTR text) {
  for (; *text != 0; text++) {
    if (isMarkup(*text)) {
      if (out != NULL) {
        out[length] = '[';
        out[length + 1] = '\\';
        out[length + 2] = *text;
        out[length + 3] = ']';
      }
      length += 4;
    } else {
      if (out != NULL) out[length] = *text;
      length++;
    }
  }
  return length;
}

// Appends value in decimal at out + length (out null: only counts), and
// returns the new length.
static size_t putNumber(WCHAR *out, size_t length, int value) {
  WCHAR digits[12];
  size_t count = 0;
  unsigned int rest =
      value < 0 ? 0u - (unsigned int)value : (unsigned int)value;
  do {
    digits[count++] = (WCHAR)('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  if (value < 0) digits[count++] = '-';
  while (count > 0) {
    if (out != NULL) out[length] = digits[count - 1];
    length++;
    count--;
  }
  return length;
}

// Whether the log's code page spells text exactly: the installer writes
// its log in the ANSI code page, and a character it lacks comes out as "?"
// or as a look-alike. A round trip through the code page that gives text
// back spells it; text that cannot be converted, or without memory to try,
// counts as not spelled.
static bool codePageSpells(LPCWSTR text) {
  size_t length = 0;
  bool ascii = true;
  for (; text[length] != 0; length++) {
    if (text[length] >= 0x80) ascii = false;
  }
  if (ascii) return true;
  int bytes = WideCharToMultiByte(CP_ACP, 0, text, -1, NULL, 0, NULL, NULL);
  if (bytes <= 0) return false;
  char *narrow = (char *)malloc((size_t)bytes);
  WCHAR *back = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
  bool same = false;
  if (narrow != NULL && back != NULL &&
      WideCharToMultiByte(CP_ACP, 0, text, -1, narrow, bytes, NULL, NULL) ==
          bytes &&
      MultiByteToWideChar(CP_ACP, 0, narrow, bytes, NULL, 0) ==
          (int)(length + 1) &&
      MultiByteToWideChar(CP_ACP, 0, narrow, bytes, back, (int)(length + 1)) ==
          (int)(length + 1))
    same = memcmp(back, text, (length + 1) * sizeof(WCHAR)) == 0;
  if (narrow != NULL) free(narrow);
  if (back != NULL) free(back);
  return same;
}

// Appends the character c at out + length (out null: only counts), escaped
// as markup when it is, and returns the new length.
static size_t putCharacter(WCHAR *out, size_t length, WCHAR c) {
  WCHAR text[2] = {c, 0};
  return putEscaped(out, length, text);
}

// Appends " (as escapes: TEXT)" at out + length (out null: only counts),
// TEXT being text in ASCII: each character from U+0080 on, and a "\"
// followed by "u", written as "\u" and four hexadecimal digits (a
// character outside the BMP as its two surrogates). Returns the new length.
static size_t putEscapedForm(WCHAR *out, size_t length, LPCWSTR text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (LPCWSTR at = WIDE(" (as escapes: "); *at != 0; at++)
    length = putCharacter(out, length, *at);
  for (LPCWSTR at = text; *at != 0; at++) {
    if (*at < 0x80 && !(*at == '\\' && at[1] == 'u')) {
      length = putCharacter(out, length, *at);
      continue;
    }
    length = putCharacter(out, length, '\\');
    length = putCharacter(out, length, 'u');
    for (int shift = 12; shift >= 0; shift -= 4)
      length = putCharacter(out, length, (WCHAR)kHex[(*at >> shift) & 0xF]);
  }
  return putCharacter(out, length, ')');
}

// Writes format into out (null: only counts) with each "[N]" replaced by
// the Nth value, texts first and then numbers, escaped, and then the
// escaped form of each text whose bit is set in unspelled; returns the
// length without the terminator, which is written too.
static size_t expandLine(WCHAR *out, LPCWSTR format, const LPCWSTR *texts,
                         UINT textCount, const int *numbers, UINT numberCount,
                         unsigned unspelled) {
  size_t length = 0;
  for (LPCWSTR at = format; *at != 0; at++) {
    UINT field = 0;
    LPCWSTR close = at + 1;
    while (*close >= '0' && *close <= '9')
      field = field * 10 + (UINT)(*close++ - '0');
    if (*at == '[' && close > at + 1 && *close == ']' && field >= 1 &&
        field <= textCount + numberCount) {
      length = field <= textCount
                   ? putEscaped(out, length, texts[field - 1])
                   : putNumber(out, length, numbers[field - textCount - 1]);
      at = close;
      continue;
    }
    if (out != NULL) out[length] = *at;
    length++;
  }
  for (UINT index = 0; index < textCount; index++) {
    if (unspelled & (1u << index))
      length = putEscapedForm(out, length, texts[index]);
  }
  if (out != NULL) out[length] = 0;
  return length;
}

// Characters of a line that fit on the stack; a longer line takes a heap
// block.
#define LINE_ON_STACK 320

void logLine(InstallerSession *session, LPCWSTR format, const LPCWSTR *texts,
             UINT textCount, const int *numbers, UINT numberCount) {
  // The whole line goes into field 0, the record's template, with its
  // values escaped: the installer formats a template, and may format the
  // text of the other fields again (Wine does), which would turn "[1]" or
  // "[ProductName]" in a path into something else.
  // A value the log's code page cannot spell is followed by a form it can.
  unsigned unspelled = 0;
  for (UINT index = 0; index < textCount && index < 32; index++) {
    if (!codePageSpells(texts[index])) unspelled |= 1u << index;
  }
  WCHAR stackLine[LINE_ON_STACK];
  WCHAR *heapLine = NULL;
  LPCWSTR text = stackLine;
  size_t length = expandLine(NULL, format, texts, textCount, numbers,
                             numberCount, unspelled);
  if (length < LINE_ON_STACK) {
    expandLine(stackLine, format, texts, textCount, numbers, numberCount,
               unspelled);
  } else {
    heapLine = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
    if (heapLine != NULL) {
      expandLine(heapLine, format, texts, textCount, numbers, numberCount,
                 unspelled);
      text = heapLine;
    } else {
      // Still a line, so that the log shows where something went missing.
      text = WIDE("setperm: out of memory for a line of the log");
    }
  }
  MSIHANDLE record = MsiCreateRecord(0);
  if (record != 0 && MsiRecordSetStringW(record, 0, text) != ERROR_SUCCESS) {
    MsiCloseHandle(record);
    record = 0;
  }
  if (heapLine != NULL) free(heapLine);
  sendRecord(session, INSTALLMESSAGE_INFO, record);
}

void showActionStart(InstallerSession *session) {
  // The action's name, its text in the dialog, and the template of the
  // ACTIONDATA messages that follow.
  MSIHANDLE record = MsiCreateRecord(3);
  if (record == 0) return;
  if (MsiRecordSetStringW(record, 1, WIDE("SetPermissions")) != ERROR_SUCCESS ||
      MsiRecordSetStringW(record, 2, WIDE("Setting permissions")) !=
          ERROR_SUCCESS ||
      MsiRecordSetStringW(record, 3, WIDE("[1]")) != ERROR_SUCCESS) {
    MsiCloseHandle(record);
    return;
  }
  sendRecord(session, INSTALLMESSAGE_ACTIONSTART, record);
}

void openSession(InstallerSession *session, MSIHANDLE install) {
  memset(session, 0, sizeof(*session));
  session->install = install;
}

void closeSession(InstallerSession *session) {
  if (session->lastPath != NULL) free(session->lastPath);
  session->lastPath = NULL;
  session->lastPathRoom = 0;
}

// Sends a progress message of kind (field 1) with value (field 2) and
// third (field 3).
static void sendTicks(InstallerSession *session, int kind, int value,
                      int third) {
  MSIHANDLE record = MsiCreateRecord(3);
  if (record != 0 && (MsiRecordSetInteger(record, 1, kind) != ERROR_SUCCESS ||
                      MsiRecordSetInteger(record, 2, value) != ERROR_SUCCESS ||
                      MsiRecordSetInteger(record, 3, third) != ERROR_SUCCESS)) {
    MsiCloseHandle(record);
    record = 0;
  }
  sendRecord(session, INSTALLMESSAGE_PROGRESS, record);
}

// Progress messages: field 1 says what the message does.
#define TICKS_ACTION_INFO 1  // how ACTIONDATA moves the bar: here, not at all
#define TICKS_MOVE 2         // move the bar by field 2
#define TICKS_ADD_TOTAL 3    // add field 2 to the bar's total

void reserveTicks(InstallerSession *session) {
  sendTicks(session, TICKS_ADD_TOTAL, PROGRESS_TICKS, 0);
}

void startTicks(InstallerSession *session) {
  sendTicks(session, TICKS_ACTION_INFO, 0, 0);
}

void startItem(InstallerSession *session, DWORD ticks) {
  session->progressShown = false;
  session->lastPathShown = false;
  session->objects = 0;
  session->itemTicks = ticks;
  session->itemTicksMoved = 0;
}

// Moves the bar to where the item stands: to target ticks of its share.
static void moveTo(InstallerSession *session, DWORD target) {
  if (target <= session->itemTicksMoved) return;
  sendTicks(session, TICKS_MOVE, (int)(target - session->itemTicksMoved), 0);
  session->itemTicksMoved = target;
}

// Shows path as the object being processed.
static void showPath(InstallerSession *session, LPCWSTR path) {
  MSIHANDLE record = MsiCreateRecord(1);
  if (record != 0 && MsiRecordSetStringW(record, 1, path) != ERROR_SUCCESS) {
    MsiCloseHandle(record);
    record = 0;
  }
  sendRecord(session, INSTALLMESSAGE_ACTIONDATA, record);
}

void endItem(InstallerSession *session) {
  if (session->lastPath != NULL && session->objects > 0 &&
      !session->lastPathShown)
    showPath(session, session->lastPath);
  moveTo(session, session->itemTicks);
}

// Keeps a copy of path as the item's last object; without memory for it
// the last object shown stays the last one known.
static void keepPath(InstallerSession *session, LPCWSTR path) {
  size_t length = wcslen(path);
  if (length + 1 > session->lastPathRoom) {
    size_t room = length + 1 + 64;
    WCHAR *block = (WCHAR *)malloc(room * sizeof(WCHAR));
    if (block == NULL) return;
    if (session->lastPath != NULL) free(session->lastPath);
    session->lastPath = block;
    session->lastPathRoom = room;
  }
  memcpy(session->lastPath, path, (length + 1) * sizeof(WCHAR));
  session->lastPathShown = false;
}

bool showProgress(void *context, LPCWSTR path) {
  InstallerSession *session = (InstallerSession *)context;
  session->objects++;
  DWORD now = GetTickCount();
  // Unsigned difference: right across the clock's wrap after 49 days.
  if (!session->progressShown ||
      now - session->lastProgress >= PROGRESS_INTERVAL_MS) {
    session->progressShown = true;
    session->lastProgress = now;
    showPath(session, path);
    session->lastPathShown = true;
    ULONGLONG objects = session->objects;
    moveTo(session, (DWORD)(session->itemTicks * objects /
                            (objects + PROGRESS_HALF_OBJECTS)));
  } else {
    keepPath(session, path);
  }
  return !session->cancelled;
}
