// The custom action's messages to the installer: lines of its log, the
// action's text in the progress dialog, and the object being processed,
// shown a few times a second. Any message may come back IDCANCEL, which
// stops the action.
#pragma once

#include "platform/installer_api.h"

// Milliseconds between two shows of the current object.
#define PROGRESS_INTERVAL_MS 250

// The installer session the action talks to.
struct InstallerSession {
  MSIHANDLE install;   // the session's handle, the action's argument
  bool cancelled;      // the installer answered a message with IDCANCEL
  bool progressShown;  // the current object has been shown at least once
  DWORD lastProgress;  // GetTickCount at the last show
};

// Sends one line to the installer's log: format with [1], [2], ... standing
// for texts[0..textCount-1] and then numbers[0..numberCount-1]. The values
// are escaped, so a path holding "[", "]", "{" or "}" comes out as it is. A
// long line without memory for it is logged as a line that says so; a line
// the installer cannot take (no record, a refused field or message) is
// dropped: the log never changes the action's result.
void logLine(InstallerSession *session, LPCWSTR format, const LPCWSTR *texts,
             UINT textCount, const int *numbers, UINT numberCount);

// Shows the action's name and text in the progress dialog.
void showActionStart(InstallerSession *session);

// The progress hook of the requests (a WalkProgress's visit, context the
// session): shows path when PROGRESS_INTERVAL_MS have passed since the last
// show. Returns false once the installer is cancelled.
bool showProgress(void *context, LPCWSTR path);
