/*
 * Uses every declaration of the public header. It is compiled, never run,
 * as C (C99, C11) and as C++ (C++11 and later), with the host compilers and
 * the mingw-w64 ones, all warnings as errors: a host written in any of these
 * must be able to include the header as it is.
 */
#include "setperm.h"
#include "setperm.h" /* the include guard holds */

#if defined(_WIN32) && defined(USE_HEADER_AFTER_WINDOWS_H)
/* Most hosts include windows.h as well; no name may clash with it. */
#include <windows.h>
#include "setperm.h"
#endif

#include <stdlib.h>

/* The version macros are integer constants the preprocessor can compare. */
#if SETPERM_VERSION_MAJOR < 1 || SETPERM_VERSION_MINOR < 0 || \
    SETPERM_VERSION_PATCH < 0
#error "version macros are not non-negative integers"
#endif

/* The exact type of the export, calling convention included: a change of
 * its signature, or a declaration whose convention is not SETPERM_CALL,
 * fails here (on 32-bit x86 a cdecl pointer to a __stdcall function is an
 * incompatible pointer type). */
typedef int(SETPERM_CALL *SetPermissionsFunction)(const char *path, int mode,
                                                  char ***failedPathArray,
                                                  int *failedPathCount);

typedef int(SETPERM_CALL *SetPermissionsWFunction)(
    const SETPERM_WCHAR *path, int mode, SETPERM_WCHAR ***failedPathArray,
    int *failedPathCount);

const char *resultName(int result);
int releaseAfterCall(const char *path, SetPermissionsFunction call);

/* Duplicate values among the result codes fail as duplicate cases. */
const char *resultName(int result) {
  switch (result) {
    case SETPERM_OK:
      return "SETPERM_OK";
    case SETPERM_NOT_FOUND:
      return "SETPERM_NOT_FOUND";
    case SETPERM_NO_MEMORY:
      return "SETPERM_NO_MEMORY";
    case SETPERM_FAILED:
      return "SETPERM_FAILED";
    default:
      return SETPERM_VERSION_STRING;
  }
}

/* The calling pattern of the host guide: release each string, then the
 * array. */
int releaseAfterCall(const char *path, SetPermissionsFunction call) {
  char **failed = NULL;
  int count = 0;
  int result = call(path, MODE_ADMINS_ONLY, &failed, &count);
  if (result == SETPERM_FAILED && failed != NULL) {
    int i;
    for (i = 0; i < count; i++) free(failed[i]);
    free(failed);
  }
  return result;
}

/* The same pattern for the wide export. */
int releaseAfterWideCall(const SETPERM_WCHAR *path,
                         SetPermissionsWFunction call);
int releaseAfterWideCall(const SETPERM_WCHAR *path,
                         SetPermissionsWFunction call) {
  SETPERM_WCHAR **failed = NULL;
  int count = 0;
  int result = call(path, 0, &failed, &count);
  if (result == SETPERM_FAILED && failed != NULL) {
    int i;
    for (i = 0; i < count; i++) free(failed[i]);
    free(failed);
  }
  return result;
}

/* Taking the address links nothing in, but checks the declaration's type,
 * and the header's own pointer type is the same type. */
SetPermissionsFunction exportAddress(void);
SetPermissionsFunction exportAddress(void) { return &setPermissions; }
SetPermissionsProc headerTypeAddress(void);
SetPermissionsProc headerTypeAddress(void) { return exportAddress(); }
SetPermissionsWFunction wideExportAddress(void);
SetPermissionsWFunction wideExportAddress(void) { return &setPermissionsW; }
SetPermissionsWProc wideHeaderTypeAddress(void);
SetPermissionsWProc wideHeaderTypeAddress(void) { return wideExportAddress(); }

#ifdef __cplusplus
static_assert(sizeof(SETPERM_VERSION_STRING) > 1, "empty version string");
/* The declaration has C linkage: a redeclaration with another linkage, or
 * without SETPERM_API, would fail; so would one with another calling
 * convention. */
extern "C" SETPERM_API int SETPERM_CALL setPermissions(const char *path,
                                                       int mode,
                                                       char ***failedPathArray,
                                                       int *failedPathCount);
extern "C" SETPERM_API int SETPERM_CALL
setPermissionsW(const SETPERM_WCHAR *path, int mode,
                SETPERM_WCHAR ***failedPathArray, int *failedPathCount);
#endif
