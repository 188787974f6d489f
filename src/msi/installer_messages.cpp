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

void logLine(InstallerSession *session, LPCWSTR format, const LPCWSTR *texts,
             UINT textCount, const int *numbers, UINT numberCount) {
  MSIHANDLE record = MsiCreateRecord(textCount + numberCount);
  if (record == 0) return;
  bool complete = MsiRecordSetStringW(record, 0, format) == ERROR_SUCCESS;
  for (UINT index = 0; complete && index < textCount; index++)
    complete =
        MsiRecordSetStringW(record, index + 1, texts[index]) == ERROR_SUCCESS;
  for (UINT index = 0; complete && index < numberCount; index++)
    complete = MsiRecordSetInteger(record, textCount + index + 1,
                                   numbers[index]) == ERROR_SUCCESS;
  if (!complete) {
    MsiCloseHandle(record);
    return;
  }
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
