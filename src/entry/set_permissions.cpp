// The library's one export: a request from the host, carried from its path
// to the failed paths handed back.

#include "setperm.h"
#include "entry/code_pages.h"
#include "entry/failed_paths.h"
#include "entry/platform_probe.h"
#include "rules/apply_to_object.h"
#include "rules/rule_set.h"
#include "walk/apply_to_tree.h"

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

extern "C" SETPERM_API int setPermissions(const char *path, int mode,
                                          char ***failedPathArray,
                                          int *failedPathCount) {
  int result = SETPERM_OK;
  WCHAR *widePath = NULL;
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

  attributes = GetFileAttributesW(widePath);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    result = GetLastError() == ERROR_FILE_NOT_FOUND ? SETPERM_NOT_FOUND
                                                    : SETPERM_FAILED;
    goto end;
  }

  // Off the NT family there are no DACLs to write: nothing changes.
  if (!probePlatform(widePath)) goto end;

  // The probe comes first: the Authenticated Users grant depends on it.
  ruleSet = buildRuleSet(mode);
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    result =
        applyToTree(widePath, ruleSet.entries, ruleSet.count, &failedPaths);
  else
    result =
        applyToObject(widePath, ruleSet.entries, ruleSet.count, &failedPaths);

  // Only a failed result carries a list; after SETPERM_NO_MEMORY it has
  // already been released.
  if (result == SETPERM_FAILED)
    handOver(failedPaths, failedPathArray, failedPathCount);

end:
  freeRuleSet(&ruleSet);
  if (widePath != NULL) free(widePath);
  return result;
}
