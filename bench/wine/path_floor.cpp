// The path floor (floor_walk.h): what the walk by path could not do
// without. Each GetFileSecurityW and SetFileSecurityW opens the object by
// its path, asks the server and closes it again.
#include "floor_walk.h"

#include <wchar.h>

namespace {

// Shared by every level of the recursion: nothing reads the contents back, so each object may
// overwrite the last.
BYTE readBuffer[FLOOR_READ_BUFFER];

void floorObject(const wchar_t *path, FloorCounts *counts) {
  counts->objects++;
  DWORD needed = 0;
  // With no buffer this call is expected to fail; only the size it leaves in needed matters, and a
  // needed still 0 means the query itself failed.
  GetFileSecurityW(path, DACL_SECURITY_INFORMATION, NULL, 0, &needed);
  if (needed == 0 || needed > sizeof(readBuffer) ||
      !GetFileSecurityW(path, DACL_SECURITY_INFORMATION, readBuffer, needed,
                        &needed) ||
      !SetFileSecurityW(path, DACL_SECURITY_INFORMATION, floorDescriptor()))
    counts->failed++;
}

// Rewrites the directory before listing it, so the enumeration already runs under the new DACL.
void floorTree(const wchar_t *directory, FloorCounts *counts) {
  floorObject(directory, counts);

  size_t length = wcslen(directory);
  // The pattern adds two characters and a terminator: a length of 257 fills the 260 of MAX_PATH
  // exactly.
  if (length > MAX_PATH - 3) return;
  wchar_t pattern[MAX_PATH];
  wcscpy(pattern, directory);
  wcscat(pattern, L"\\*");

  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern, &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t *name = entry.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    if (length + 1 + wcslen(name) > MAX_PATH - 1) continue;
    wchar_t child[MAX_PATH];
    wcscpy(child, directory);
    wcscat(child, L"\\");
    wcscat(child, name);
    // Asked by path although entry already carries attributes, because the walk by path makes this
    // request per entry. A failure here raises failed but not objects.
    DWORD attributes = GetFileAttributesW(child);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      counts->failed++;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      floorTree(child, counts);
    } else {
      floorObject(child, counts);
    }
  } while (FindNextFileW(find, &entry) == TRUE);
  FindClose(find);
}

}  // namespace

FloorCounts pathFloorWalk(const wchar_t *path) {
  FloorCounts counts = {0, 0};
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    counts.failed++;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    floorTree(path, &counts);
  } else {
    floorObject(path, &counts);
  }
  return counts;
}
