#include "entry/platform_probe.h"

#include "platform/platform.h"

LONG volatile ntFourPlatform = 0;

int probePlatform(LPCWSTR widePath) {
  // The volume of the path is not queried: nothing would use its answer.
  (void)widePath;

  OSVERSIONINFOW version;
  memset(&version, 0, sizeof(version));
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  if (!GetVersionExW(&version)) return 0;
  if (version.dwPlatformId != VER_PLATFORM_WIN32_NT) return 0;
  if (version.dwMajorVersion == 4) InterlockedExchange(&ntFourPlatform, 1);
  return 1;
}
