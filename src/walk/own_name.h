// Whether an open file is the entry the walk listed, by the name the file
// reports for itself. Where the platform shows a symbolic link to a file as
// the file (Wine), neither the listing nor the handle tells a link apart,
// and an open by the link's name opens its target, wherever that lies; only
// the target's name gives it away.
//
// Wine makes that name when the file is opened, from a path string: the
// name asked for, or the name its directory's handle was opened by followed
// by the entry's name, with every link on the way resolved as the file
// system stands then. Through a directory's handle the file opened is the
// entry of the directory the handle holds, while the name it reports is
// made from the directory's old path: once the directory has been moved and
// another put in its place, the two part. So under Wine each file is opened
// by its full native name instead, and its name and the object opened come
// from one and the same path; the walk then checks that the object is the
// one its directory's listing showed.
//
// Wine also leaves trailing dots out of the names it reports, so a
// directory above the top with a sibling of the same name up to trailing
// dots or spaces ("C:\app." beside "C:\app") makes the names of that
// sibling's files indistinguishable from the tree's. Those directories are
// looked at once per call.
#pragma once

#include "platform/platform_api.h"

// The names compared during one walk.
struct OwnNames {
  bool check;           // the platform hides file links: files are checked
  bool prepared;        // the top's names have been read (at the first file)
  bool undecided;       // files cannot be told from others: none is opened
  WCHAR *top;           // the top's native name, drive included, as its handle
                        // reports it, heap; null until prepared
  size_t topLength;     // characters of top, a trailing separator left out
  WCHAR *path;          // the top's native name as listed from its drive's
                        // root down, then the names of the file being opened,
                        // heap; null until prepared
  size_t pathLength;    // characters of the top's part of path, a trailing
                        // separator left out
  size_t pathCapacity;  // characters path has room for
  BYTE *buffer;         // a file's reported name, a listing, heap; kept
  ULONG bufferBytes;    // bytes buffer has room for
};

enum OwnNameVerdict {
  OWN_NAME,            // the file reports the name the walk reached it by
  OWN_NAME_OTHER,      // another name, or none: a link, or not to be trusted
  OWN_NAME_NO_MEMORY,  // memory ran out
};

// Opens the file whose names below the top are relative (length
// characters, each after a "\", the first separator optional) by its full
// native name: the top's name as listed from its drive's root, read once
// per call, followed by relative. Returns OWN_NAME with the handle in *file
// (the caller closes it), OWN_NAME_OTHER when the file cannot be opened, or
// when no file below the top can be told apart by its name: the top is no
// longer at the name its handle reports, a directory above it holds a
// sibling named as the directory on the top's path up to trailing dots or
// spaces, or such a directory cannot be listed. *error (when not null) is
// the platform's error when the open itself failed, else 0.
OwnNameVerdict openOwnFile(HANDLE top, OwnNames *names, const WCHAR *relative,
                           size_t length, bool rewrite, HANDLE *file,
                           DWORD *error);

// Compares the native name the open file reports (NtQueryObject, its drive
// included) with the name of the open top directory (queried on first use)
// followed by relative, as for openOwnFile.
OwnNameVerdict checkOwnName(HANDLE file, HANDLE top, OwnNames *names,
                            const WCHAR *relative, size_t length);

// Opens the file of openOwnFile once more, by the same name, and checks
// that the object opened then is the one of identity fileId and reports the
// name of checkOwnName. Wine opens the object and makes its name by two
// resolutions of one path, one right after the other: a process that
// exchanges a directory on that path at that very moment could hand over a
// file of one directory under a name from the other. Done again, the two
// must be caught in that moment both times. Returns as checkOwnName.
OwnNameVerdict confirmOwnFile(HANDLE top, OwnNames *names,
                              const WCHAR *relative, size_t length,
                              ULONGLONG fileId);

// Releases the blocks of names and empties them.
void freeOwnNames(OwnNames *names);
