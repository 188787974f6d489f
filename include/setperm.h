/*
 * setperm: replace the DACL of a file, or of a directory and everything
 * below it, with inheritable grants for LocalSystem, Administrators and (in
 * the standard mode) Authenticated Users, each limited by what the object's
 * existing DACL allowed or denied that account.
 */
#ifndef SETPERM_H
#define SETPERM_H

#define SETPERM_VERSION_MAJOR 1
#define SETPERM_VERSION_MINOR 0
#define SETPERM_VERSION_PATCH 0
#define SETPERM_VERSION_STRING "1.0.0"

/* Result codes of setPermissions and setPermissionsW. SETPERM_FAILED also
 * stands for a path that could not be queried (its parent directory missing,
 * say), with nothing handed back. */
#define SETPERM_OK 0        /* every object processed, or not an NT platform */
#define SETPERM_NOT_FOUND 1 /* the path's last component does not exist */
#define SETPERM_NO_MEMORY 2 /* memory ran out; nothing is handed back */
#define SETPERM_FAILED 3    /* objects failed, or the path was not usable */

/* Modes. Every value other than MODE_ADMINS_ONLY selects the standard rule
 * set: Authenticated Users (read and execute), Administrators, LocalSystem. */
#define MODE_ADMINS_ONLY 1 /* Administrators and LocalSystem only */

#ifdef _WIN32
#define SETPERM_API __declspec(dllimport)
#else
#define SETPERM_API
#endif
#ifdef SETPERM_BUILDING
#undef SETPERM_API
#ifdef _WIN32
#define SETPERM_API __declspec(dllexport)
#else
#define SETPERM_API
#endif
#endif

/* The calling convention of the exports: on 32-bit x86 that of the Windows
 * API (__stdcall, the callee removes the arguments), which installer
 * engines, the DLL declarations of scripting hosts and VB-style Declare
 * statements use by default; the exports are still named plainly
 * setPermissions and setPermissionsW, without the @16 of the decorated
 * names. Elsewhere (x64 and the Linux build) there is one convention and the
 * macro is empty. A host that loads the DLL with GetProcAddress calls it
 * through SetPermissionsProc or SetPermissionsWProc, which carry the
 * convention. */
#if (defined(_WIN32) && defined(__i386__)) || defined(_M_IX86)
#define SETPERM_CALL __stdcall
#else
#define SETPERM_CALL
#endif

/* The UTF-16 code unit of setPermissionsW's paths: wchar_t on Windows. The
 * library's Linux build, which runs its tests on an emulated platform,
 * takes char16_t, the 16-bit unit there. */
#ifdef _WIN32
#include <stddef.h>
#define SETPERM_WCHAR wchar_t
#elif defined(__cplusplus)
#define SETPERM_WCHAR char16_t
#else
#include <uchar.h>
#define SETPERM_WCHAR char16_t
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Rewrites the DACL of path (ANSI code page), and of everything below it
 * when it names a directory.
 *
 * When objects failed (SETPERM_FAILED), *failedPathArray receives an array
 * of *failedPathCount pointers to NUL-terminated paths in the OEM code page,
 * in the order the objects failed. The array and every string then belong
 * to the caller, who releases each string and then the array with free()
 * of the same C runtime the library uses (msvcrt.dll for the released DLL).
 * In every other case neither variable is written.
 */
SETPERM_API int SETPERM_CALL setPermissions(const char *path, int mode,
                                            char ***failedPathArray,
                                            int *failedPathCount);

/* The type of setPermissions, for GetProcAddress(module, "setPermissions"). */
typedef int(SETPERM_CALL *SetPermissionsProc)(const char *path, int mode,
                                              char ***failedPathArray,
                                              int *failedPathCount);

/*
 * The same request on a UTF-16 path, so that a host can name any file:
 * the same results, walk and rules as setPermissions. When objects failed
 * (SETPERM_FAILED), *failedPathArray receives an array of *failedPathCount
 * pointers to NUL-terminated UTF-16 paths, exactly as the walk built them,
 * in the order the objects failed; the caller releases each string and then
 * the array with free() of msvcrt.dll, as for setPermissions. In every other
 * case neither variable is written.
 */
SETPERM_API int SETPERM_CALL setPermissionsW(const SETPERM_WCHAR *path,
                                             int mode,
                                             SETPERM_WCHAR ***failedPathArray,
                                             int *failedPathCount);

/* The type of setPermissionsW, for
 * GetProcAddress(module, "setPermissionsW"). */
typedef int(SETPERM_CALL *SetPermissionsWProc)(const SETPERM_WCHAR *path,
                                               int mode,
                                               SETPERM_WCHAR ***failedPathArray,
                                               int *failedPathCount);

#ifdef __cplusplus
}
#endif

#endif /* SETPERM_H */
