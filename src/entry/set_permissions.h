// The request driver inside the library: one request on a wide path, with
// the failed paths handed back wide. The export converts the host's ANSI
// path and calls it; the installer's custom action calls it directly, so
// no path loses a character to a code page.
#pragma once

#include "entry/failed_paths.h"
#include "walk/walk_progress.h"

// Rewrites the DACL of widePath, and of everything below it when it names
// a directory, in mode (MODE_ADMINS_ONLY, or any other value for the
// standard rule set). progress (may be null) is told of every object
// before it is processed and may stop the request (SETPERM_CANCELLED).
// *failedPaths receives the list of the objects that failed, in the order
// they failed, null when none did (always with SETPERM_OK and
// SETPERM_NO_MEMORY); the caller releases it with freeFailedPaths.
int setPermissionsWide(LPCWSTR widePath, int mode, const WalkProgress *progress,
                       FailedPath **failedPaths);
