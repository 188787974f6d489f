// A host built against the installed package: it creates a file in the
// temporary directory, rewrites its DACL through the import library, and
// exits with 0 only when setPermissions returned SETPERM_OK without writing
// either out-variable. On x86 the call goes through the import library's
// __stdcall symbol; a convention that did not match would leave the stack
// off by 16 bytes at the call.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "setperm.h"

int main() {
  char temp[MAX_PATH + 1];
  DWORD length = GetTempPathA(MAX_PATH + 1, temp);
  if (length == 0 || length > MAX_PATH) {
    std::printf("FAIL: GetTempPathA\n");
    return 1;
  }
  std::string path = std::string(temp) + "setperm-consumer-" +
                     std::to_string(GetCurrentProcessId()) + ".txt";
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("FAIL: cannot create %s\n", path.c_str());
    return 1;
  }
  CloseHandle(file);

  char **const arraySentinel =
      reinterpret_cast<char **>(static_cast<std::uintptr_t>(0x5e7bad00));
  const int countSentinel = -7777;
  char **failed = arraySentinel;
  int count = countSentinel;
  int result = setPermissions(path.c_str(), 0, &failed, &count);
  DeleteFileA(path.c_str());

  int status = 0;
  if (sizeof(void *) != SETPERM_CONSUMER_POINTER_SIZE) {
    std::printf("FAIL: built for %d-byte pointers, runs with %d\n",
                SETPERM_CONSUMER_POINTER_SIZE,
                static_cast<int>(sizeof(void *)));
    status = 1;
  }
  if (result != SETPERM_OK) {
    std::printf("FAIL: setPermissions(%s) returned %d, expected SETPERM_OK\n",
                path.c_str(), result);
    status = 1;
  }
  if (failed != arraySentinel || count != countSentinel) {
    std::printf("FAIL: an out-variable was written on SETPERM_OK\n");
    status = 1;
  }
  if (status == 0) {
    std::printf(
        "consumer (%d-bit): setPermissions(%s) = SETPERM_OK, library %s\n",
        static_cast<int>(sizeof(void *) * 8), path.c_str(),
        SETPERM_VERSION_STRING);
  }
  return status;
}
