// The library's wide export: the host's UTF-16 path taken as it is, the
// request run by the same driver as the ANSI export's, and the failed paths
// handed back as UTF-16, exactly as the walk built them.

#include "setperm.h"
#include "entry/failed_paths.h"
#include "entry/set_permissions.h"

#include "platform/platform.h"

extern "C" SETPERM_API int setPermissionsW(const WCHAR *path, int mode,
                                           WCHAR ***failedPathArray,
                                           int *failedPathCount) {
  int result = SETPERM_FAILED;
  FailedPath *failedPaths = NULL;

  if (path == NULL) goto end;
  result = setPermissionsWide(path, mode, NULL, &failedPaths);
  // As in the ANSI export: only a failed result with a list hands one back,
  // and only when the whole array could be made.
  if (result == SETPERM_FAILED && failedPaths != NULL &&
      failedPathArray != NULL && failedPathCount != NULL)
    failedPathsToWideArray(failedPaths, failedPathArray, failedPathCount);

end:
  freeFailedPaths(failedPaths);
  return result;
}
