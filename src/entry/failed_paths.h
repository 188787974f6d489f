// The failed-path list: the paths of the objects one call could not
// process, as wide text, in the order they failed, and their hand-off to a
// host as an array of strings: in the OEM code page for the ANSI export,
// as UTF-16 for the wide one.
#pragma once

#include "platform/platform_api.h"

// One recorded path. A list is known by its first node; null is the empty
// list.
struct FailedPath {
  WCHAR *widePath;   // NUL-terminated wide text, heap block; never null
  FailedPath *next;  // the following node; null at the last one
  FailedPath *last;  // first node only: the last node, so appends are O(1)
};

// Appends a copy of widePath and returns the head of the longer list (the
// new node when the list was empty); the list owns the node and its text
// until freeFailedPaths. Returns null when memory runs out; the list given
// is then left exactly as it was.
FailedPath *appendFailedPath(FailedPath *head, LPCWSTR widePath);

// Appends widePath to the list whose head *failedPaths holds and stores the
// new head there. Returns the result of the object that failed:
// SETPERM_FAILED once the path is recorded, or SETPERM_NO_MEMORY with the
// list left as it was.
int recordFailedPath(FailedPath **failedPaths, LPCWSTR widePath);

// Stores an array of the list's paths converted to the OEM code page and
// its length; the array and each string are new heap blocks that the host
// owns from then on. Returns SETPERM_OK, or SETPERM_NO_MEMORY with neither
// output written and nothing of the array left allocated. The list is
// unchanged either way, and its caller still releases it.
int failedPathsToArray(FailedPath *head, char ***array, int *count);

// The same with the paths as UTF-16 copies of the list's text, for the
// wide export; the same ownership and outcomes.
int failedPathsToWideArray(FailedPath *head, WCHAR ***array, int *count);

// Releases every node and its text.
void freeFailedPaths(FailedPath *head);
