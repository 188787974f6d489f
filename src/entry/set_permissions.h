// The request driver inside the library: one request on a wide path, with
// the failed paths handed back wide. The export converts the host's ANSI
// path and calls it; the installer's custom action calls it directly, so
// no path loses a character to a code page.
#pragma once

#include "entry/failed_paths.h"
#include "walk/walk_options.h"
#include "walk/walk_progress.h"

// The result of a request that met a link on its path and was to follow
// none. Never returned by the export, which follows one.
#define SETPERM_LINK_ON_PATH 5

// What a request tells the library's own hosts beyond its result and its
// failed paths.
struct RequestSummary {
  ULONGLONG changed;    // objects whose DACL was rewritten
  ULONGLONG leftAlone;  // objects left alone: the failed paths
  DWORD pathError;      // the platform's error when the path itself could
                        // not be resolved or queried, else 0
};

// Rewrites the DACL of widePath, and of everything below it when it names
// a directory, in mode (MODE_ADMINS_ONLY, or any other value for the
// standard rule set). progress (may be null) is told of every object
// before it is processed and may stop the request (SETPERM_CANCELLED).
// *failedPaths receives the list of the objects that failed, in the order
// they failed, each with its reason, null when none did (always with
// SETPERM_OK and SETPERM_NO_MEMORY); the caller releases it with
// freeFailedPaths. *summary (when summary is not null) receives the
// counts, also for a request that was stopped or ran out of memory (the
// objects changed until then; none left alone, since no list is kept).
//
// With linkOnPath (not null), no link on the path is followed: the path is
// opened one name at a time from its volume's root, and a symbolic link,
// junction or mount point at any name (see path_links.h) stops the request
// before anything is written, with SETPERM_LINK_ON_PATH and *linkOnPath a
// heap copy of the full path up to that name, which the caller releases
// with free (null with any other result).
int setPermissionsWide(LPCWSTR widePath, int mode, const WalkProgress *progress,
                       FailedPath **failedPaths, RequestSummary *summary = NULL,
                       WCHAR **linkOnPath = NULL);

// What a request of the library's own hosts may ask beyond the lockdown.
struct RequestOptions {
  bool dryRun;                   // read, compose and report; write nothing
  LPCWSTR recordPath;            // keep a saved record there (new file), or
                                 // null
  const WalkReporter *reporter;  // told of what the dry run would write
};

// setPermissionsWide with options (null: none). With a record, the request
// ends with SETPERM_RECORD_FAILED when the record could not be created or
// written: nothing was written after the failure, and every object whose
// DACL changed is in the record.
int setPermissionsWithOptions(LPCWSTR widePath, int mode,
                              const WalkProgress *progress,
                              const RequestOptions *request,
                              FailedPath **failedPaths,
                              RequestSummary *summary = NULL,
                              WCHAR **linkOnPath = NULL);

// Writes back the DACLs of the saved record at recordPath (see
// walk_options.h for what is written and what is reported). With
// acceptTruncated, a record that ends early is restored as far as it goes,
// and *refusal is RECORD_TRUNCATED whatever the result.
// Returns SETPERM_OK when every record was written back, SETPERM_FAILED
// when objects failed or records were not found (all in *failedPaths),
// SETPERM_NO_MEMORY, SETPERM_NOT_FOUND when the recorded top is missing, or
// SETPERM_RECORD_REFUSED with nothing written and the reason in *refusal.
int restoreFromRecord(LPCWSTR recordPath, bool acceptTruncated,
                      const WalkReporter *reporter,
                      const WalkProgress *progress, FailedPath **failedPaths,
                      RecordRefusal *refusal);
