/*
 * example_host: the smallest useful host of setperm.dll, in C.
 *
 *   example_host [--admins-only] PATH
 *
 * Rewrites the DACL of PATH (and of everything below it, for a directory),
 * prints the result code and every path that failed, and exits with the
 * result code. It links the DLL through its import library; a host that
 * must start without the DLL present loads it with LoadLibraryW and
 * GetProcAddress(module, "setPermissions") instead, and calls it through
 * the header's SetPermissionsProc, which carries the calling convention
 * (__stdcall on 32-bit x86).
 *
 * Build with mingw-w64 (both use msvcrt.dll, so free() below releases what
 * the DLL allocated), for x64 and for x86:
 *   x86_64-w64-mingw32-gcc -std=c99 -Iinclude example_host.c \
 *     -Llib/x64 -lsetperm
 *   i686-w64-mingw32-gcc -std=c99 -Iinclude example_host.c \
 *     -Llib/x86 -lsetperm
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "setperm.h"

static const char *resultName(int result) {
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
      return "unknown result";
  }
}

int main(int argc, char **argv) {
  int mode = 0;
  const char *path = NULL;
  char **failed = NULL;
  int count = 0;
  int result;
  int i;

  if (argc == 3 && strcmp(argv[1], "--admins-only") == 0) {
    mode = MODE_ADMINS_ONLY;
    path = argv[2];
  } else if (argc == 2) {
    path = argv[1];
  } else {
    fprintf(stderr, "usage: example_host [--admins-only] PATH\n");
    return 64;
  }

  /* argv arrives in the ANSI code page, which is what setPermissions
   * takes. The failed paths come back in the OEM code page: switch the
   * console to it so they show as they were recorded. */
  SetConsoleOutputCP(GetOEMCP());

  result = setPermissions(path, mode, &failed, &count);
  printf("setPermissions(\"%s\"): %s (%d)\n", path, resultName(result), result);

  /* The array and its strings are written only in this case, and then
   * belong to this program: release each string, then the array. */
  if (result == SETPERM_FAILED && failed != NULL) {
    for (i = 0; i < count; i++) {
      printf("failed: %s\n", failed[i]);
      free(failed[i]);
    }
    free(failed);
    printf("%d path(s) failed\n", count);
  }
  return result;
}
