/* A DLL named setperm.dll that lacks the setPermissions export: the end-to-end
 * tests put it beside setperm.exe to check the program's message for it. */
__declspec(dllexport) int setPermissionsMissing(void) { return 0; }
