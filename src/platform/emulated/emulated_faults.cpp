// The process lock, the per-thread last error, and the faults that tests arm
// on the emulated operations: a countdown per operation, failures bound to
// one path, and the one-shot actions staged inside an operation.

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

// One beforeOpen or afterListing action, run once.
struct StagedAction {
  std::u16string key;  // beforeOpen: the normalized path
  uint64_t id;         // afterListing: the directory object
  std::function<void()> action;
};

struct FaultState {
  std::array<OpFault, static_cast<size_t>(Op::Count)> ops;
  std::vector<PathFault> paths;
  std::vector<StagedAction> beforeOpen;
  std::vector<StagedAction> afterListing;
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

NTSTATUS statusOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return STATUS_TOO_MANY_OPENED_FILES;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
      return STATUS_NO_MEMORY;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_INSUFFICIENT_BUFFER:
      return STATUS_BUFFER_TOO_SMALL;
    case ERROR_INVALID_NAME:
      return STATUS_OBJECT_NAME_INVALID;
    case ERROR_NO_MORE_FILES:
      return STATUS_NO_MORE_FILES;
    case ERROR_CANT_RESOLVE_FILENAME:
      return STATUS_REPARSE_POINT_NOT_RESOLVED;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

void runBeforeOpen(const std::u16string &path) {
  std::vector<StagedAction> &staged = faults().beforeOpen;
  std::u16string key = normalizedKey(path);
  for (auto it = staged.begin(); it != staged.end(); ++it) {
    if (!key.empty() && it->key == key) {
      std::function<void()> action = std::move(it->action);
      staged.erase(it);  // before it runs: the action may stage another
      action();
      return;
    }
  }
}

void runAfterListing(const Node *directory) {
  std::vector<StagedAction> &staged = faults().afterListing;
  for (auto it = staged.begin(); it != staged.end(); ++it) {
    if (it->id == directory->id) {
      std::function<void()> action = std::move(it->action);
      staged.erase(it);
      action();
      return;
    }
  }
}

void resetFaults() {
  FaultState &state = faults();
  state.ops.fill(OpFault());
  state.paths.clear();
  // Moved out first: destroying an action may run code that takes the lock.
  std::vector<StagedAction> before = std::move(state.beforeOpen);
  std::vector<StagedAction> after = std::move(state.afterListing);
  state.beforeOpen.clear();
  state.afterListing.clear();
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
      "GetFullPathNameW",
      "CreateFileW",
      "GetFileInformationByHandle",
      "GetFileInformationByHandleEx",
      "GetKernelObjectSecurity",
      "SetKernelObjectSecurity",
      "OpenFileById",
      "GetFinalPathNameByHandleW",
      "CloseHandle",
      "NtOpenFile",
      "NtQueryInformationFile",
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

bool beforeOpen(const std::string &path, std::function<void()> action) {
  detail::Guard guard(detail::processLock());
  std::u16string key = detail::normalizedKey(widen(path));
  if (key.empty() || !action) return false;
  detail::faults().beforeOpen.push_back({key, 0, std::move(action)});
  return true;
}

bool afterListing(const std::string &directory, std::function<void()> action) {
  detail::Guard guard(detail::processLock());
  DWORD error = 0;
  detail::Node *node = detail::resolve(widen(directory), true, &error);
  if (node == nullptr || !node->directory || !action) return false;
  detail::faults().afterListing.push_back({u"", node->id, std::move(action)});
  return true;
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
