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

// Writes format into out (null: only counts) with each "[N]" replaced by
// the Nth value, texts first and then numbers, escaped; returns the length
// without the terminator, which is written too.
static size_t expandLine(WCHAR *out, LPCWSTR format, const LPCWSTR *texts,
                         UINT textCount, const int *numbers, UINT numberCount) {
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
  WCHAR stackLine[LINE_ON_STACK];
  WCHAR *heapLine = NULL;
  LPCWSTR text = stackLine;
  size_t length =
      expandLine(NULL, format, texts, textCount, numbers, numberCount);
  if (length < LINE_ON_STACK) {
    expandLine(stackLine, format, texts, textCount, numbers, numberCount);
  } else {
    heapLine = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
    if (heapLine != NULL) {
      expandLine(heapLine, format, texts, textCount, numbers, numberCount);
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

bool showProgress(void *context, LPCWSTR path) {
  InstallerSession *session = (InstallerSession *)context;
  DWORD now = GetTickCount();
  // Unsigned difference: right across the clock's wrap after 49 days.
  if (!session->progressShown ||
      now - session->lastProgress >= PROGRESS_INTERVAL_MS) {
    session->progressShown = true;
    session->lastProgress = now;
    MSIHANDLE record = MsiCreateRecord(1);
    if (record != 0 && MsiRecordSetStringW(record, 1, path) != ERROR_SUCCESS) {
      MsiCloseHandle(record);
      record = 0;
    }
    sendRecord(session, INSTALLMESSAGE_ACTIONDATA, record);
  }
  return !session->cancelled;
}
