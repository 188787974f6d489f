// The custom action's messages to the installer: lines of its log, the
// action's text in the progress dialog, and the object being processed,
// shown a few times a second. Any message may come back IDCANCEL, which
// stops the action.
#pragma once

#include "platform/installer_api.h"

// Milliseconds between two shows of the current object.
#define PROGRESS_INTERVAL_MS 250

// Ticks of the installer's progress bar the action reserves while the
// installation script is made, and moves while it runs: the tree's size is
// not known ahead, so each item has an equal share, and after n objects of
// it has moved share * n / (n + PROGRESS_HALF_OBJECTS) of it (half its
// share after that many objects, more and more slowly after), the rest when
// it ends. The bar never runs backwards and the action never moves more
// ticks than it reserved.
#define PROGRESS_TICKS 100000
#define PROGRESS_HALF_OBJECTS 1000

// The installer session the action talks to.
struct InstallerSession {
  MSIHANDLE install;     // the session's handle, the action's argument
  bool cancelled;        // the installer answered a message with IDCANCEL
  bool progressShown;    // an object of this item has been shown
  DWORD lastProgress;    // GetTickCount at the last show
  WCHAR *lastPath;       // the item's last object, heap; null
  size_t lastPathRoom;   // characters lastPath has room for
  bool lastPathShown;    // lastPath is the object shown last
  ULONGLONG objects;     // objects of the item met so far
  DWORD itemTicks;       // the item's share of the ticks
  DWORD itemTicksMoved;  // of them moved so far
};

// A session on install with nothing shown yet.
void openSession(InstallerSession *session, MSIHANDLE install);

// Releases what the session holds.
void closeSession(InstallerSession *session);

// Sends one line to the installer's log: format with [1], [2], ... standing
// for texts[0..textCount-1] and then numbers[0..numberCount-1]. The values
// are escaped, so a path holding "[", "]", "{" or "}" comes out as it is;
// each text that the ANSI code page (the log's) cannot spell is followed,
// at the end of the line, by " (as escapes: TEXT)", TEXT in ASCII with
// "\uXXXX" for each character from U+0080 on (and for a "\" before "u"). A
// long line without memory for it is logged as a line that says so; a line
// the installer cannot take (no record, a refused field or message) is
// dropped: the log never changes the action's result.
void logLine(InstallerSession *session, LPCWSTR format, const LPCWSTR *texts,
             UINT textCount, const int *numbers, UINT numberCount);

// Shows the action's name and text in the progress dialog.
void showActionStart(InstallerSession *session);

// Adds PROGRESS_TICKS to the progress bar's total: what the action does
// when it runs as an immediate action, while the script is made.
void reserveTicks(InstallerSession *session);

// Tells the installer that the action moves the bar itself, not by its
// ACTIONDATA messages.
void startTicks(InstallerSession *session);

// Starts an item that owns ticks of the reserved ones.
void startItem(InstallerSession *session, DWORD ticks);

// Ends the item: shows its last object unless it was the last one shown,
// and moves the rest of the item's ticks.
void endItem(InstallerSession *session);

// The progress hook of the requests (a WalkProgress's visit, context the
// session): shows path, and moves the bar, at the item's first object and
// whenever PROGRESS_INTERVAL_MS have passed since the last show. Returns
// false once the installer is cancelled.
bool showProgress(void *context, LPCWSTR path);
