// The version query: GetVersionExW reports the platform and major version a
// test chose with setVersion (by default NT 10.0), with the build number of
// that version's first release, or fails on request.

#include <cstring>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

struct VersionState {
  DWORD platformId = VER_PLATFORM_WIN32_NT;  // reported by GetVersionExW
  DWORD majorVersion = 10;                   // reported by GetVersionExW
  bool fails = false;                        // GetVersionExW fails
};

VersionState &version() {
  // Never destroyed, so that no operation outlives its state at exit.
  static VersionState *state = new VersionState();
  return *state;
}

}  // namespace

void resetVersion() { version() = VersionState(); }

}  // namespace detail

void setVersion(DWORD platformId, DWORD majorVersion, bool fail) {
  detail::Guard guard(detail::processLock());
  detail::version().platformId = platformId;
  detail::version().majorVersion = majorVersion;
  detail::version().fails = fail;
}

}  // namespace emulated

BOOL GetVersionExW(LPOSVERSIONINFOW information) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(emulated::Op::GetVersionExW, &error)) return failWith(error);
  if (information == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (information->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  const VersionState &state = version();
  if (state.fails) return failWith(ERROR_INVALID_PARAMETER);
  DWORD size = information->dwOSVersionInfoSize;
  std::memset(information, 0, sizeof(*information));
  information->dwOSVersionInfoSize = size;
  information->dwPlatformId = state.platformId;
  information->dwMajorVersion = state.majorVersion;
  // Builds of the first release of each major version.
  const struct {
    DWORD major, build;
  } kFirstBuilds[] = {{4, 1381}, {5, 2195}, {6, 6000}, {10, 10240}};
  for (const auto &row : kFirstBuilds) {
    if (row.major == state.majorVersion) information->dwBuildNumber = row.build;
  }
  return TRUE;
}
