// A request's path reached without following a link: its volume's root
// opened by name, then each name of the path through the open directory
// above it, as itself. A symbolic link, junction or mount point at any
// name stops it; where the platform shows a link to a file as the file
// (Wine), the name each object reports tells (see own_name.h).
#pragma once

#include "walk/own_name.h"

#include "platform/platform_api.h"

// The directory that holds a path's last name, reached without a link.
struct PathParent {
  HANDLE root;        // the volume's root, open; INVALID_HANDLE_VALUE if not
  HANDLE directory;   // the directory holding the last name (may be root);
                      // INVALID_HANDLE_VALUE when the path is the root
  const WCHAR *name;  // the last name, inside the full path; null for a root
  DWORD nameBytes;    // bytes of name
  size_t rootLength;  // characters of the root in the full path
  OwnNames names;     // the names compared where file links hide
};

enum PathVerdict {
  PATH_OPENED,     // every name so far is itself
  PATH_LINK,       // a name is a link: *linkEnd says which
  PATH_FAILED,     // a directory on the path could not be opened
  PATH_NO_MEMORY,  // memory ran out
};

// Opens the root of fullPath (a full path: "C:\...", "\\server\share\...",
// "\\?\C:\..." or "\\?\UNC\server\share\...") and every directory on the
// way to its last name, each a link or not. On PATH_LINK, *linkEnd is the
// number of characters of fullPath up to the end of the name that is a
// link. parent is filled in any case; the caller releases it with
// closePathParent.
PathVerdict openPathParent(LPCWSTR fullPath, PathParent *parent,
                           size_t *linkEnd);

// Whether object, opened through parent->directory as the last name of
// fullPath, is that name itself: PATH_OPENED, PATH_LINK (with *linkEnd the
// length of fullPath without a trailing separator), PATH_FAILED when the
// platform cannot say, or PATH_NO_MEMORY.
PathVerdict checkLastName(HANDLE object, PathParent *parent, LPCWSTR fullPath,
                          size_t *linkEnd);

// Closes the handles of parent and releases its names.
void closePathParent(PathParent *parent);
