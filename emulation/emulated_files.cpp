// The contents of files (WriteFile, ReadFile, FlushFileBuffers), what a
// handle says of its object in one record (GetFileInformationByHandle), and
// the account of the process, which the emulation does not model.

#include "control_files.h"

#include <algorithm>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// The file of a handle opened with the right the operation needs; null
// with the platform's error in *error.
Node *fileOf(HANDLE value, DWORD right, Handle **handle, DWORD *error) {
  *handle = findHandle(value);
  if (*handle == nullptr) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // The raw pointer stays usable because the handle shares ownership of its object and callers
  // keep processLock() while they use it.
  Node *node = (*handle)->object.get();
  // Removal is tested before access, so a removed file reports not found even on a handle that
  // lacks the right.
  if (node->removed) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // The stored access already has generic rights mapped to specific ones, so a GENERIC_WRITE open
  // passes a FILE_WRITE_DATA test.
  if (!((*handle)->access & right) || node->directory ||
      !node->device.empty()) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return node;
}

// Follows a link at the end of the path and drops the error, so a failed lookup and a directory
// both give null. The caller must hold processLock().
Node *fileAt(const std::string &path) {
  DWORD error = 0;
  Node *node = resolve(widen(path), true, &error);
  return node == nullptr || node->directory ? nullptr : node;
}

}  // namespace

}  // namespace detail

using detail::Guard;
using detail::processLock;

// Returns a copy made under the lock. An empty result can mean an empty file or no file.
std::vector<uint8_t> fileData(const std::string &path) {
  Guard guard(processLock());
  detail::Node *node = detail::fileAt(path);
  return node == nullptr ? std::vector<uint8_t>() : node->data;
}

// Replaces the contents of an existing file and never creates one. Open handles keep their
// positions, which may then lie past the new end.
bool setFileData(const std::string &path, const std::vector<uint8_t> &bytes) {
  Guard guard(processLock());
  detail::Node *node = detail::fileAt(path);
  if (node == nullptr) return false;
  node->data = bytes;
  // The new contents count as flushed at once, unlike bytes that arrive through WriteFile.
  node->durable = bytes.size();
  return true;
}

size_t durableBytes(const std::string &path) {
  Guard guard(processLock());
  detail::Node *node = detail::fileAt(path);
  return node == nullptr ? 0 : node->durable;
}

}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

BOOL WriteFile(HANDLE file, const void *buffer, DWORD length, LPDWORD written,
               PVOID overlapped) {
  Guard guard(processLock());
  DWORD error = 0;
  // An armed failure is taken before the arguments are looked at, so it wins over a bad handle or
  // parameter.
  if (callFails(Op::WriteFile, &error)) return failWith(error);
  if (overlapped != nullptr || written == nullptr ||
      (buffer == nullptr && length != 0)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  Handle *handle = nullptr;
  Node *node = fileOf(file, FILE_WRITE_DATA, &handle, &error);
  if (node == nullptr) return failWith(error);
  const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
  size_t end = static_cast<size_t>(handle->position) + length;
  // The file only grows here: a write inside it keeps the tail, and a position past the end leaves
  // a zero-filled gap. With 4 bytes, position 10 and length 5, the size becomes 15 and bytes 4 to
  // 9 are zero.
  if (node->data.size() < end) node->data.resize(end, 0);
  // A null buffer is accepted with length 0, and memcpy must not be given a null pointer even
  // then.
  if (length != 0)
    std::memcpy(node->data.data() + handle->position, bytes, length);
  handle->position = end;
  // Writing never raises the durable count; FlushFileBuffers does. Appending 5 bytes to 10 flushed
  // ones leaves it at 10.
  node->durable = std::min(node->durable, node->data.size());
  *written = length;
  return TRUE;
}

BOOL ReadFile(HANDLE file, PVOID buffer, DWORD length, LPDWORD read,
              PVOID overlapped) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::ReadFile, &error)) return failWith(error);
  if (overlapped != nullptr || read == nullptr ||
      (buffer == nullptr && length != 0)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  Handle *handle = nullptr;
  Node *node = fileOf(file, FILE_READ_DATA, &handle, &error);
  if (node == nullptr) return failWith(error);
  size_t size = node->data.size();
  // Clamping start to the size keeps size - start from wrapping below zero. With 10 bytes,
  // position 8 and length 5, start is 8 and count 2; the next read succeeds with count 0, which is
  // how the end of the file shows.
  size_t start = std::min(size, static_cast<size_t>(handle->position));
  size_t count = std::min(size - start, static_cast<size_t>(length));
  if (count != 0) {
    requireRoom(buffer, count, "ReadFile");
    std::memcpy(buffer, node->data.data() + start, count);
  }
  // Reads and writes share this position, and one that lay past the end is pulled back to the
  // size.
  handle->position = start + count;
  *read = static_cast<DWORD>(count);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::FlushFileBuffers, &error)) return failWith(error);
  Handle *handle = nullptr;
  Node *node = fileOf(file, FILE_WRITE_DATA, &handle, &error);
  if (node == nullptr) return failWith(error);
  // Durability belongs to the object, so this also covers bytes written through other handles.
  node->durable = node->data.size();
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file,
                                LPBY_HANDLE_FILE_INFORMATION information) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetFileInformationByHandle, &error)) {
    return failWith(error);
  }
  // The handle is looked up directly, not through fileOf, because directories and handles without
  // data rights may be queried too.
  Handle *handle = findHandle(file);
  if (handle == nullptr) return failWith(ERROR_INVALID_HANDLE);
  if (information == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  const Node *node = handle->object.get();
  if (node->removed) return failWith(ERROR_FILE_NOT_FOUND);
  if (objectFails(Op::GetFileInformationByHandle, node, &error)) {
    return failWith(error);
  }
  BY_HANDLE_FILE_INFORMATION record;
  // Fields not set below, such as the times, are reported as zero.
  std::memset(&record, 0, sizeof(record));
  record.dwFileAttributes = node->attributes;
  record.dwVolumeSerialNumber = volumeSerial();
  record.nFileSizeLow = static_cast<DWORD>(node->data.size());
  record.nNumberOfLinks =
      node->names.empty() ? 1 : static_cast<DWORD>(node->names.size());
  // The two halves carry the 64-bit identity that OpenFileById accepts: 0x0000000500000007 gives
  // high 5 and low 7.
  record.nFileIndexHigh = static_cast<DWORD>(node->id >> 32);
  record.nFileIndexLow = static_cast<DWORD>(node->id);
  requireRoom(information, sizeof(record), "GetFileInformationByHandle");
  std::memcpy(information, &record, sizeof(record));
  return TRUE;
}

// The emulation has no accounts: the token of the process cannot be opened.
HANDLE GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(-1); }

BOOL OpenProcessToken(HANDLE, DWORD, PHANDLE) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::OpenProcessToken, &error)) return failWith(error);
  return failWith(ERROR_NOT_SUPPORTED);
}

// OpenProcessToken never hands out a token, so every handle passed here is refused as invalid.
BOOL GetTokenInformation(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, DWORD,
                         LPDWORD) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetTokenInformation, &error)) return failWith(error);
  return failWith(ERROR_INVALID_HANDLE);
}
