// The faults tests arm on the emulated operations: a countdown per
// operation (failCall), after which one call or every later one fails, and
// failures bound to one path or object (failOnPath). Each operation also
// counts its calls here.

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

bool isOperation(Op op) {
  return static_cast<size_t>(op) < static_cast<size_t>(Op::Count);
}

OpFault &opFault(Op op) { return faults().ops[static_cast<size_t>(op)]; }

// GetFileAttributesW reports the link itself; the other path operations act
// on what a link names.
bool followsLast(Op op) { return op != Op::GetFileAttributesW; }

}  // namespace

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

bool callFailsSettingLastError(Op op) {
  DWORD error = 0;
  if (!callFails(op, &error)) return false;
  SetLastError(error);
  return true;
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

bool pathFaultArmed(Op op) {
  for (const PathFault &fault : faults().paths) {
    if (fault.op == op) return true;
  }
  return false;
}

bool objectFails(Op op, const Node *node, DWORD *error) {
  for (const PathFault &fault : faults().paths) {
    if (fault.op != op) continue;
    DWORD ignored = 0;
    Node *armed = resolve(fault.path, true, &ignored);
    bool same = armed != nullptr
                    ? armed == node
                    : !normalizedKey(fault.path).empty() &&
                          normalizedKey(fault.path) ==
                              normalizedKey(absoluteWidePath(node));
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
      "GetFullPathNameW",
      "CreateFileW",
      "GetFileInformationByHandleEx",
      "GetKernelObjectSecurity",
      "SetKernelObjectSecurity",
      "OpenFileById",
      "GetFinalPathNameByHandleW",
      "CloseHandle",
      "NtOpenFile",
      "NtQueryInformationFile",
      "MsiGetPropertyW",
      "MsiCreateRecord",
      "MsiRecordSetStringW",
      "MsiRecordSetInteger",
      "MsiProcessMessage",
      "MsiCloseHandle",
      "NtQueryObject",
      "WriteFile",
      "ReadFile",
      "FlushFileBuffers",
      "GetFileInformationByHandle",
      "GetSecurityDescriptorControl",
      "SetSecurityDescriptorControl",
      "GetSecurityDescriptorOwner",
      "OpenProcessToken",
      "GetTokenInformation",
      "DeleteFileW",
      "MsiSetPropertyW",
      "SetSecurityDescriptorOwner",
  };
  static_assert(
      sizeof(names) / sizeof(names[0]) == static_cast<size_t>(Op::Count),
      "one name per operation");
  return detail::isOperation(op) ? names[static_cast<size_t>(op)] : "?";
}

void failCall(Op op, unsigned long nth, DWORD error, bool persistent) {
  detail::Guard guard(detail::processLock());
  if (!detail::isOperation(op)) return;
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
  return detail::isOperation(op) ? detail::opFault(op).calls : 0;
}

unsigned long failuresInjected(Op op) {
  detail::Guard guard(detail::processLock());
  return detail::isOperation(op) ? detail::opFault(op).injected : 0;
}

}  // namespace emulated
