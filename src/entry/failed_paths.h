// The failed-path list: the paths of the objects one call could not
// process, already in the OEM code page, in the order they failed, and their
// hand-off to the host as an array of strings.
#pragma once

#include "platform/platform_api.h"

// One recorded path. A list is known by its first node; null is the empty
// list.
struct FailedPath {
  char *oemPath;     // NUL-terminated OEM text, heap block; never null
  FailedPath *next;  // the following node; null at the last one
  FailedPath *last;  // first node only: the last node, so appends are O(1)
};

// Appends a copy of widePath, converted to the OEM code page, and returns the
// head of the longer list (the new node when the list was empty); the list
// owns the node and its text until freeFailedPaths or a hand-off. Returns
// null when memory runs out; the list given is then left exactly as it was.
FailedPath *appendFailedPath(FailedPath *head, LPCWSTR widePath);

// Appends widePath to the list whose head *failedPaths holds and stores the
// new head there. Returns the result of the object that failed:
// SETPERM_FAILED once the path is recorded, or SETPERM_NO_MEMORY with the
// list left as it was.
int recordFailedPath(FailedPath **failedPaths, LPCWSTR widePath);

// Stores an array of the list's strings (the very blocks, not copies) and
// its length. Returns SETPERM_OK, or SETPERM_NO_MEMORY with neither output
// written and the list still owning its strings.
int failedPathsToArray(FailedPath *head, char ***array, int *count);

// Releases every node and its string.
void freeFailedPaths(FailedPath *head);

// Releases the nodes only; the strings belong to the array handed over.
void freeFailedPathNodes(FailedPath *head);
