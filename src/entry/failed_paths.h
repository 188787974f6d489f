// The failed-path list: the paths of the objects one call could not
// process, as wide text, in the order they failed, each with the reason it
// was left alone, and their hand-off to a host as an array of strings: in
// the OEM code page for the ANSI export, as UTF-16 for the wide one (paths
// only: the reasons stay inside the library, for its own hosts).
#pragma once

#include "platform/platform_api.h"

// Why an object was left alone.
enum LeftAloneReason {
  LEFT_REFUSED,        // the platform refused to open, read or write it
  LEFT_NOT_QUERIED,    // the platform could not say what the object is
  LEFT_LINK,           // a junction or symbolic link below the top
  LEFT_OTHER_NAME,     // where file links hide: the file reports another name
  LEFT_NAME_OUTSIDE,   // a file with several names, one outside the tree
  LEFT_NAMES_UNKNOWN,  // a file with several names that cannot all be placed
  LEFT_SWAPPED,        // another object under the listed name since the listing
  LEFT_NOT_LISTED,     // a directory whose listing failed or ended early
  LEFT_MET_BEFORE,     // a file already met under another name
  LEFT_BAD_DACL,       // its DACL is not one the library can read
  LEFT_MOVED,          // restore: the recorded object is at another path
  LEFT_NOT_FOUND,      // restore: no object with the recorded identity
};

// One recorded path. A list is known by its first node; null is the empty
// list.
struct FailedPath {
  WCHAR *widePath;         // NUL-terminated wide text, heap block; never null
  LeftAloneReason reason;  // why the object was left alone
  DWORD error;             // the platform's error, 0 when there was none
  FailedPath *next;        // the following node; null at the last one
  FailedPath *last;  // first node only: the last node, so appends are O(1)
};

// Appends a copy of widePath with its reason and error and returns the head
// of the longer list (the new node when the list was empty); the list owns
// the node and its text until freeFailedPaths. Returns null when memory
// runs out; the list given is then left exactly as it was.
FailedPath *appendFailedPath(FailedPath *head, LPCWSTR widePath,
                             LeftAloneReason reason = LEFT_REFUSED,
                             DWORD error = 0);

// Appends widePath, its reason and error (the platform's, 0 for none) to
// the list whose head *failedPaths holds and stores the new head there.
// Returns the result of the object that failed: SETPERM_FAILED once the
// path is recorded, or SETPERM_NO_MEMORY with the list left as it was.
int recordFailedPath(FailedPath **failedPaths, LPCWSTR widePath,
                     LeftAloneReason reason, DWORD error);

// The number of paths in the list.
ULONGLONG countFailedPaths(const FailedPath *head);

// Room for the longest text of describeLeftAlone, terminator included.
#define LEFT_ALONE_TEXT_SIZE 96

// Writes what became of the node's object and why, in a few words, into
// text (LEFT_ALONE_TEXT_SIZE characters): "not changed (" the reason, with
// the platform's error when it has one, ")", for example "not changed (a
// link)" or "not changed (access denied, error 5)". A directory that could
// not be listed had its own DACL rewritten: "contents not changed (could
// not be listed)".
void describeLeftAlone(const FailedPath *node,
                       WCHAR text[LEFT_ALONE_TEXT_SIZE]);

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
