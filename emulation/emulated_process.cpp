// The process as a whole: the one lock every operation and control function
// holds, the thread's last error, interlocked access to a 32-bit value, and
// reset(), which returns every part of the emulation to its starting state.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

std::recursive_mutex &processLock() {
  // Never destroyed, so that no operation outlives its lock at exit.
  static std::recursive_mutex *lock = new std::recursive_mutex();
  return *lock;
}

}  // namespace detail

void reset() {
  detail::Guard guard(detail::processLock());
  // Handles first: they hold objects of the volume cleared last.
  detail::resetHandles();
  detail::resetHeap();
  detail::resetFaults();
  detail::resetRaces();
  detail::resetWriteLog();
  detail::resetCodePages();
  detail::resetVersion();
  detail::resetCurrentDirectory();
  detail::resetVolume();
  detail::resetInstaller();
  detail::resetClock();
}

}  // namespace emulated

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;  // per thread, as the platform
}

DWORD GetLastError(void) { return lastError; }

// The library never sets the last error; the emulation's operations do, and
// tests set a sentinel before a call whose error they read.
void SetLastError(DWORD error) { lastError = error; }

LONG InterlockedExchange(LONG volatile *target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange,
                                LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false,
                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;  // the value found, whether or not it was replaced
}
