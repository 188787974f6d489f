// The files with several names that one walk has met: their identities, so
// that each such file is handled at the first name met and passed over at
// the others.
#pragma once

#include "platform/platform_api.h"

// A set of file identities, on the heap. All zero is the empty set.
struct VisitedFiles {
  ULONGLONG *slots;  // open-addressing table, heap; null while empty
  size_t capacity;   // slots, a power of two, or 0
  size_t count;      // identities held in slots
  bool holdsZero;    // identity 0, which marks a free slot, is held
};

// True when fileId is in the set.
bool isVisitedFile(const VisitedFiles *visited, ULONGLONG fileId);

// Adds fileId to the set (nothing changes when it is held already). Returns
// false when memory runs out; the set is then left as it was.
bool rememberVisitedFile(VisitedFiles *visited, ULONGLONG fileId);

// Releases the table and empties the set.
void freeVisitedFiles(VisitedFiles *visited);
