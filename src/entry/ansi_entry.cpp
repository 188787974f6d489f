// The library's ANSI export: the host's path converted from the ANSI code
// page, the request run, and the failed paths handed back in the OEM code
// page.

#include "setperm.h"
#include "entry/code_pages.h"
#include "entry/failed_paths.h"
#include "entry/set_permissions.h"

#include "platform/platform.h"

// The wide copy of the host's ANSI path in a new heap block, or null with
// *result set (SETPERM_NO_MEMORY, or SETPERM_FAILED when it cannot be
// converted).
static WCHAR *widen(const char *path, int *result) {
  DWORD flags = conversionFlags(CP_ACP, MB_PRECOMPOSED);
  int length = MultiByteToWideChar(CP_ACP, flags, path, -1, NULL, 0);
  if (length <= 0) {
    *result = SETPERM_FAILED;
    return NULL;
  }
  WCHAR *widePath = (WCHAR *)malloc((size_t)length * sizeof(WCHAR));
  if (widePath == NULL) {
    *result = SETPERM_NO_MEMORY;
    return NULL;
  }
  if (MultiByteToWideChar(CP_ACP, flags, path, -1, widePath, length) !=
      length) {
    free(widePath);
    *result = SETPERM_FAILED;
    return NULL;
  }
  return widePath;
}

extern "C" SETPERM_API int setPermissions(const char *path, int mode,
                                          char ***failedPathArray,
                                          int *failedPathCount) {
  int result = SETPERM_FAILED;
  WCHAR *widePath = NULL;
  FailedPath *failedPaths = NULL;

  if (path == NULL) goto end;
  widePath = widen(path, &result);
  if (widePath == NULL) goto end;

  result = setPermissionsWide(widePath, mode, NULL, &failedPaths);
  // Only a failed result carries a list, and not every one: a path that
  // could not be resolved or queried fails with none. The out-variables are
  // written only when the whole array could be made; otherwise the host
  // learns only the result.
  if (result == SETPERM_FAILED && failedPaths != NULL &&
      failedPathArray != NULL && failedPathCount != NULL)
    failedPathsToArray(failedPaths, failedPathArray, failedPathCount);

end:
  freeFailedPaths(failedPaths);
  if (widePath != NULL) free(widePath);
  return result;
}
