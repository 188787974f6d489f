// Whether an open file is the entry the walk listed, by the name the file
// reports for itself. Where the platform shows a symbolic link to a file as
// the file (Wine), neither the listing nor the handle tells a link apart,
// and an open by the link's name opens its target, wherever that lies; only
// the target's name gives it away.
#pragma once

#include "platform/platform_api.h"

// The names compared during one walk.
struct OwnNames {
  bool check;         // the platform hides file links: files are checked
  WCHAR *top;         // the top's native name, drive included, as its handle
                      // reports it, heap; null
                      // until the first file is checked
  size_t topLength;   // characters of top, a trailing separator left out
  BYTE *buffer;       // a file's reported name, heap; kept for the call
  ULONG bufferBytes;  // bytes buffer has room for
};

enum OwnNameVerdict {
  OWN_NAME,            // the file reports the name the walk reached it by
  OWN_NAME_OTHER,      // another name, or none: a link, or not to be trusted
  OWN_NAME_NO_MEMORY,  // memory ran out
};

// Compares the native name the open file reports (NtQueryObject, its drive
// included) with the name of the open top directory (queried on first use)
// followed by relative, the names the walk
// listed on the way down (length characters, each after a "\", the first
// separator optional). Fills names->top and names->buffer; the caller
// releases them with freeOwnNames.
OwnNameVerdict checkOwnName(HANDLE file, HANDLE top, OwnNames *names,
                            const WCHAR *relative, size_t length);

// Releases the blocks of names and empties them.
void freeOwnNames(OwnNames *names);
