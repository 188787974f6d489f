#include "walk/path_links.h"

#include "walk/object_handle.h"

#include "platform/platform.h"

static bool isSeparator(WCHAR c) { return c == '\\'; }

// The end of the name that starts at at (the next separator or the end).
static size_t nameEnd(LPCWSTR path, size_t at) {
  while (path[at] != 0 && !isSeparator(path[at])) at++;
  return at;
}

// Characters of the root of a full path, its separator included (0 when
// the path has no root this walk knows): "C:\", "\\?\C:\", "\\.\C:\",
// "\\server\share\", "\\?\UNC\server\share\", "\\?\Volume{...}\".
static size_t rootLengthOf(LPCWSTR path) {
  if (path[0] != 0 && path[1] == ':') return isSeparator(path[2]) ? 3 : 0;
  if (!isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  size_t at = 2;
  size_t names = 2;  // server and share
  if ((path[2] == '?' || path[2] == '.') && isSeparator(path[3])) {
    at = 4;
    bool unc = (path[4] == 'U' || path[4] == 'u') &&
               (path[5] == 'N' || path[5] == 'n') &&
               (path[6] == 'C' || path[6] == 'c') && isSeparator(path[7]);
    if (unc) {
      at = 8;
    } else {
      names = 1;  // a drive or a volume
    }
  }
  for (size_t index = 0; index < names; index++) {
    size_t end = nameEnd(path, at);
    if (end == at) return 0;
    at = end;
    if (path[at] == 0 && index + 1 == names) return at;  // "\\server\share"
    if (!isSeparator(path[at])) return 0;
    at++;
  }
  return at;
}

// Whether object, opened as the name of fullPath that ends at end, is a
// link (reparse point, or a file reporting another name where file links
// hide).
static PathVerdict checkName(HANDLE object, PathParent *parent,
                             LPCWSTR fullPath, size_t end) {
  ObjectIdentity identity;
  if (!queryIdentity(object, &identity)) return PATH_FAILED;
  if (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PATH_LINK;
  if (!parent->names.check) return PATH_OPENED;
  OwnNameVerdict verdict =
      checkOwnName(object, parent->root, &parent->names,
                   fullPath + parent->rootLength, end - parent->rootLength);
  if (verdict == OWN_NAME_NO_MEMORY) return PATH_NO_MEMORY;
  return verdict == OWN_NAME ? PATH_OPENED : PATH_LINK;
}

PathVerdict openPathParent(LPCWSTR fullPath, PathParent *parent,
                           size_t *linkEnd) {
  memset(parent, 0, sizeof(*parent));
  parent->root = INVALID_HANDLE_VALUE;
  parent->directory = INVALID_HANDLE_VALUE;
  parent->names.check = platformHidesFileLinks();
  *linkEnd = 0;

  size_t rootLength = rootLengthOf(fullPath);
  if (rootLength == 0) return PATH_FAILED;
  parent->rootLength = rootLength;
  WCHAR *root = (WCHAR *)malloc((rootLength + 1) * sizeof(WCHAR));
  if (root == NULL) return PATH_NO_MEMORY;
  memcpy(root, fullPath, rootLength * sizeof(WCHAR));
  root[rootLength] = 0;
  parent->root = openTopObject(root, true, false);
  free(root);
  if (parent->root == INVALID_HANDLE_VALUE) return PATH_FAILED;

  // The names, empty ones (doubled or trailing separators) skipped.
  size_t at = rootLength;
  while (isSeparator(fullPath[at])) at++;
  HANDLE directory = parent->root;
  while (fullPath[at] != 0) {
    size_t end = nameEnd(fullPath, at);
    size_t next = end;
    while (isSeparator(fullPath[next])) next++;
    if (fullPath[next] == 0) {
      // The last name: the caller opens it with the access it needs.
      parent->directory = directory;
      parent->name = fullPath + at;
      parent->nameBytes = (DWORD)((end - at) * sizeof(WCHAR));
      return PATH_OPENED;
    }
    HANDLE below = openEntry(directory, fullPath + at,
                             (DWORD)((end - at) * sizeof(WCHAR)), true, false);
    if (directory != parent->root) CloseHandle(directory);
    directory = INVALID_HANDLE_VALUE;
    if (below == INVALID_HANDLE_VALUE) return PATH_FAILED;
    PathVerdict verdict = checkName(below, parent, fullPath, end);
    if (verdict != PATH_OPENED) {
      CloseHandle(below);
      if (verdict == PATH_LINK) *linkEnd = end;
      return verdict;
    }
    directory = below;
    at = next;
  }
  // The root itself.
  return PATH_OPENED;
}

PathVerdict checkLastName(HANDLE object, PathParent *parent, LPCWSTR fullPath,
                          size_t *linkEnd) {
  size_t end =
      (size_t)(parent->name - fullPath) + parent->nameBytes / sizeof(WCHAR);
  PathVerdict verdict = checkName(object, parent, fullPath, end);
  if (verdict == PATH_LINK) *linkEnd = end;
  return verdict;
}

void closePathParent(PathParent *parent) {
  if (parent->directory != INVALID_HANDLE_VALUE &&
      parent->directory != parent->root)
    CloseHandle(parent->directory);
  if (parent->root != INVALID_HANDLE_VALUE) CloseHandle(parent->root);
  parent->directory = INVALID_HANDLE_VALUE;
  parent->root = INVALID_HANDLE_VALUE;
  freeOwnNames(&parent->names);
}
