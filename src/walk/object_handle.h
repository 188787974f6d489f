// Opening the objects of a walk: the top by its full path, everything below
// it through its directory's open handle by the exact name listed, and what
// an open handle says the object is.
#pragma once

#include "platform/platform_api.h"

// What the walk reads of an open object to decide what to do with it.
struct ObjectIdentity {
  DWORD attributes;  // of the object opened; a link's own when not followed
  ULONGLONG fileId;  // the object's identity on its volume
  DWORD links;       // number of names (hard links); 1 for a directory
};

// Opens the object at fullPath, following a link there, for a rewrite
// (READ_CONTROL and WRITE_DAC) or, with rewrite false, for listing only. A
// directory is opened for listing and opening its entries as well. Returns
// INVALID_HANDLE_VALUE when it cannot be opened; the caller closes the
// handle with CloseHandle.
HANDLE openTopObject(LPCWSTR fullPath, bool directory, bool rewrite);

// Opens the entry name (nameBytes bytes, not terminated) of the open
// directory, itself and not what it may link to, with the access of
// openTopObject. No name rule of the path syntax applies: the entry listed
// is the entry opened, whatever its name. Returns INVALID_HANDLE_VALUE when
// it cannot be opened, with the platform's error in *error (when error is
// not null).
HANDLE openEntry(HANDLE directory, const WCHAR *name, DWORD nameBytes,
                 bool isDirectory, bool rewrite, DWORD *error = NULL);

// Opens the object of the full native name ("\??\C:\d\f", length
// characters, not terminated), with the access of openTopObject, as
// openEntry opens an entry: the name as it is, the object itself. Returns
// INVALID_HANDLE_VALUE when it cannot be opened, or when the name is longer
// than a native name can be, with the platform's error in *error (when
// error is not null).
HANDLE openNativeName(const WCHAR *name, size_t length, bool isDirectory,
                      bool rewrite, DWORD *error = NULL);

// Fills identity from the open object, with the queries that read the
// handle alone (the one-call summary of an object also asks for its
// volume, which costs far more on some platforms). Returns false when the
// platform cannot say, with its error in *error (when error is not null).
bool queryIdentity(HANDLE object, ObjectIdentity *identity,
                   DWORD *error = NULL);
