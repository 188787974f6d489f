// The installer's custom actions, the exports of setperm-msi.dll. A
// deferred action reads its CustomActionData, runs each request it names
// through the library's wide entry, and logs every path it could not
// change and one summary per request in the installer's log; with a record
// item it keeps a saved record per request, which the rollback action
// restores and deletes and the commit action deletes.

#include "msi/set_permissions_ca.h"

#include "entry/failed_paths.h"
#include "entry/set_permissions.h"
#include "msi/action_data.h"
#include "msi/installer_messages.h"
#include "setperm.h"

#include "platform/platform.h"

// The property a deferred action reads its data from.
#define ACTION_DATA_PROPERTY WIDE("CustomActionData")
// The property the immediate action sets, once per installation run, to a
// value no earlier run had: the records' names are made from it.
#define RUN_PROPERTY WIDE("SetPermRun")

// Reads the session's CustomActionData into *value, a new heap block the
// caller releases with free. Returns ERROR_SUCCESS, ERROR_NOT_ENOUGH_MEMORY,
// or the installer's error, with *value null.
static UINT readProperty(MSIHANDLE install, WCHAR **value) {
  WCHAR none[1] = {0};
  DWORD length = 0;
  *value = NULL;
  UINT status = MsiGetPropertyW(install, ACTION_DATA_PROPERTY, none, &length);
  if (status == ERROR_SUCCESS) {
    length = 0;  // empty: nothing to copy
  } else if (status != ERROR_MORE_DATA) {
    return status;
  }
  DWORD room = length + 1;
  WCHAR *text = (WCHAR *)malloc((size_t)room * sizeof(WCHAR));
  if (text == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  text[0] = 0;
  if (length > 0) {
    status = MsiGetPropertyW(install, ACTION_DATA_PROPERTY, text, &room);
    if (status != ERROR_SUCCESS) {
      // ERROR_MORE_DATA too: a value that grew between the two reads.
      free(text);
      return status;
    }
  }
  *value = text;
  return ERROR_SUCCESS;
}

// The name of a request's result in the log.
static LPCWSTR resultName(int result) {
  switch (result) {
    case SETPERM_OK:
      return WIDE("SETPERM_OK");
    case SETPERM_NOT_FOUND:
      return WIDE("SETPERM_NOT_FOUND");
    case SETPERM_NO_MEMORY:
      return WIDE("SETPERM_NO_MEMORY");
    case SETPERM_FAILED:
      return WIDE("SETPERM_FAILED");
    case SETPERM_CANCELLED:
      return WIDE("SETPERM_CANCELLED");
    case SETPERM_LINK_ON_PATH:
      return WIDE("SETPERM_LINK_ON_PATH");
    case SETPERM_RECORD_FAILED:
      return WIDE("SETPERM_RECORD_FAILED");
    case SETPERM_RECORD_REFUSED:
      return WIDE("SETPERM_RECORD_REFUSED");
  }
  // A request returns none but these; any other number names no result.
  return WIDE("?");
}

// Logs why the data cannot be run.
static void logDataError(InstallerSession *session, const ActionData *data) {
  LPCWSTR reason = NULL;
  switch (data->error) {
    case ACTION_DATA_EMPTY:
      logLine(session, WIDE("setperm: CustomActionData is empty"), NULL, 0,
              NULL, 0);
      return;
    case ACTION_DATA_NO_MEMORY:
      logLine(session, WIDE("setperm: out of memory reading CustomActionData"),
              NULL, 0, NULL, 0);
      return;
    case ACTION_DATA_EMPTY_ITEM:
      reason = WIDE("the item is empty");
      break;
    case ACTION_DATA_UNKNOWN_MODE:
      reason = WIDE(
          "unknown mode or flags: standard=PATH or admins-only=PATH, with "
          "\"?\" (may be missing) or \"@\" (follow links) before the \"=\"");
      break;
    case ACTION_DATA_NO_PATH:
      reason = WIDE("no path after the mode");
      break;
    case ACTION_DATA_RELATIVE_PATH:
      reason = WIDE("the path is relative: it needs a drive or a share");
      break;
    case ACTION_DATA_NO_REQUEST:
      reason = WIDE("a record item and no request");
      break;
    case ACTION_DATA_OK:
      return;
  }
  LPCWSTR texts[] = {data->errorText, reason};
  int numbers[] = {(int)data->errorItem, (int)data->count};
  logLine(session,
          WIDE("setperm: CustomActionData item [3] of [4] \"[1]\": [2]"), texts,
          2, numbers, 2);
}

// A count as a field of a log line.
static int logCount(ULONGLONG count) {
  return count > 0x7FFFFFFF ? 0x7FFFFFFF : (int)count;
}

// Runs one request, logs each path it could not change with the reason and
// then its summary (objects changed and left alone, and the time of the
// whole item, its log lines included), and returns its result: SETPERM_OK
// for a missing path the item allows.
static int runItem(InstallerSession *session, const ActionItem *item,
                   LPCWSTR recordPath) {
  WalkProgress progress = {showProgress, session};
  FailedPath *failedPaths = NULL;
  RequestSummary summary = {0, 0, 0};
  RequestOptions options = {false, recordPath, NULL};
  WCHAR *link = NULL;
  DWORD started = GetTickCount();
  int result = setPermissionsWithOptions(
      item->path, item->mode, &progress, recordPath != NULL ? &options : NULL,
      &failedPaths, &summary, item->followLinks ? NULL : &link);
  if (result == SETPERM_RECORD_FAILED) {
    LPCWSTR texts[] = {recordPath};
    logLine(session,
            WIDE("setperm: the record [1] could not be created or written "
                 "(it must be new): stopped before the next write"),
            texts, 1, NULL, 0);
  }

  if (result == SETPERM_NOT_FOUND && item->mayBeMissing) {
    LPCWSTR texts[] = {item->path, item->modeName};
    logLine(session,
            WIDE("setperm: [1] ([2]): not found, skipped: the item may be "
                 "missing"),
            texts, 2, NULL, 0);
    return SETPERM_OK;
  }
  if (link != NULL) {
    LPCWSTR texts[] = {link};
    logLine(session,
            WIDE("setperm: refused, a link on the path (symbolic link, "
                 "junction or mount point): [1]"),
            texts, 1, NULL, 0);
    free(link);
  }

  for (FailedPath *node = failedPaths; node != NULL; node = node->next) {
    WCHAR said[LEFT_ALONE_TEXT_SIZE];
    describeLeftAlone(node, said);
    LPCWSTR texts[] = {said, node->widePath};
    logLine(session, WIDE("setperm: [1]: [2]"), texts, 2, NULL, 0);
  }
  freeFailedPaths(failedPaths);
  DWORD elapsed = GetTickCount() - started;

  LPCWSTR texts[] = {item->path, item->modeName, resultName(result)};
  int numbers[] = {logCount(summary.changed), logCount(summary.leftAlone),
                   (int)elapsed};
  logLine(session,
          WIDE("setperm: [1] ([2]): [3], [4] objects changed, [5] left alone, "
               "[6] ms"),
          texts, 3, numbers, 3);
  return result;
}

// The record of request number (1-based) of data: "BASE-N.rec", a new heap
// block the caller releases with free; null without memory.
static WCHAR *recordPathOf(const ActionData *data, DWORD number) {
  size_t length = wcslen(data->recordBase);
  WCHAR *path = (WCHAR *)malloc((length + 16) * sizeof(WCHAR));
  if (path == NULL) return NULL;
  memcpy(path, data->recordBase, length * sizeof(WCHAR));
  path[length++] = '-';
  WCHAR digits[12];
  int count = 0;
  do {
    digits[count++] = (WCHAR)('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) path[length++] = digits[--count];
  const WCHAR ending[] = {'.', 'r', 'e', 'c', 0};
  memcpy(path + length, ending, sizeof(ending));
  return path;
}

// Appends value as digits hexadecimal digits.
static WCHAR *appendHex(WCHAR *at, ULONGLONG value, int digits) {
  for (int index = digits - 1; index >= 0; index--) {
    unsigned digit = (unsigned)((value >> (index * 4)) & 0xF);
    *at++ = (WCHAR)(digit < 10 ? '0' + digit : 'A' + digit - 10);
  }
  return at;
}

// Sets RUN_PROPERTY, unless an earlier action of this run set it, to the
// system time in 100 ns units and the process's identity, in hexadecimal:
// no other run of any package on this machine had that pair. Returns the
// installer's error, ERROR_SUCCESS when the property holds a value.
static UINT setRunValue(MSIHANDLE install) {
  WCHAR none[1] = {0};
  DWORD length = 0;
  UINT status = MsiGetPropertyW(install, RUN_PROPERTY, none, &length);
  // No room even for the terminator: ERROR_MORE_DATA, empty or not.
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return status;
  if (length > 0) return ERROR_SUCCESS;  // set earlier in this run
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULONGLONG time =
      ((ULONGLONG)now.dwHighDateTime << 32) | (ULONGLONG)now.dwLowDateTime;
  WCHAR value[16 + 1 + 8 + 1];
  WCHAR *at = appendHex(value, time, 16);
  *at++ = '-';
  at = appendHex(at, GetCurrentProcessId(), 8);
  *at = 0;
  return MsiSetPropertyW(install, RUN_PROPERTY, value);
}

// Whether the action runs as an immediate action, while the script is
// made: then it only reserves the deferred action's ticks of the progress
// bar. Such an action is neither scheduled, rollback nor commit, and may
// open the package's database; a deferred action may not, and neither can
// a handle that is no session (which must fail as the deferred action
// without data does).
static bool isImmediate(MSIHANDLE install) {
  if (MsiGetMode(install, MSIRUNMODE_SCHEDULED) ||
      MsiGetMode(install, MSIRUNMODE_ROLLBACK) ||
      MsiGetMode(install, MSIRUNMODE_COMMIT))
    return false;
  MSIHANDLE database = MsiGetActiveDatabase(install);
  if (database == 0) return false;
  MsiCloseHandle(database);
  return true;
}

UINT WINAPI SetPermissionsCA(MSIHANDLE install) {
  InstallerSession session;
  ActionData data = {NULL, 0, NULL, ACTION_DATA_OK, 0, NULL};
  UINT status = ERROR_SUCCESS;
  WCHAR *text = NULL;

  openSession(&session, install);
  if (isImmediate(install)) {
    reserveTicks(&session);
    status = setRunValue(install);
    if (status != ERROR_SUCCESS) {
      logLine(&session,
              WIDE("setperm: the run's value (SetPermRun) cannot be set"), NULL,
              0, NULL, 0);
      status = ERROR_INSTALL_FAILURE;
    }
    closeSession(&session);
    return status;
  }

  showActionStart(&session);
  startTicks(&session);
  status = readProperty(install, &text);
  if (status != ERROR_SUCCESS) {
    logLine(&session,
            status == ERROR_NOT_ENOUGH_MEMORY
                ? WIDE("setperm: out of memory reading CustomActionData")
                : WIDE("setperm: CustomActionData cannot be read"),
            NULL, 0, NULL, 0);
    status = ERROR_INSTALL_FAILURE;
    goto end;
  }
  readActionData(text, &data);
  if (data.error != ACTION_DATA_OK) {
    logDataError(&session, &data);
    status = ERROR_INSTALL_FAILURE;
    goto end;
  }
  // Every request runs, in order, whatever the ones before it gave; a
  // cancel stops at once.
  for (DWORD index = 0; index < data.count && !session.cancelled; index++) {
    // An equal share of the ticks for each item, the rest to the last.
    DWORD ticks = PROGRESS_TICKS / data.count;
    if (index + 1 == data.count) ticks = PROGRESS_TICKS - ticks * index;
    startItem(&session, ticks);
    WCHAR *record = NULL;
    if (data.recordBase != NULL) {
      record = recordPathOf(&data, index + 1);
      if (record == NULL) {
        logLine(&session, WIDE("setperm: out of memory naming the record"),
                NULL, 0, NULL, 0);
        status = ERROR_INSTALL_FAILURE;
        endItem(&session);
        break;
      }
    }
    int result = runItem(&session, &data.items[index], record);
    if (record != NULL) free(record);
    if (result != SETPERM_OK) status = ERROR_INSTALL_FAILURE;
    endItem(&session);
  }
  if (session.cancelled) {
    logLine(&session, WIDE("setperm: cancelled by the installer"), NULL, 0,
            NULL, 0);
    status = ERROR_INSTALL_USEREXIT;
  }

end:
  if (data.items != NULL) free(data.items);
  if (text != NULL) free(text);
  closeSession(&session);
  return status;
}

// What the rollback or the commit action does with one request's record.
typedef void (*RecordStep)(InstallerSession *session, LPCWSTR record);

// The name of a refusal for the log.
static LPCWSTR refusalText(RecordRefusal refusal) {
  switch (refusal) {
    case RECORD_ACCEPTED:
      return WIDE("accepted");
    case RECORD_UNREADABLE:
      return WIDE("it cannot be opened or read");
    case RECORD_UNTRUSTED_OWNER:
      return WIDE("its owner is not trusted");
    case RECORD_WRITABLE:
      return WIDE("another account may write it");
    case RECORD_DAMAGED:
      return WIDE("it is damaged");
    case RECORD_TRUNCATED:
      return WIDE("it ends early (restored as far as it goes)");
    case RECORD_UNKNOWN_VERSION:
      return WIDE("an unknown version");
    case RECORD_BAD_PATH:
      return WIDE("a path leaves the top");
    case RECORD_DUPLICATE:
      return WIDE("two frames name one object");
    case RECORD_OTHER_TOP:
      return WIDE("the top is another object now");
  }
  return WIDE("?");
}

static void deleteRecord(InstallerSession *session, LPCWSTR record) {
  if (DeleteFileW(record)) return;
  DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
  LPCWSTR texts[] = {record};
  int numbers[] = {(int)error};
  logLine(session,
          WIDE("setperm: the record [1] cannot be deleted (error [2])"), texts,
          1, numbers, 1);
}

// Restores the old DACLs of the record, if the request got so far as to
// create one (as far as it goes: the request may have stopped midway), logs
// what it could not write back, and deletes the record; a restore stopped
// by a lack of memory keeps it, for an administrator to restore.
static void rollBackRecord(InstallerSession *session, LPCWSTR record) {
  if (GetFileAttributesW(record) == INVALID_FILE_ATTRIBUTES &&
      GetLastError() == ERROR_FILE_NOT_FOUND)
    return;  // the request made no record: it changed nothing
  FailedPath *failedPaths = NULL;
  RecordRefusal refusal = RECORD_ACCEPTED;
  int result =
      restoreFromRecord(record, true, NULL, NULL, &failedPaths, &refusal);
  for (FailedPath *node = failedPaths; node != NULL; node = node->next) {
    WCHAR said[LEFT_ALONE_TEXT_SIZE];
    describeLeftAlone(node, said);
    LPCWSTR texts[] = {said, node->widePath};
    logLine(session, WIDE("setperm: not restored: [1]: [2]"), texts, 2, NULL,
            0);
  }
  freeFailedPaths(failedPaths);
  LPCWSTR texts[] = {record, resultName(result), refusalText(refusal)};
  logLine(session, WIDE("setperm: rollback from [1]: [2] (record: [3])"), texts,
          3, NULL, 0);
  if (result == SETPERM_NO_MEMORY) return;
  deleteRecord(session, record);
}

// Runs step on the record of each request of the session's data. The
// data's faults were logged by the deferred action, which had the same
// data; here they only stop the action.
static UINT runRecordAction(MSIHANDLE install, RecordStep step,
                            LPCWSTR wrongMode) {
  InstallerSession session;
  ActionData data = {NULL, 0, NULL, ACTION_DATA_OK, 0, NULL};
  WCHAR *text = NULL;
  UINT status = ERROR_SUCCESS;
  openSession(&session, install);
  if (isImmediate(install)) {
    // A package whose action types were not set after the build: its
    // rollback would never run. Failing here stops such a package before
    // it changes anything.
    logLine(&session, wrongMode, NULL, 0, NULL, 0);
    closeSession(&session);
    return ERROR_INSTALL_FAILURE;
  }
  status = readProperty(install, &text);
  if (status == ERROR_SUCCESS) {
    readActionData(text, &data);
    if (data.error != ACTION_DATA_OK) {
      logDataError(&session, &data);
    } else if (data.recordBase == NULL) {
      logLine(&session,
              WIDE("setperm: CustomActionData names no record (record=BASE)"),
              NULL, 0, NULL, 0);
    } else {
      for (DWORD index = 0; index < data.count; index++) {
        WCHAR *record = recordPathOf(&data, index + 1);
        if (record == NULL) {
          logLine(&session, WIDE("setperm: out of memory naming the record"),
                  NULL, 0, NULL, 0);
          break;
        }
        step(&session, record);
        free(record);
      }
    }
  } else {
    logLine(&session, WIDE("setperm: CustomActionData cannot be read"), NULL, 0,
            NULL, 0);
  }
  if (data.items != NULL) free(data.items);
  if (text != NULL) free(text);
  closeSession(&session);
  // What a rollback or a commit could not do is in the log; the
  // installation's outcome is decided already.
  return ERROR_SUCCESS;
}

UINT WINAPI SetPermissionsRollbackCA(MSIHANDLE install) {
  return runRecordAction(
      install, rollBackRecord,
      WIDE("setperm: SetPermissionsRollbackCA runs as an immediate action: "
           "set its type to a rollback action (msibuild, see the host "
           "guide)"));
}

UINT WINAPI SetPermissionsCommitCA(MSIHANDLE install) {
  return runRecordAction(
      install, deleteRecord,
      WIDE("setperm: SetPermissionsCommitCA runs as an immediate action: "
           "set its type to a commit action (msibuild, see the host guide)"));
}
