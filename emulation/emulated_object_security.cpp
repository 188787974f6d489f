// The security of the volume's objects as the object rewrite sees it through
// a handle: GetKernelObjectSecurity hands out the self-relative descriptor
// (or the raw bytes a test chose), SetKernelObjectSecurity applies a DACL and
// logs the write. The control functions set and read an object's security
// in parts.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// Every successful write, in order.
std::vector<Write> &writes() {
  // Never destroyed, so that no operation outlives its state at exit.
  static std::vector<Write> *log = new std::vector<Write>();
  return *log;
}

// The bytes that GetKernelObjectSecurity returns for node.
std::vector<uint8_t> descriptorOf(const Node *node,
                                  SECURITY_INFORMATION requested) {
  std::vector<uint8_t> bytes =
      node->raw ? node->rawDescriptor : selfRelative(node->security, requested);
  bytes.resize(bytes.size() + node->padding, 0);
  return bytes;
}

// The security a write starts from: the parsed parts, or what can be read
// of a raw descriptor.
Security currentSecurity(const Node *node) {
  if (!node->raw) return node->security;
  Security security;
  if (!parseSelfRelative(node->rawDescriptor, &security)) security = {};
  return security;
}

Node *resolveObject(const std::string &path) {
  DWORD error = 0;
  return resolve(widen(path), true, &error);
}

// The descriptor of node into the caller's buffer, as GetKernelObjectSecurity
// returns it.
BOOL readSecurity(Node *node, SECURITY_INFORMATION requested,
                  PSECURITY_DESCRIPTOR descriptor, DWORD length,
                  LPDWORD lengthNeeded, const char *operation) {
  std::vector<uint8_t> bytes = descriptorOf(node, requested);
  *lengthNeeded = static_cast<DWORD>(bytes.size());
  if (length < bytes.size()) {
    // The race a test staged: the descriptor grows once its size is known.
    if (node->growArmed) {
      node->growArmed = false;
      if (node->raw) {
        node->rawDescriptor.resize(node->rawDescriptor.size() +
                                   node->growBytes);
      } else {
        node->padding += node->growBytes;
      }
    }
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  if (descriptor == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  requireRoom(descriptor, length, operation);
  if (!bytes.empty()) std::memcpy(descriptor, bytes.data(), bytes.size());
  markReturnedDescriptor(descriptor);
  return TRUE;
}

// Applies the caller's descriptor to node and logs the write.
BOOL writeSecurity(Node *node, SECURITY_INFORMATION information,
                   PSECURITY_DESCRIPTOR descriptor,
                   const std::u16string &path) {
  // The platform writes the owner, group and SACL too; the emulation, like
  // the library, only the DACL.
  if (information != DACL_SECURITY_INFORMATION) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  DWORD error = 0;
  emulated::Security security = currentSecurity(node);
  if (!applyDacl(static_cast<const BYTE *>(descriptor), &security, &error)) {
    return failWith(error);
  }
  node->security = security;
  node->raw = false;
  node->rawDescriptor.clear();
  node->padding = 0;
  writes().push_back({emulated::narrow(path), absolutePath(node)});
  return TRUE;
}

// The live object of a handle opened with the right the operation needs;
// null with the platform's error in *error.
Node *handleObject(HANDLE value, DWORD right, const Handle **handle,
                   DWORD *error) {
  *handle = findHandle(value);
  if (*handle == nullptr) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  Node *node = (*handle)->object.get();
  if (node->removed) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (!((*handle)->access & right)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return node;
}

}  // namespace

void resetWriteLog() { writes().clear(); }

}  // namespace detail

using detail::Guard;
using detail::Node;
using detail::processLock;

bool setSecurity(const std::string &path, const Security &security) {
  Guard guard(processLock());
  Node *node = detail::resolveObject(path);
  if (node == nullptr) return false;
  node->security = security;
  node->raw = false;
  node->rawDescriptor.clear();
  node->padding = 0;
  return true;
}

bool getSecurity(const std::string &path, Security *security) {
  Guard guard(processLock());
  Node *node = detail::resolveObject(path);
  if (node == nullptr || security == nullptr) return false;
  if (node->raw)
    return detail::parseSelfRelative(node->rawDescriptor, security);
  *security = node->security;
  return true;
}

bool setRawDescriptor(const std::string &path,
                      const std::vector<uint8_t> &bytes) {
  Guard guard(processLock());
  Node *node = detail::resolveObject(path);
  if (node == nullptr) return false;
  node->raw = true;
  node->rawDescriptor = bytes;
  node->padding = 0;
  return true;
}

std::vector<Write> writeLog() {
  Guard guard(processLock());
  return detail::writes();
}

void clearWriteLog() {
  Guard guard(processLock());
  detail::writes().clear();
}

}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

namespace {

// The steps before Get/SetKernelObjectSecurity act, in the platform's order:
// the call's countdown, the handle and its right, the arguments (valid or
// not), the faults armed on the object. Null with the last error set when
// one of them fails.
Node *securityCallObject(Op op, HANDLE object, DWORD right, bool argumentsValid,
                         const Handle **handle) {
  DWORD error = 0;
  Node *node = callFails(op, &error)
                   ? nullptr
                   : handleObject(object, right, handle, &error);
  if (node != nullptr && !argumentsValid) {
    error = ERROR_INVALID_PARAMETER;
    node = nullptr;
  }
  if (node != nullptr && objectFails(op, node, &error)) node = nullptr;
  if (node == nullptr) SetLastError(error);
  return node;
}

}  // namespace

BOOL GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION requested,
                             PSECURITY_DESCRIPTOR descriptor, DWORD length,
                             LPDWORD lengthNeeded) {
  Guard guard(processLock());
  const Handle *handle = nullptr;
  Node *node =
      securityCallObject(Op::GetKernelObjectSecurity, object, READ_CONTROL,
                         lengthNeeded != nullptr, &handle);
  if (node == nullptr) return FALSE;
  return readSecurity(node, requested, descriptor, length, lengthNeeded,
                      "GetKernelObjectSecurity");
}

BOOL SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR descriptor) {
  Guard guard(processLock());
  const Handle *handle = nullptr;
  Node *node = securityCallObject(Op::SetKernelObjectSecurity, object,
                                  WRITE_DAC, descriptor != nullptr, &handle);
  if (node == nullptr) return FALSE;
  return writeSecurity(node, information, descriptor, handle->path);
}
