// Listing a directory through its handle, as the walk does: the snapshot of
// ".", ".." and the entries taken when a listing starts, in the order the
// volume lists them (creation order, or the order a test set), in the
// platform's view of links or Wine's, handed out in batches of records by
// GetFileInformationByHandleEx (FileIdBothDirectory[Restart]Info).

#include <cstddef>
#include <unordered_set>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// ".", ".." and the entries of a directory, in the order the volume lists
// them, in the platform's or Wine's view of links.
std::vector<Listed> listingOf(const Node *directory) {
  std::vector<Listed> listed;
  // The root of a drive has no "." and ".." entries (nor has a directory
  // that was removed).
  Node *parent = parentOf(directory);
  if (parent != nullptr) {
    listed.push_back({u".", directory->attributes, 0, 0});
    listed.push_back({u"..", parent->attributes, 0, 0});
  }
  // Each entry once: the names set first, then the rest. The set of those
  // taken keeps a listing of a large directory linear in its size.
  std::vector<const Entry *> ordered;
  std::unordered_set<const Entry *> taken;
  for (const std::u16string &key : directory->listFirst) {
    auto it = directory->byKey.find(key);
    if (it == directory->byKey.end()) continue;
    if (taken.insert(it->second).second) ordered.push_back(it->second);
  }
  for (const auto &entry : directory->children) {
    if (taken.insert(entry.get()).second) ordered.push_back(entry.get());
  }
  for (const Entry *entry : ordered) {
    const Node *node = entry->object.get();
    Listed item = {entry->name, node->attributes, node->id, entry->serial};
    if (node->link && wineLinkView()) {
      // Wine lists what a link names, and no link whose target is missing.
      DWORD error = 0;
      const Node *target = followLink(node, directory, &error);
      if (target == nullptr) continue;
      item.id = target->id;
      if (!target->directory) item.attributes = target->attributes;
    }
    listed.push_back(item);
  }
  return listed;
}

// The next 8-byte boundary, where each record of a batch starts.
size_t aligned(size_t bytes) { return (bytes + 7) & ~size_t(7); }

}  // namespace

BOOL listDirectory(Handle *handle, bool restart, PVOID information,
                   DWORD length) {
  using emulated::Op;
  DWORD error = 0;
  // Held here: a staged action may close the handle.
  std::shared_ptr<Node> directory = handle->object;
  if (directory->removed) return failWith(ERROR_FILE_NOT_FOUND);
  if (!directory->directory || directory->link) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  if (!(handle->access & FILE_LIST_DIRECTORY)) {
    return failWith(ERROR_ACCESS_DENIED);
  }
  if (objectFails(Op::GetFileInformationByHandleEx, directory.get(), &error)) {
    return failWith(error);
  }
  bool first = restart || !handle->listing.started;
  if (first) {
    handle->listing.started = true;
    handle->listing.entries = listingOf(directory.get());
    handle->listing.next = 0;
    handle->listing.failArmed = directory->failEnumerationArmed;
    handle->listing.failAfter = directory->failEnumerationAfter;
  }
  if (handle->listing.failArmed &&
      handle->listing.next >= handle->listing.failAfter) {
    return failWith(ERROR_ACCESS_DENIED);
  }
  if (handle->listing.next >= handle->listing.entries.size()) {
    return failWith(ERROR_NO_MORE_FILES);
  }
  requireRoom(information, length, "GetFileInformationByHandleEx");
  // Whole records, each at an 8-byte boundary, while they fit.
  BYTE *out = static_cast<BYTE *>(information);
  const size_t header = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  size_t offset = 0;
  size_t previous = SIZE_MAX;
  size_t beforePrevious = SIZE_MAX;
  std::vector<Listed> handedOut;
  while (handle->listing.next < handle->listing.entries.size() &&
         !(handle->listing.failArmed &&
           handle->listing.next >= handle->listing.failAfter)) {
    const Listed &entry = handle->listing.entries[handle->listing.next];
    size_t nameBytes = entry.name.size() * sizeof(WCHAR);
    if (offset + header + nameBytes > length) break;
    FILE_ID_BOTH_DIR_INFO record;
    std::memset(&record, 0, sizeof(record));
    record.FileAttributes = entry.attributes;
    record.FileNameLength = static_cast<DWORD>(nameBytes);
    record.FileId.QuadPart = static_cast<LONGLONG>(entry.id);
    std::memcpy(out + offset, &record, header);
    std::memcpy(out + offset + header, entry.name.data(), nameBytes);
    if (previous != SIZE_MAX) {
      DWORD step = static_cast<DWORD>(offset - previous);
      std::memcpy(out + previous, &step, sizeof(step));
    }
    handedOut.push_back(entry);
    beforePrevious = previous;
    previous = offset;
    offset = aligned(offset + header + nameBytes);
    handle->listing.next++;
  }
  if (handedOut.empty()) return failWith(ERROR_MORE_DATA);
  if (directory->damageNextBatch &&
      directory->batchDamage == BatchDamage::NameOverrun) {
    // As a broken platform could hand it out: the name of the last record
    // said to run one character past the end of the caller's buffer.
    directory->damageNextBatch = false;
    DWORD overrun =
        static_cast<DWORD>(length - previous - header + sizeof(WCHAR));
    std::memcpy(
        out + previous + offsetof(FILE_ID_BOTH_DIR_INFO, FileNameLength),
        &overrun, sizeof(overrun));
  } else if (directory->damageNextBatch && beforePrevious != SIZE_MAX) {
    // The next-to-last record said to be followed by one at the end of the
    // caller's buffer, or (wrapping around in 32 bits) at its start.
    directory->damageNextBatch = false;
    DWORD step = static_cast<DWORD>(length - beforePrevious);
    if (directory->batchDamage == BatchDamage::NextWrapsAround)
      step = static_cast<DWORD>(0x100000000ull - beforePrevious);
    std::memcpy(out + beforePrevious, &step, sizeof(step));
  }
  for (const Listed &entry : handedOut) afterListed(directory.get(), entry);
  if (first) runAfterListing(directory.get());  // last: it may close handles
  return TRUE;
}

}  // namespace detail

bool setEnumerationOrder(const std::string &directory,
                         const std::vector<std::string> &names) {
  detail::Guard guard(detail::processLock());
  DWORD error = 0;
  detail::Node *node = detail::resolve(widen(directory), true, &error);
  if (node == nullptr || !node->directory) return false;
  std::vector<std::u16string> keys;
  for (const std::string &name : names) {
    std::u16string key = detail::foldName(widen(name));
    if (node->byKey.count(key) == 0) return false;
    keys.push_back(key);
  }
  node->listFirst = keys;
  return true;
}

// Retired with FindFirstFileW: no listing holds anything once its handle is
// closed, and openHandles counts the handles.

}  // namespace emulated
