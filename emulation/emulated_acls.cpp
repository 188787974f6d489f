// Access control lists in their published layout: a header with the
// revision, the size and the count of entries, then the entries (ACEs), each
// with its own header and, for the types that carry one, a SID at a known
// place. The operations that build an ACL, and the write of a DACL, check
// every offset against the ACL's size and the block it lies in; the readers
// check no more than the platform's own do, beyond staying inside the block.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// Where the SID of an ACE of this type starts, or 0 for types that carry no
// SID at a known place.
size_t sidOffset(const BYTE *ace, size_t aceSize) {
  switch (ace[0]) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:  // allow, deny, audit, alarm
    case 0x09:
    case 0x0A:
    case 0x0D:
    case 0x0E:  // their callback forms
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:  // label etc.
      return 8;
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:  // object forms
    case 0x0B:
    case 0x0C:
    case 0x0F:
    case 0x10: {
      if (aceSize < 12) return SIZE_MAX;
      DWORD flags = read32(ace + 8);
      return 12 + (flags & ACE_OBJECT_TYPE_PRESENT ? 16 : 0) +
             (flags & ACE_INHERITED_OBJECT_TYPE_PRESENT ? 16 : 0);
    }
    default:
      return 0;
  }
}

// One ACE of aceSize bytes whose layout holds together.
bool aceWellFormed(const BYTE *ace, size_t aceSize) {
  if (aceSize < sizeof(ACE_HEADER)) return false;
  size_t offset = sidOffset(ace, aceSize);
  if (offset == 0) return true;  // a type whose body the platform ignores
  if (aceSize % 4 != 0 || offset >= aceSize) return false;
  return sidFits(ace + offset, aceSize - offset);
}

// The readers' walk over the entries (GetAce, GetAclInformation), as lenient
// as the platform's: each entry passed over must start inside the ACL, and
// its AceSize, whatever it holds, leads to the next. Nothing checks that an
// entry ends inside the ACL, nor that it is as long as its header; that is
// the caller's to check. Stores in *end where the entry after the first
// count starts. False when one of them starts at or past the ACL's end, or
// when its size field lies past the room the emulation may read (the
// platform would read whatever lies there).
bool platformEndOffset(const BYTE *acl, size_t count, size_t room,
                       size_t *end) {
  size_t size = read16(acl + 2);
  size_t offset = sizeof(ACL);
  for (size_t i = 0; i < count; i++) {
    if (offset >= size || offset + sizeof(ACE_HEADER) > room) return false;
    offset += read16(acl + offset + 2);
  }
  *end = offset;
  return true;
}

// Offset of entry index as GetAce finds it: the walk above, and the entry
// itself starting inside the ACL.
bool platformEntryOffset(const BYTE *acl, size_t index, size_t room,
                         size_t *offset) {
  size_t start = 0;
  if (!platformEndOffset(acl, index, room, &start)) return false;
  if (start >= read16(acl + 2)) return false;
  *offset = start;
  return true;
}

}  // namespace

bool aclHeaderFits(const BYTE *acl, size_t room) {
  if (room < sizeof(ACL)) return false;
  if (acl[0] < MIN_ACL_REVISION || acl[0] > MAX_ACL_REVISION) return false;
  WORD size = read16(acl + 2);
  return size >= sizeof(ACL) && size <= room;
}

size_t entryOffset(const BYTE *acl, size_t index) {
  size_t size = read16(acl + 2);
  size_t offset = sizeof(ACL);
  for (size_t i = 0; i < index; i++) {
    if (offset + sizeof(ACE_HEADER) > size) return 0;
    size_t aceSize = read16(acl + offset + 2);
    if (aceSize < sizeof(ACE_HEADER) || offset + aceSize > size) return 0;
    offset += aceSize;
  }
  return offset;
}

bool aclWellFormed(const BYTE *acl, size_t room) {
  if (acl == nullptr || !aclHeaderFits(acl, room)) return false;
  size_t size = read16(acl + 2);
  size_t count = read16(acl + 4);
  size_t offset = sizeof(ACL);
  for (size_t i = 0; i < count; i++) {
    if (offset + sizeof(ACE_HEADER) > size) return false;
    size_t aceSize = read16(acl + offset + 2);
    if (offset + aceSize > size || !aceWellFormed(acl + offset, aceSize)) {
      return false;
    }
    offset += aceSize;
  }
  return true;
}

}  // namespace detail
}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::InitializeAcl, &error)) return failWith(error);
  if (acl == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL)) return failWith(ERROR_INSUFFICIENT_BUFFER);
  if (length > 0xFFFF || revision < MIN_ACL_REVISION ||
      revision > MAX_ACL_REVISION) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  requireRoom(acl, length, "InitializeAcl");
  BYTE *bytes = reinterpret_cast<BYTE *>(acl);
  std::memset(bytes, 0, sizeof(ACL));
  bytes[0] = static_cast<BYTE>(revision);
  write16(bytes + 2, static_cast<WORD>(length));
  return TRUE;
}

BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, PVOID aceList,
            DWORD aceListLength) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::AddAce, &error)) return failWith(error);
  BYTE *bytes = reinterpret_cast<BYTE *>(acl);
  const BYTE *list = static_cast<const BYTE *>(aceList);
  if (bytes == nullptr || list == nullptr || revision < MIN_ACL_REVISION ||
      revision > MAX_ACL_REVISION ||
      !aclHeaderFits(bytes, readableBytes(bytes)) ||
      aceListLength > readableBytes(list)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  size_t count = read16(bytes + 4);
  size_t end = entryOffset(bytes, count);
  if (end == 0) return failWith(ERROR_INVALID_PARAMETER);
  // The list must be whole entries, each at least a header long.
  size_t added = 0;
  for (size_t offset = 0; offset < aceListLength; added++) {
    if (offset + sizeof(ACE_HEADER) > aceListLength) {
      return failWith(ERROR_INVALID_PARAMETER);
    }
    size_t aceSize = read16(list + offset + 2);
    if (aceSize < sizeof(ACE_HEADER) || offset + aceSize > aceListLength) {
      return failWith(ERROR_INVALID_PARAMETER);
    }
    offset += aceSize;
  }
  if (end + aceListLength > read16(bytes + 2)) {
    return failWith(ERROR_ALLOTTED_SPACE_EXCEEDED);
  }
  if (count + added > 0xFFFF) return failWith(ERROR_INVALID_PARAMETER);
  size_t at = startIndex >= count ? end : entryOffset(bytes, startIndex);
  std::vector<uint8_t> entries(list, list + aceListLength);
  std::memmove(bytes + at + aceListLength, bytes + at, end - at);
  if (!entries.empty()) std::memcpy(bytes + at, entries.data(), entries.size());
  write16(bytes + 4, static_cast<WORD>(count + added));
  if (revision > bytes[0]) bytes[0] = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, PVOID *ace) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetAce, &error)) return failWith(error);
  BYTE *bytes = reinterpret_cast<BYTE *>(acl);
  if (bytes == nullptr || ace == nullptr ||
      !aclHeaderFits(bytes, readableBytes(bytes)) ||
      index >= read16(bytes + 4)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  size_t offset = 0;
  if (!platformEntryOffset(bytes, index, readableBytes(bytes), &offset)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  *ace = bytes + offset;
  return TRUE;
}

BOOL GetAclInformation(PACL acl, PVOID information, DWORD length,
                       ACL_INFORMATION_CLASS informationClass) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetAclInformation, &error)) return failWith(error);
  const BYTE *bytes = reinterpret_cast<const BYTE *>(acl);
  if (bytes == nullptr || information == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  if (informationClass == AclRevisionInformation) {
    if (length < sizeof(DWORD)) return failWith(ERROR_INSUFFICIENT_BUFFER);
    if (readableBytes(bytes) < sizeof(ACL)) {
      return failWith(ERROR_INVALID_PARAMETER);
    }
    requireRoom(information, sizeof(DWORD), "GetAclInformation");
    write32(static_cast<BYTE *>(information), bytes[0]);
    return TRUE;
  }
  if (informationClass != AclSizeInformation) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  if (length < sizeof(ACL_SIZE_INFORMATION)) {
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!aclHeaderFits(bytes, readableBytes(bytes))) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  size_t count = read16(bytes + 4);
  size_t size = read16(bytes + 2);
  size_t end = 0;
  if (!platformEndOffset(bytes, count, readableBytes(bytes), &end)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // Entries that run past the ACL use all of it.
  size_t inUse = end < size ? end : size;
  requireRoom(information, sizeof(ACL_SIZE_INFORMATION), "GetAclInformation");
  ACL_SIZE_INFORMATION result;
  result.AceCount = static_cast<DWORD>(count);
  result.AclBytesInUse = static_cast<DWORD>(inUse);
  result.AclBytesFree = static_cast<DWORD>(size - inUse);
  std::memcpy(information, &result, sizeof(result));
  return TRUE;
}
