// The floor of a call: the platform operations that rewriting a tree has to
// make per object, and nothing else. The timing host compares the library
// against it, so whatever the library spends beyond it is its own cost.
#pragma once

#include <windows.h>

// What one floor walk did.
struct FloorCounts {
  unsigned long objects;  // directories and files rewritten
  unsigned long failed;   // objects whose query, read or write failed
};

// The descriptor the floor writes on every object: the DACL the library
// writes where an object's old DACL grants LocalSystem 0x001F01FF and names
// neither other rule account (what Wine reports for a file it created).
// Built once, outside any timing. Returns false when the platform refuses.
bool buildFloorDescriptor(void);

// Walks path as the library does (the top's attributes, then depth-first:
// each object's descriptor size query, read and write; each directory's
// enumeration and each entry's attribute query) with fixed buffers and no
// heap use. buildFloorDescriptor must have succeeded.
FloorCounts floorWalk(const wchar_t *path);
