// The floors of a call: the platform operations that rewriting a tree has
// to make per object, and nothing else, in two designs. The timing host
// compares the library against both, so whatever the library spends beyond
// the floor of its own design is its own cost, and what the design gains
// shows against the other.
//
// - The path floor is the walk by path: every object named by its full
//   path in every call, the platform resolving that path and opening the
//   object again for each of them.
// - The handle floor is the walk by handle: every object opened once,
//   below the top relative to its directory's open handle by the listed
//   name, and read, written and listed through that handle.
#pragma once

#include <windows.h>

// What one floor walk did.
struct FloorCounts {
  unsigned long objects;  // directories and files rewritten
  unsigned long failed;   // objects whose open, query, read or write failed
};

// The descriptor the floors write on every object: the DACL the library
// writes where an object's old DACL grants LocalSystem 0x001F01FF and names
// neither other rule account (what Wine reports for a file it created), in
// an absolute descriptor whose control says only that a DACL is present.
// Built once, outside any timing. Returns false when the platform refuses.
bool buildFloorDescriptor(void);
PSECURITY_DESCRIPTOR floorDescriptor(void);

// Bytes of the fixed buffer each floor reads a descriptor into: larger than
// any descriptor Wine reports, so the floors spend nothing on memory.
#define FLOOR_READ_BUFFER (64 * 1024)

// The walk by path (the top's attributes, then depth-first: each object's
// descriptor size query, read and write by path; each directory's
// enumeration with FindFirstFileW / FindNextFileW and each entry's
// attribute query), with fixed buffers and no heap use.
// buildFloorDescriptor must have succeeded.
FloorCounts pathFloorWalk(const wchar_t *path);

// The walk by handle (the top opened by CreateFileW, every entry below by
// NtOpenFile relative to its directory's handle; per object its identity by
// GetFileInformationByHandleEx(FileBasicInfo) and
// NtQueryInformationFile(FileInternalInformation), for a file also
// GetFileInformationByHandleEx(FileStandardInfo) and, where the platform
// hides links to files (Wine), its native name by
// NtQueryObject(ObjectNameInformation), as the top's once; one read by
// GetKernelObjectSecurity into a fixed buffer, the write by
// SetKernelObjectSecurity and CloseHandle; per directory its listing by
// GetFileInformationByHandleEx into a buffer of the library's size per depth),
// with no heap use. buildFloorDescriptor must have succeeded.
FloorCounts handleFloorWalk(const wchar_t *path);
