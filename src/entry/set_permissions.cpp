// The library's one export: a request from the host, carried from its path
// to the failed paths handed back.

#include "setperm.h"
#include "entry/code_pages.h"
#include "entry/failed_paths.h"
#include "entry/platform_probe.h"
#include "rules/apply_to_object.h"
#include "rules/rule_set.h"
#include "walk/apply_to_tree.h"
#include "walk/object_handle.h"

#include "platform/platform.h"

// Hands the list to the host when it can take it. The out-variables are
// written only when the whole array could be made; otherwise the list is
// released with its strings and the host learns only the result.
static void handOver(FailedPath *failedPaths, char ***failedPathArray,
                     int *failedPathCount) {
  if (failedPathArray == NULL || failedPathCount == NULL ||
      failedPathsToArray(failedPaths, failedPathArray, failedPathCount) !=
          SETPERM_OK) {
    freeFailedPaths(failedPaths);
    return;
  }
  freeFailedPathNodes(failedPaths);
}

// The full path of widePath, resolved once: every later step uses it, so a
// change of the current directory during the call changes nothing. Returns
// a heap block, or null with *result set (SETPERM_NO_MEMORY, or
// SETPERM_FAILED when the path cannot be resolved).
static WCHAR *resolveFullPath(LPCWSTR widePath, int *result) {
  DWORD length = GetFullPathNameW(widePath, 0, NULL, NULL);
  if (length == 0) {
    *result = SETPERM_FAILED;
    return NULL;
  }
  WCHAR *fullPath = (WCHAR *)malloc((size_t)length * sizeof(WCHAR));
  if (fullPath == NULL) {
    *result = SETPERM_NO_MEMORY;
    return NULL;
  }
  DWORD written = GetFullPathNameW(widePath, length, fullPath, NULL);
  if (written == 0 || written >= length) {
    free(fullPath);
    *result = SETPERM_FAILED;
    return NULL;
  }
  return fullPath;
}

// Opens the object the host named, a link there followed, and rewrites it,
// or walks it when it is a directory. widePath is its text in the failed
// paths. A directory whose DACL may not be changed is recorded and still
// walked when it can be listed.
static int applyToTop(LPCWSTR widePath, LPCWSTR fullPath, DWORD attributes,
                      const RuleSet *ruleSet, FailedPath **failedPaths) {
  bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  bool rewritable = true;
  HANDLE top = openTopObject(fullPath, directory, true);
  if (top == INVALID_HANDLE_VALUE && directory) {
    top = openTopObject(fullPath, true, false);
    rewritable = false;
  }
  if (top == INVALID_HANDLE_VALUE)
    return recordFailedPath(failedPaths, widePath);

  int result = SETPERM_OK;
  DescriptorBuffer descriptor = {NULL, 0};
  ObjectIdentity identity;
  // The handle, not the earlier query, says what the object is now.
  if (!queryIdentity(top, &identity)) {
    result = recordFailedPath(failedPaths, widePath);
  } else if (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    result =
        applyToTree(top, identity.fileId, rewritable, widePath,
                    ruleSet->entries, ruleSet->count, &descriptor, failedPaths);
  } else if (!rewritable) {
    result = recordFailedPath(failedPaths, widePath);
  } else {
    result = applyToObject(top, widePath, ruleSet->entries, ruleSet->count,
                           &descriptor, failedPaths);
  }
  freeDescriptorBuffer(&descriptor);
  CloseHandle(top);
  return result;
}

extern "C" SETPERM_API int setPermissions(const char *path, int mode,
                                          char ***failedPathArray,
                                          int *failedPathCount) {
  int result = SETPERM_OK;
  WCHAR *widePath = NULL;
  WCHAR *fullPath = NULL;
  DWORD attributes = 0;
  RuleSet ruleSet;
  FailedPath *failedPaths = NULL;
  int wideLength = 0;
  DWORD pathFlags = 0;

  memset(&ruleSet, 0, sizeof(ruleSet));
  if (path == NULL) {
    result = SETPERM_FAILED;
    goto end;
  }

  pathFlags = conversionFlags(CP_ACP, MB_PRECOMPOSED);
  wideLength = MultiByteToWideChar(CP_ACP, pathFlags, path, -1, NULL, 0);
  if (wideLength <= 0) {
    result = SETPERM_FAILED;
    goto end;
  }
  widePath = (WCHAR *)malloc((size_t)wideLength * sizeof(WCHAR));
  if (widePath == NULL) {
    result = SETPERM_NO_MEMORY;
    goto end;
  }
  if (MultiByteToWideChar(CP_ACP, pathFlags, path, -1, widePath, wideLength) !=
      wideLength) {
    result = SETPERM_FAILED;
    goto end;
  }

  fullPath = resolveFullPath(widePath, &result);
  if (fullPath == NULL) goto end;

  attributes = GetFileAttributesW(fullPath);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    result = GetLastError() == ERROR_FILE_NOT_FOUND ? SETPERM_NOT_FOUND
                                                    : SETPERM_FAILED;
    goto end;
  }

  // Off the NT family there are no DACLs to write: nothing changes.
  if (!probePlatform(fullPath)) goto end;

  // The probe comes first: the Authenticated Users grant depends on it.
  ruleSet = buildRuleSet(mode);
  result = applyToTop(widePath, fullPath, attributes, &ruleSet, &failedPaths);
  if (result == SETPERM_NO_MEMORY) {
    // A lack of memory at the top, where no walk released the list.
    freeFailedPaths(failedPaths);
    failedPaths = NULL;
  }

  // Only a failed result carries a list; after SETPERM_NO_MEMORY it has
  // already been released.
  if (result == SETPERM_FAILED)
    handOver(failedPaths, failedPathArray, failedPathCount);

end:
  freeRuleSet(&ruleSet);
  if (fullPath != NULL) free(fullPath);
  if (widePath != NULL) free(widePath);
  return result;
}
