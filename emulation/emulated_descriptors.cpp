// Security descriptors in their two published layouts: the absolute form,
// which holds pointers to its parts (what the library builds), and the
// self-relative form, which holds offsets from its start (what the platform
// hands out).
//
// The real platform validates every descriptor before it hands it out, so
// its readers may trust what they get. The emulation also hands out raw
// bytes that tests chose, so its readers check every offset and size against
// the block they lie in (readableBytes) and fail instead of reading past it.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// Control bits that belong to one part of a descriptor; they travel with it.
const WORD kOwnerBits = SE_OWNER_DEFAULTED;
const WORD kGroupBits = SE_GROUP_DEFAULTED;
const WORD kDaclBits = SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERITED |
                       SE_DACL_PROTECTED | 0x0100 /* auto-inherit req. */;
const WORD kSaclBits = SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERITED |
                       SE_SACL_PROTECTED | 0x0200 /* auto-inherit req. */;
const size_t kRelativeHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);  // 20
const size_t kAbsoluteSize = sizeof(SECURITY_DESCRIPTOR);             // 40

// The pointer to one part of a descriptor: an owner or group SID, or an ACL.
// Null for an absent part; false when an offset leaves the descriptor.
bool partOf(const BYTE *descriptor, size_t room, bool selfRelative, int slot,
            const BYTE **part) {
  if (selfRelative) {
    DWORD offset = read32(descriptor + 4 + 4 * slot);
    if (offset == 0) {
      *part = nullptr;
      return true;
    }
    if (offset < kRelativeHeader || offset >= room) return false;
    *part = descriptor + offset;
    return true;
  }
  void *pointer;
  std::memcpy(&pointer, descriptor + 8 + 8 * slot, sizeof(pointer));
  *part = static_cast<const BYTE *>(pointer);
  return true;
}

// The checks every reader of a descriptor makes first: room for its
// revision and control, revision 1, and room for the whole header of its
// form. Raw bytes in absolute form are refused: they would hand out a
// pointer from the bytes. False, with the last error set, when one fails.
bool readHeader(const BYTE *bytes, size_t *room, WORD *control,
                bool *selfRelative) {
  *room = readableBytes(bytes);
  if (*room < 4) return failWith(ERROR_INVALID_SECURITY_DESCR);
  if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
    return failWith(ERROR_UNKNOWN_REVISION);
  }
  *control = read16(bytes + 2);
  *selfRelative = (*control & SE_SELF_RELATIVE) != 0;
  if (*room < (*selfRelative ? kRelativeHeader : kAbsoluteSize) ||
      (!*selfRelative && isReturnedDescriptor(bytes))) {
    return failWith(ERROR_INVALID_SECURITY_DESCR);
  }
  return true;
}

// The parts, in the order of their fields in either form.
enum Slot { kOwnerSlot = 0, kGroupSlot = 1, kSaclSlot = 2, kDaclSlot = 3 };

// Appends a part at the next 4-byte boundary and points its slot at it.
void appendPart(std::vector<uint8_t> *bytes, int slot,
                const std::vector<uint8_t> &part) {
  while (bytes->size() % 4 != 0) bytes->push_back(0);
  write32(bytes->data() + 4 + 4 * slot, static_cast<DWORD>(bytes->size()));
  bytes->insert(bytes->end(), part.begin(), part.end());
}

// The bytes of an ACL, as many as its AclSize says.
std::vector<uint8_t> copyAcl(const BYTE *acl) {
  return std::vector<uint8_t>(acl, acl + read16(acl + 2));
}

}  // namespace

bool applyDacl(const BYTE *descriptor, Security *security, DWORD *error) {
  size_t room = readableBytes(descriptor);
  if (room < 4) {
    *error = ERROR_INVALID_SECURITY_DESCR;
    return false;
  }
  if (descriptor[0] != SECURITY_DESCRIPTOR_REVISION) {
    *error = ERROR_UNKNOWN_REVISION;
    return false;
  }
  WORD control = read16(descriptor + 2);
  bool selfRelative = (control & SE_SELF_RELATIVE) != 0;
  const BYTE *acl = nullptr;
  if (room < (selfRelative ? kRelativeHeader : kAbsoluteSize) ||
      !partOf(descriptor, room, selfRelative, kDaclSlot, &acl)) {
    *error = ERROR_INVALID_SECURITY_DESCR;
    return false;
  }
  Security updated = *security;
  updated.daclPresent = (control & SE_DACL_PRESENT) != 0;
  updated.daclNull = updated.daclPresent && acl == nullptr;
  updated.dacl.clear();
  if (updated.daclPresent && !updated.daclNull) {
    if (!aclWellFormed(acl, readableBytes(acl))) {
      *error = ERROR_INVALID_ACL;
      return false;
    }
    updated.dacl = copyAcl(acl);
  }
  updated.extraControl =
      (updated.extraControl & ~kDaclBits) | (control & kDaclBits);
  *security = updated;
  return true;
}

bool ownerOf(const BYTE *descriptor, std::vector<uint8_t> *owner,
             DWORD *error) {
  size_t room = readableBytes(descriptor);
  bool selfRelative = room >= 4 && (read16(descriptor + 2) & SE_SELF_RELATIVE);
  const BYTE *sid = nullptr;
  owner->clear();
  if (room < (selfRelative ? kRelativeHeader : kAbsoluteSize) ||
      !partOf(descriptor, room, selfRelative, kOwnerSlot, &sid)) {
    *error = ERROR_INVALID_SECURITY_DESCR;
    return false;
  }
  if (sid == nullptr) return true;
  size_t sidRoom = readableBytes(sid);
  if (sidRoom < 8 || sid[0] != SID_REVISION ||
      sid[1] > SID_MAX_SUB_AUTHORITIES || sidRoom < sidLength(sid)) {
    *error = ERROR_INVALID_SID;
    return false;
  }
  owner->assign(sid, sid + sidLength(sid));
  return true;
}

std::vector<uint8_t> selfRelative(const Security &security,
                                  SECURITY_INFORMATION requested) {
  std::vector<uint8_t> bytes(kRelativeHeader, 0);
  WORD tied = kOwnerBits | kGroupBits | kDaclBits | kSaclBits |
              SE_DACL_PRESENT | SE_SACL_PRESENT | SE_SELF_RELATIVE;
  WORD control = SE_SELF_RELATIVE | (security.extraControl & ~tied);
  if ((requested & OWNER_SECURITY_INFORMATION) && !security.owner.empty()) {
    appendPart(&bytes, kOwnerSlot, security.owner);
    control |= security.extraControl & kOwnerBits;
  }
  if ((requested & GROUP_SECURITY_INFORMATION) && !security.group.empty()) {
    appendPart(&bytes, kGroupSlot, security.group);
    control |= security.extraControl & kGroupBits;
  }
  if ((requested & SACL_SECURITY_INFORMATION) && security.saclPresent) {
    control |= SE_SACL_PRESENT | (security.extraControl & kSaclBits);
    if (!security.sacl.empty()) appendPart(&bytes, kSaclSlot, security.sacl);
  }
  if ((requested & DACL_SECURITY_INFORMATION) && security.daclPresent) {
    control |= SE_DACL_PRESENT | (security.extraControl & kDaclBits);
    if (!security.daclNull && !security.dacl.empty()) {
      appendPart(&bytes, kDaclSlot, security.dacl);
    }
  }
  bytes[0] = SECURITY_DESCRIPTOR_REVISION;
  write16(bytes.data() + 2, control);
  return bytes;
}

bool parseSelfRelative(const std::vector<uint8_t> &bytes, Security *security) {
  size_t size = bytes.size();
  if (size < kRelativeHeader || bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
    return false;
  }
  const BYTE *descriptor = bytes.data();
  WORD control = read16(descriptor + 2);
  if (!(control & SE_SELF_RELATIVE)) return false;
  Security parsed;
  const BYTE *parts[4];
  for (int slot = 0; slot < 4; slot++) {
    if (!partOf(descriptor, size, true, slot, &parts[slot])) return false;
  }
  for (int slot = kOwnerSlot; slot <= kGroupSlot; slot++) {
    const BYTE *sid = parts[slot];
    if (sid == nullptr) continue;
    if (!sidFits(sid, size - (sid - descriptor))) return false;
    (slot == kOwnerSlot ? parsed.owner : parsed.group)
        .assign(sid, sid + sidLength(sid));
  }
  const BYTE *sacl = parts[kSaclSlot];
  const BYTE *dacl = parts[kDaclSlot];
  parsed.saclPresent = (control & SE_SACL_PRESENT) != 0;
  if (parsed.saclPresent && sacl != nullptr) {
    if (!aclWellFormed(sacl, size - (sacl - descriptor))) return false;
    parsed.sacl = copyAcl(sacl);
  }
  parsed.daclPresent = (control & SE_DACL_PRESENT) != 0;
  parsed.daclNull = parsed.daclPresent && dacl == nullptr;
  if (parsed.daclPresent && dacl != nullptr) {
    if (!aclWellFormed(dacl, size - (dacl - descriptor))) return false;
    parsed.dacl = copyAcl(dacl);
  }
  parsed.extraControl =
      control & ~(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT);
  *security = parsed;
  return true;
}

}  // namespace detail

std::vector<uint8_t> selfRelativeDescriptor(const Security &security,
                                            SECURITY_INFORMATION parts) {
  return detail::selfRelative(security, parts);
}

bool parseDescriptor(const std::vector<uint8_t> &bytes, Security *security) {
  return security != nullptr && detail::parseSelfRelative(bytes, security);
}

}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                  DWORD revision) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::InitializeSecurityDescriptor, &error)) {
    return failWith(error);
  }
  if (descriptor == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    return failWith(ERROR_UNKNOWN_REVISION);
  }
  requireRoom(descriptor, sizeof(SECURITY_DESCRIPTOR),
              "InitializeSecurityDescriptor");
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<BYTE *>(descriptor)[0] = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

namespace {

// What the setters of an absolute descriptor check first: the call's fault,
// then the descriptor, as the platform does. Its bytes, or null with the
// error set.
BYTE *absoluteToSet(PSECURITY_DESCRIPTOR descriptor, Op op) {
  DWORD error = 0;
  BYTE *bytes = static_cast<BYTE *>(descriptor);
  if (!callFails(op, &error)) {
    if (bytes == nullptr) {
      error = ERROR_INVALID_PARAMETER;
    } else if (readableBytes(bytes) < sizeof(SECURITY_DESCRIPTOR)) {
      error = ERROR_INVALID_SECURITY_DESCR;
    } else if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
      error = ERROR_UNKNOWN_REVISION;
    } else if (read16(bytes + 2) & SE_SELF_RELATIVE) {
      error = ERROR_INVALID_SECURITY_DESCR;
    } else {
      return bytes;
    }
  }
  failWith(error);
  return nullptr;
}

}  // namespace

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                               BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  Guard guard(processLock());
  BYTE *bytes = absoluteToSet(descriptor, Op::SetSecurityDescriptorDacl);
  if (bytes == nullptr) return FALSE;
  WORD control = read16(bytes + 2);
  if (!daclPresent) {
    write16(bytes + 2, control & ~SE_DACL_PRESENT);
    return TRUE;
  }
  control |= SE_DACL_PRESENT;
  control = daclDefaulted ? (control | SE_DACL_DEFAULTED)
                          : (control & ~SE_DACL_DEFAULTED);
  write16(bytes + 2, control);
  std::memcpy(bytes + 32, &dacl, sizeof(dacl));  // no copy of the ACL
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                               LPBOOL daclPresent, PACL *dacl,
                               LPBOOL daclDefaulted) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetSecurityDescriptorDacl, &error)) {
    return failWith(error);
  }
  const BYTE *bytes = static_cast<const BYTE *>(descriptor);
  if (bytes == nullptr || daclPresent == nullptr || dacl == nullptr ||
      daclDefaulted == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  size_t room = 0;
  WORD control = 0;
  bool selfRelative = false;
  if (!readHeader(bytes, &room, &control, &selfRelative)) return FALSE;
  // Like the platform, leave the other outputs alone when there is no DACL.
  if (!(control & SE_DACL_PRESENT)) {
    *daclPresent = FALSE;
    return TRUE;
  }
  const BYTE *part = nullptr;
  if (!partOf(bytes, room, selfRelative, kDaclSlot, &part) ||
      (selfRelative && part != nullptr &&
       room - (part - bytes) < sizeof(ACL))) {
    return failWith(ERROR_INVALID_SECURITY_DESCR);
  }
  *daclPresent = TRUE;
  *dacl = reinterpret_cast<PACL>(const_cast<BYTE *>(part));
  *daclDefaulted = (control & SE_DACL_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL *control,
                                  LPDWORD revision) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetSecurityDescriptorControl, &error)) {
    return failWith(error);
  }
  const BYTE *bytes = static_cast<const BYTE *>(descriptor);
  if (bytes == nullptr || control == nullptr || revision == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  if (readableBytes(bytes) < 4) return failWith(ERROR_INVALID_SECURITY_DESCR);
  *revision = bytes[0];
  *control = read16(bytes + 2);
  return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::SetSecurityDescriptorControl, &error)) {
    return failWith(error);
  }
  BYTE *bytes = static_cast<BYTE *>(descriptor);
  if (bytes == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  // Only the inheritance bits of the two ACLs may be set this way.
  const WORD settable = kDaclBits & ~SE_DACL_DEFAULTED;
  const WORD settableSacl = kSaclBits & ~SE_SACL_DEFAULTED;
  if ((mask & ~(settable | settableSacl)) || (bits & ~mask)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  if (readableBytes(bytes) < 4) return failWith(ERROR_INVALID_SECURITY_DESCR);
  if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
    return failWith(ERROR_UNKNOWN_REVISION);
  }
  WORD control = read16(bytes + 2);
  write16(bytes + 2, static_cast<WORD>((control & ~mask) | bits));
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner,
                                BOOL ownerDefaulted) {
  Guard guard(processLock());
  BYTE *bytes = absoluteToSet(descriptor, Op::SetSecurityDescriptorOwner);
  if (bytes == nullptr) return FALSE;
  WORD control = read16(bytes + 2);
  control = ownerDefaulted ? (control | SE_OWNER_DEFAULTED)
                           : (control & ~SE_OWNER_DEFAULTED);
  write16(bytes + 2, control);
  std::memcpy(bytes + 8, &owner, sizeof(owner));  // no copy of the SID
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID *owner,
                                LPBOOL ownerDefaulted) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetSecurityDescriptorOwner, &error)) {
    return failWith(error);
  }
  const BYTE *bytes = static_cast<const BYTE *>(descriptor);
  if (bytes == nullptr || owner == nullptr || ownerDefaulted == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  size_t room = 0;
  WORD control = 0;
  bool selfRelative = false;
  if (!readHeader(bytes, &room, &control, &selfRelative)) return FALSE;
  const BYTE *part = nullptr;
  if (!partOf(bytes, room, selfRelative, kOwnerSlot, &part) ||
      (selfRelative && part != nullptr &&
       !sidFits(part, room - (part - bytes)))) {
    return failWith(ERROR_INVALID_SECURITY_DESCR);
  }
  *owner = const_cast<BYTE *>(part);
  *ownerDefaulted = (control & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}
