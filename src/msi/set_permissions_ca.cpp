// The installer's custom action: the one export of setperm-msi.dll. A
// deferred action reads its CustomActionData, runs each request it names
// through the library's wide entry, and logs every path it could not
// change and one summary per request in the installer's log.

#include "msi/set_permissions_ca.h"

#include "entry/failed_paths.h"
#include "entry/set_permissions.h"
#include "msi/action_data.h"
#include "msi/installer_messages.h"
#include "setperm.h"

#include "platform/platform.h"

// The property a deferred action reads its data from.
#define ACTION_DATA_PROPERTY WIDE("CustomActionData")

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
static int runItem(InstallerSession *session, const ActionItem *item) {
  WalkProgress progress = {showProgress, session};
  FailedPath *failedPaths = NULL;
  RequestSummary summary = {0, 0, 0};
  WCHAR *link = NULL;
  DWORD started = GetTickCount();
  int result =
      setPermissionsWide(item->path, item->mode, &progress, &failedPaths,
                         &summary, item->followLinks ? NULL : &link);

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
  ActionData data = {NULL, 0, ACTION_DATA_OK, 0, NULL};
  UINT status = ERROR_SUCCESS;
  WCHAR *text = NULL;

  openSession(&session, install);
  if (isImmediate(install)) {
    reserveTicks(&session);
    closeSession(&session);
    return ERROR_SUCCESS;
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
    if (runItem(&session, &data.items[index]) != SETPERM_OK)
      status = ERROR_INSTALL_FAILURE;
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
