#include "walk/apply_to_tree.h"

#include "setperm.h"
#include "rules/apply_to_object.h"

#include "platform/platform.h"

// The longest directory path that still takes the "\*" of the search
// pattern, and the longest child path, within a MAX_PATH buffer.
#define MAX_DIRECTORY_LENGTH (MAX_PATH - 3)
#define MAX_CHILD_LENGTH (MAX_PATH - 1)

static bool isDotEntry(const WCHAR *name) {
  return wcscmp(name, WIDE(".")) == 0 || wcscmp(name, WIDE("..")) == 0;
}

// The text between a directory path and an entry's name. "C:" names the
// current directory of drive C, while "C:\" + name is an entry of the
// drive's root: after a bare drive the name follows directly, so the walk
// lists the very directory it rewrote and not the whole drive.
static LPCWSTR separatorAfter(LPCWSTR directory, size_t directoryLength) {
  return directoryLength == 2 && directory[1] == ':' ? WIDE("") : WIDE("\\");
}

// Records directory + separator + name, a child path too long for the
// walk's buffer, in a block of its own. Returns recordFailedPath's result.
static int recordLongChild(FailedPath **failedPaths, LPCWSTR directory,
                           LPCWSTR separator, const WCHAR *name) {
  size_t length = wcslen(directory) + wcslen(separator) + wcslen(name);
  WCHAR *path = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
  if (path == NULL) return SETPERM_NO_MEMORY;
  wcscpy(path, directory);
  wcscat(path, separator);
  wcscat(path, name);
  int result = recordFailedPath(failedPaths, path);
  free(path);
  return result;
}

// Handles one entry of an open enumeration: skip, record, descend or
// rewrite. Returns the entry's result code.
static int applyToEntry(LPCWSTR directory, size_t directoryLength,
                        LPCWSTR separator, const WCHAR *name,
                        GrantAce *const *ruleSet, DWORD count,
                        FailedPath **failedPaths) {
  if (isDotEntry(name)) return SETPERM_OK;

  // A path that does not fit the buffer is not processed, and says so.
  if (directoryLength + wcslen(separator) + wcslen(name) > MAX_CHILD_LENGTH)
    return recordLongChild(failedPaths, directory, separator, name);

  WCHAR childPath[MAX_PATH];
  wcscpy(childPath, directory);
  wcscat(childPath, separator);
  wcscat(childPath, name);

  // The listing's attributes may be stale: ask again.
  DWORD attributes = GetFileAttributesW(childPath);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A junction or symbolic link below the top can point anywhere, even
    // back up the tree; following it would rewrite objects outside what the
    // host asked for. It is reported as not processed instead.
    return recordFailedPath(failedPaths, childPath);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    return applyToTree(childPath, ruleSet, count, failedPaths);
  return applyToObject(childPath, ruleSet, count, failedPaths);
}

int applyToTree(LPCWSTR widePath, GrantAce *const *ruleSet, DWORD count,
                FailedPath **failedPaths) {
  int result = applyToObject(widePath, ruleSet, count, failedPaths);
  if (result == SETPERM_NO_MEMORY) goto outOfMemory;

  {
    size_t length = wcslen(widePath);
    if (length > MAX_DIRECTORY_LENGTH) {
      // Too long for the search pattern: the directory itself has been
      // rewritten, but its contents cannot be listed. Report it once.
      if (result == SETPERM_OK &&
          recordFailedPath(failedPaths, widePath) == SETPERM_NO_MEMORY)
        goto outOfMemory;
      return SETPERM_FAILED;
    }

    LPCWSTR separator = separatorAfter(widePath, length);
    WCHAR pattern[MAX_PATH];
    wcscpy(pattern, widePath);
    wcscat(pattern, separator);
    wcscat(pattern, WIDE("*"));

    // A directory that cannot be listed counts as empty.
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern, &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        if (applyToEntry(widePath, length, separator, entry.cFileName, ruleSet,
                         count, failedPaths) == SETPERM_NO_MEMORY) {
          FindClose(find);
          goto outOfMemory;
        }
      } while (FindNextFileW(find, &entry) == TRUE);
      FindClose(find);
    }
  }

  // The list is the whole call's: anything that failed anywhere so far.
  return *failedPaths != NULL ? SETPERM_FAILED : SETPERM_OK;

outOfMemory:
  freeFailedPaths(*failedPaths);
  *failedPaths = NULL;
  return SETPERM_NO_MEMORY;
}
