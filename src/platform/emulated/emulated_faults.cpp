// The process lock, the per-thread last error, and the faults that tests arm
// on the emulated operations: a countdown per operation and failures bound
// to one path.

#include <array>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// The countdown of one operation: calls succeed until it runs out, then one
// call fails (or, when persistent, every later one).
struct OpFault {
  unsigned long calls = 0;      // calls since reset
  unsigned long countdown = 0;  // calls left before the armed one; 0 = none
  bool persistent = false;      // keep failing once the countdown fired
  bool failing = false;         // the countdown fired and persistent is set
  DWORD error = 0;              // reported by the failing calls
  unsigned long injected = 0;   // calls failed by the countdown since reset
};

// One failOnPath rule.
struct PathFault {
  Op op;                // the operation it applies to
  std::u16string path;  // as the test gave it
  DWORD error;          // reported by the failing calls
};

struct FaultState {
  std::array<OpFault, static_cast<size_t>(Op::Count)> ops;
  std::vector<PathFault> paths;
};

FaultState &faults() {
  // Never destroyed, so that no operation outlives its state at exit.
  static FaultState *state = new FaultState();
  return *state;
}

OpFault &opFault(Op op) { return faults().ops[static_cast<size_t>(op)]; }

// GetFileAttributesW reports the link itself; the other path operations act
// on what a link names.
bool followsLast(Op op) { return op != Op::GetFileAttributesW; }

}  // namespace

std::recursive_mutex &processLock() {
  static std::recursive_mutex *lock = new std::recursive_mutex();
  return *lock;
}

bool callFails(Op op, DWORD *error) {
  OpFault &fault = opFault(op);
  fault.calls++;
  if (!fault.failing && fault.countdown != 0 && --fault.countdown == 0) {
    fault.failing = fault.persistent;
    fault.injected++;
    *error = fault.error;
    return true;
  }
  if (fault.failing) {
    fault.injected++;
    *error = fault.error;
    return true;
  }
  return false;
}

bool pathFails(Op op, const std::u16string &path, DWORD *error) {
  for (const PathFault &fault : faults().paths) {
    if (fault.op != op) continue;
    DWORD ignored = 0;
    Node *armed = resolve(fault.path, followsLast(op), &ignored);
    Node *called = resolve(path, followsLast(op), &ignored);
    bool same = (armed != nullptr && called != nullptr)
                    ? armed == called
                    : !normalizedKey(path).empty() &&
                          normalizedKey(fault.path) == normalizedKey(path);
    if (same) {
      *error = fault.error;
      return true;
    }
  }
  return false;
}

void resetFaults() {
  FaultState &state = faults();
  state.ops.fill(OpFault());
  state.paths.clear();
}

}  // namespace detail

const char *opName(Op op) {
  static const char *const names[] = {
      "AllocateAndInitializeSid",
      "FreeSid",
      "GetLengthSid",
      "IsValidSid",
      "EqualSid",
      "GetFileSecurityW",
      "SetFileSecurityW",
      "GetSecurityDescriptorDacl",
      "GetAclInformation",
      "GetAce",
      "InitializeAcl",
      "AddAce",
      "InitializeSecurityDescriptor",
      "SetSecurityDescriptorDacl",
      "MultiByteToWideChar",
      "WideCharToMultiByte",
      "GetACP",
      "GetOEMCP",
      "GetFileAttributesW",
      "GetVersionExW",
      "FindFirstFileW",
      "FindNextFileW",
      "FindClose",
  };
  static_assert(
      sizeof(names) / sizeof(names[0]) == static_cast<size_t>(Op::Count),
      "one name per operation");
  size_t index = static_cast<size_t>(op);
  return index < static_cast<size_t>(Op::Count) ? names[index] : "?";
}

void failCall(Op op, unsigned long nth, DWORD error, bool persistent) {
  detail::Guard guard(detail::processLock());
  if (static_cast<size_t>(op) >= static_cast<size_t>(Op::Count)) return;
  detail::OpFault &fault = detail::opFault(op);
  fault.countdown = nth;
  fault.persistent = persistent;
  fault.failing = false;
  fault.error = error;
}

void failOnPath(Op op, const std::string &path, DWORD error) {
  detail::Guard guard(detail::processLock());
  detail::faults().paths.push_back({op, widen(path), error});
}

unsigned long callCount(Op op) {
  detail::Guard guard(detail::processLock());
  if (static_cast<size_t>(op) >= static_cast<size_t>(Op::Count)) return 0;
  return detail::opFault(op).calls;
}

unsigned long failuresInjected(Op op) {
  detail::Guard guard(detail::processLock());
  if (static_cast<size_t>(op) >= static_cast<size_t>(Op::Count)) return 0;
  return detail::opFault(op).injected;
}

}  // namespace emulated

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;  // per thread, as the platform
}

DWORD GetLastError(void) { return lastError; }

void SetLastError(DWORD error) { lastError = error; }
