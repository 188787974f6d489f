// The directory tree walk: a directory, then everything below it, depth
// first, in the order the file system lists the entries.
#pragma once

#include "entry/failed_paths.h"
#include "rules/grant_ace.h"

// Rewrites the directory widePath and everything below it. Objects that fail
// are appended to *failedPaths and the walk goes on; links below the top,
// and paths too long for the walk's buffers, are recorded and left alone (a
// directory too long to list is still rewritten itself). Returns
// SETPERM_FAILED when the call's list is not empty at the end, else
// SETPERM_OK; on SETPERM_NO_MEMORY the walk stops and the list has been
// released and emptied.
int applyToTree(LPCWSTR widePath, GrantAce *const *ruleSet, DWORD count,
                FailedPath **failedPaths);
