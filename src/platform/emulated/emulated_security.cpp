// SIDs, ACLs, ACEs and security descriptors in their published binary
// layouts, and the security of the volume's objects as GetKernelObjectSecurity
// and SetKernelObjectSecurity see it.
//
// The real platform validates every descriptor before it hands it out, so
// its readers may trust what they get. The emulation also hands out raw
// bytes that tests chose, so its readers check every offset and size against
// the block they lie in (readableBytes) and fail instead of reading past it.

#include <cstring>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// Control bits that belong to one part of a descriptor; they travel with it.
const WORD kOwnerBits = SE_OWNER_DEFAULTED;
// selfRelative adds a part's bits to the result only when it also adds that part, so a reader
// never sees a "defaulted" flag for a group it did not ask for.
const WORD kGroupBits = SE_GROUP_DEFAULTED;
// applyDacl replaces exactly these bits of an object's extraControl and leaves those of the owner,
// group and SACL as they were.
const WORD kDaclBits = SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERITED |
                       SE_DACL_PROTECTED | 0x0100 /* auto-inherit req. */;
const WORD kSaclBits = SE_SACL_DEFAULTED | SE_SACL_AUTO_INHERITED |
                       SE_SACL_PROTECTED | 0x0200 /* auto-inherit req. */;
// One revision byte, one reserved byte, the 16-bit control word and four 32-bit offsets. An offset
// below this size would point back into the header, so partOf refuses it.
const size_t kRelativeHeader = sizeof(SECURITY_DESCRIPTOR_RELATIVE);  // 20
// The absolute form pads the first four bytes to eight and then holds four 8-byte pointers, which
// end at byte 40. The offsets used for this form assume 64-bit pointers.
const size_t kAbsoluteSize = sizeof(SECURITY_DESCRIPTOR);             // 40

// Allocated once and never destroyed, so the log stays usable while the process exits. It takes no
// lock itself: writeLog and the write path hold the process lock around it.
std::vector<Write> &writes() {
  static std::vector<Write> *log = new std::vector<Write>();
  return *log;
}

// Copies the bytes because a field may sit at an unaligned address in a caller's buffer or in raw
// test bytes. There is no bounds check here; callers must have established that both bytes are
// readable.
WORD read16(const BYTE *p) {
  WORD value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

DWORD read32(const BYTE *p) {
  DWORD value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

void write16(BYTE *p, WORD value) { std::memcpy(p, &value, sizeof(value)); }
void write32(BYTE *p, DWORD value) { std::memcpy(p, &value, sizeof(value)); }

// Eight fixed bytes (revision, count, six of authority) plus four per sub-authority: S-1-5-32-544
// has two, so 16 bytes. Reads only the count byte and does not limit it, so an unchecked SID can
// yield a length beyond its block.
size_t sidLength(const BYTE *sid) { return 8 + 4 * size_t(sid[1]); }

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
      // The body starts with the 4-byte access mask, right after the 4-byte header.
      return 8;
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x08:  // object forms
    case 0x0B:
    case 0x0C:
    case 0x0F:
    case 0x10: {
      // Too short to hold the flags that say where the SID starts. SIZE_MAX makes the offset test
      // in aceWellFormed fail, whereas 0 would pass the entry as a type without a SID.
      if (aceSize < 12) return SIZE_MAX;
      DWORD flags = read32(ace + 8);
      // Header, mask and flags take 12 bytes, and each GUID that the flags announce adds 16. With
      // both present the SID starts at 44, with neither at 12.
      return 12 + (flags & ACE_OBJECT_TYPE_PRESENT ? 16 : 0) +
             (flags & ACE_INHERITED_OBJECT_TYPE_PRESENT ? 16 : 0);
    }
    default:
      return 0;
  }
}

// One ACE of aceSize bytes whose layout holds together.
bool aceWellFormed(const BYTE *ace, size_t aceSize) {
  // Must come first, since sidOffset reads the type byte of the header.
  if (aceSize < sizeof(ACE_HEADER)) return false;
  size_t offset = sidOffset(ace, aceSize);
  if (offset == 0) return true;  // a type whose body the platform ignores
  // The offset test also catches the SIZE_MAX of a truncated object entry, and it keeps the
  // subtraction on the next line from wrapping around.
  if (aceSize % 4 != 0 || offset >= aceSize) return false;
  // The SID may end before the entry does, because callback forms can carry data of their own
  // behind it.
  return sidFits(ace + offset, aceSize - offset);
}

// The ACL header is sound and its AclSize lies within room.
bool aclHeaderFits(const BYTE *acl, size_t room) {
  // The fields below may be read only once the whole 8-byte header is known to be readable.
  if (room < sizeof(ACL)) return false;
  if (acl[0] < MIN_ACL_REVISION || acl[0] > MAX_ACL_REVISION) return false;
  WORD size = read16(acl + 2);
  return size >= sizeof(ACL) && size <= room;
}

// Offset of entry index (or of the end, for index AceCount), every entry
// before it inside the ACL; 0 when an entry leaves the ACL.
size_t entryOffset(const BYTE *acl, size_t index) {
  // Entries vary in size, so the offset is found by walking from the first one. With two 20-byte
  // entries, index 0 gives 8, index 1 gives 28 and index 2, the end, gives 48. Since offsets start
  // at 8, 0 is free to mean failure. The header must have passed aclHeaderFits.
  size_t size = read16(acl + 2);
  size_t offset = sizeof(ACL);
  for (size_t i = 0; i < index; i++) {
    if (offset + sizeof(ACE_HEADER) > size) return 0;
    size_t aceSize = read16(acl + offset + 2);
    // An entry size below the header size is refused as well: with a size of 0 the walk would stay
    // on the same entry.
    if (aceSize < sizeof(ACE_HEADER) || offset + aceSize > size) return 0;
    offset += aceSize;
  }
  return offset;
}

// The pointer to one part of a descriptor: an owner or group SID, or an ACL.
// Null for an absent part; false when an offset leaves the descriptor.
bool partOf(const BYTE *descriptor, size_t room, bool selfRelative, int slot,
            const BYTE **part) {
  if (selfRelative) {
    // Slots are 4 bytes apart behind the first four bytes, so the DACL offset, slot 3, lies at
    // byte 16. The caller must have checked that the whole header is readable.
    DWORD offset = read32(descriptor + 4 + 4 * slot);
    if (offset == 0) {
      *part = nullptr;
      return true;
    }
    // This proves only that the part's first byte lies inside the descriptor. Its length is for
    // the caller to check against the remaining room.
    if (offset < kRelativeHeader || offset >= room) return false;
    *part = descriptor + offset;
    return true;
  }
  // The absolute form holds real pointers, 8 bytes apart from byte 8 on, so the DACL pointer is at
  // byte 32. It is returned as stored; applyDacl bounds the ACL behind it with readableBytes.
  void *pointer;
  std::memcpy(&pointer, descriptor + 8 + 8 * slot, sizeof(pointer));
  *part = static_cast<const BYTE *>(pointer);
  return true;
}

// The values are the positions of the fields in both descriptor forms, and partOf and appendPart
// compute byte offsets from them. Reordering them would mix up the parts.
enum Slot { kOwnerSlot = 0, kGroupSlot = 1, kSaclSlot = 2, kDaclSlot = 3 };

void appendPart(std::vector<uint8_t> *bytes, int slot,
                const std::vector<uint8_t> &part) {
  while (bytes->size() % 4 != 0) bytes->push_back(0);
  // The part's offset is the padded size before it is added, so this must come before the insert.
  // After a 20-byte header a 16-byte owner is placed at 20 and the group that follows at 36.
  write32(bytes->data() + 4 + 4 * slot, static_cast<DWORD>(bytes->size()));
  bytes->insert(bytes->end(), part.begin(), part.end());
}

// The bytes that GetKernelObjectSecurity returns for node.
std::vector<uint8_t> descriptorOf(const Node *node,
                                  SECURITY_INFORMATION requested) {
  // A raw descriptor is returned whole, whatever parts were requested, since its bytes may not
  // even parse.
  std::vector<uint8_t> bytes =
      node->raw ? node->rawDescriptor : selfRelative(node->security, requested);
  // No offset refers to these trailing zeros, so they change the size a caller must provide but
  // none of the parts.
  bytes.resize(bytes.size() + node->padding, 0);
  return bytes;
}

// The security a write starts from: the parsed parts, or what can be read
// of a raw descriptor.
Security currentSecurity(const Node *node) {
  if (!node->raw) return node->security;
  Security security;
  // A raw descriptor that cannot be parsed counts as having no parts, so a DACL write on it leaves
  // an object with the new DACL but no owner or group.
  if (!parseSelfRelative(node->rawDescriptor, &security)) security = {};
  return security;
}

// Copies AclSize bytes, including free space behind the last entry. The size is taken from the ACL
// itself, so aclWellFormed must have accepted it first.
std::vector<uint8_t> copyAcl(const BYTE *acl) {
  return std::vector<uint8_t>(acl, acl + read16(acl + 2));
}

// Applies the DACL of descriptor, the one part the library writes, to
// *security. The platform's error in *error when it is malformed.
bool applyDacl(const BYTE *descriptor, Security *security, DWORD *error) {
  size_t room = readableBytes(descriptor);
  // The revision and the control word lie in the first four bytes, and the control word decides
  // how large the rest of the header must be.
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
  // The size test has to stay ahead of partOf, which reads the DACL slot without checking that it
  // is readable. The slot ends at byte 20 in the self-relative form and at byte 40 in the absolute
  // one.
  if (room < (selfRelative ? kRelativeHeader : kAbsoluteSize) ||
      !partOf(descriptor, room, selfRelative, kDaclSlot, &acl)) {
    *error = ERROR_INVALID_SECURITY_DESCR;
    return false;
  }
  // Changes are made on a copy, so a malformed ACL further down leaves *security as it was.
  Security updated = *security;
  updated.daclPresent = (control & SE_DACL_PRESENT) != 0;
  updated.daclNull = updated.daclPresent && acl == nullptr;
  // Writing an absent or null DACL must drop the old entries too, or the stored bytes would
  // contradict the flags.
  updated.dacl.clear();
  if (updated.daclPresent && !updated.daclNull) {
    // The ACL of an absolute descriptor usually lies in another block than the descriptor, so its
    // room is measured from its own address.
    if (!aclWellFormed(acl, readableBytes(acl))) {
      *error = ERROR_INVALID_ACL;
      return false;
    }
    updated.dacl = copyAcl(acl);
  }
  // The DACL's flags come from the descriptor being written; flags of the other parts stay with
  // the object.
  updated.extraControl =
      (updated.extraControl & ~kDaclBits) | (control & kDaclBits);
  *security = updated;
  return true;
}

// Follows links, so the control functions below act on a link's target. The error is dropped
// because they report failure only as false. Callers hold the process lock.
Node *resolveObject(const std::string &path) {
  DWORD error = 0;
  return resolve(widen(path), true, &error);
}

}  // namespace

// The tests run in this order so that no byte is read before the room for it is known. Room may
// exceed the SID's length; at the limit of 15 sub-authorities a SID takes 68 bytes.
bool sidFits(const BYTE *sid, size_t room) {
  return sid != nullptr && room >= 8 && sid[0] == SID_REVISION &&
         sid[1] <= SID_MAX_SUB_AUTHORITIES && room >= sidLength(sid);
}

// Stricter than entryOffset: besides staying inside the ACL, each entry must have a sound body. An
// ACL with no entries passes, and it is not the same as a null DACL.
bool aclWellFormed(const BYTE *acl, size_t room) {
  if (acl == nullptr || !aclHeaderFits(acl, room)) return false;
  size_t size = read16(acl + 2);
  size_t count = read16(acl + 4);
  size_t offset = sizeof(ACL);
  for (size_t i = 0; i < count; i++) {
    if (offset + sizeof(ACE_HEADER) > size) return false;
    size_t aceSize = read16(acl + offset + 2);
    // The first test makes sure the entry's bytes are inside the ACL before its body is read.
    // aceWellFormed then refuses sizes below a header, so the loop advances with each entry.
    if (offset + aceSize > size || !aceWellFormed(acl + offset, aceSize)) {
      return false;
    }
    offset += aceSize;
  }
  return true;
}

std::vector<uint8_t> selfRelative(const Security &security,
                                  SECURITY_INFORMATION requested) {
  std::vector<uint8_t> bytes(kRelativeHeader, 0);
  // These bits are set below according to what the result holds. Removing them from extraControl
  // first keeps a stray present bit there from announcing a part that was not requested.
  WORD tied = kOwnerBits | kGroupBits | kDaclBits | kSaclBits |
              SE_DACL_PRESENT | SE_SACL_PRESENT | SE_SELF_RELATIVE;
  WORD control = SE_SELF_RELATIVE | (security.extraControl & ~tied);
  // An object without an owner leaves the slot at 0, which partOf reads as an absent part.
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
  // A null DACL sets the present bit but leaves the offset at 0; an absent one leaves both clear.
  // Example with all parts but the SACL: a 16-byte owner at 20, a 12-byte group at 36 and a
  // 28-byte DACL at 48 make 76 bytes.
  if ((requested & DACL_SECURITY_INFORMATION) && security.daclPresent) {
    control |= SE_DACL_PRESENT | (security.extraControl & kDaclBits);
    if (!security.daclNull && !security.dacl.empty()) {
      appendPart(&bytes, kDaclSlot, security.dacl);
    }
  }
  bytes[0] = SECURITY_DESCRIPTOR_REVISION;
  // Written last because each part added above may have contributed control bits.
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
  // The absolute form would hold pointers, which mean nothing in a block of stored bytes.
  if (!(control & SE_SELF_RELATIVE)) return false;
  Security parsed;
  const BYTE *parts[4];
  // All four offsets must be valid, even that of an ACL whose present bit is clear and whose
  // content is then ignored.
  for (int slot = 0; slot < 4; slot++) {
    if (!partOf(descriptor, size, true, slot, &parts[slot])) return false;
  }
  for (int slot = kOwnerSlot; slot <= kGroupSlot; slot++) {
    const BYTE *sid = parts[slot];
    if (sid == nullptr) continue;
    // The room for a part runs from its start to the end of the descriptor, so parts may overlap
    // or appear in any order.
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
  // Present with offset 0 is a null DACL, the same encoding that selfRelative writes.
  parsed.daclNull = parsed.daclPresent && dacl == nullptr;
  if (parsed.daclPresent && dacl != nullptr) {
    if (!aclWellFormed(dacl, size - (dacl - descriptor))) return false;
    parsed.dacl = copyAcl(dacl);
  }
  // Flags of the single parts are kept here even when the part is missing; selfRelative filters
  // them again when it builds a descriptor.
  parsed.extraControl =
      control & ~(SE_SELF_RELATIVE | SE_DACL_PRESENT | SE_SACL_PRESENT);
  *security = parsed;
  return true;
}

void resetSecurityState() { writes().clear(); }

}  // namespace detail

using detail::Guard;
using detail::Node;
using detail::processLock;

bool setSecurity(const std::string &path, const Security &security) {
  Guard guard(processLock());
  Node *node = detail::resolveObject(path);
  if (node == nullptr) return false;
  node->security = security;
  // Without this, descriptorOf would go on returning the raw bytes and ignore the security just
  // set. Clearing the padding also undoes an earlier staged growth, while a growth still armed
  // stays armed.
  node->raw = false;
  node->rawDescriptor.clear();
  node->padding = 0;
  return true;
}

bool getSecurity(const std::string &path, Security *security) {
  Guard guard(processLock());
  Node *node = detail::resolveObject(path);
  if (node == nullptr || security == nullptr) return false;
  // Fails on raw bytes that do not parse and then leaves *security unchanged, as parseSelfRelative
  // assigns it only at the end.
  if (node->raw)
    return detail::parseSelfRelative(node->rawDescriptor, security);
  *security = node->security;
  return true;
}

// Takes no lock, because it works only on its arguments and touches no shared state.
std::vector<uint8_t> selfRelativeDescriptor(const Security &security,
                                            SECURITY_INFORMATION parts) {
  return detail::selfRelative(security, parts);
}

bool parseDescriptor(const std::vector<uint8_t> &bytes, Security *security) {
  return security != nullptr && detail::parseSelfRelative(bytes, security);
}

bool setRawDescriptor(const std::string &path,
                      const std::vector<uint8_t> &bytes) {
  Guard guard(processLock());
  Node *node = detail::resolveObject(path);
  if (node == nullptr) return false;
  // The parsed parts remain in the node but are not consulted while raw is set. The bytes are not
  // checked here, so that tests can store malformed ones.
  node->raw = true;
  node->rawDescriptor = bytes;
  node->padding = 0;
  return true;
}

bool growDescriptorAfterSizeQuery(const std::string &path, size_t extraBytes) {
  Guard guard(processLock());
  Node *node = detail::resolveObject(path);
  if (node == nullptr) return false;
  // Only arms the growth; readSecurity performs it once, after the next call whose buffer is too
  // small. Arming again before that replaces the byte count.
  node->growArmed = true;
  node->growBytes = extraBytes;
  return true;
}

std::vector<Write> writeLog() {
  Guard guard(processLock());
  return detail::writes();
}

}  // namespace emulated

using emulated::Op;
using emulated::detail::callFails;
using emulated::detail::Guard;
using emulated::detail::Node;
using emulated::detail::processLock;
using emulated::detail::read16;
using emulated::detail::read32;
using emulated::detail::readableBytes;
using emulated::detail::write16;
using emulated::detail::write32;

// A failed call: sets the thread's last error and returns FALSE.
static BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3,
                              DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID *sid) {
  Guard guard(processLock());
  DWORD error = 0;
  // The countdown comes before the argument checks, here and in the operations below, so that a
  // call with bad arguments is counted too and an armed fault takes precedence over them.
  if (callFails(Op::AllocateAndInitializeSid, &error)) return failWith(error);
  if (authority == nullptr || sid == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // The signature has room for eight sub-authorities, fewer than the 15 a SID may hold.
  if (count == 0 || count > 8) return failWith(ERROR_INVALID_SID);
  // The block is registered with its size, 16 bytes for two sub-authorities. This lets
  // readableBytes bound later reads of the SID and FreeSid recognize it.
  BYTE *block = static_cast<BYTE *>(
      emulated::detail::allocateSidBlock(8 + 4 * size_t(count)));
  if (block == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  block[0] = SID_REVISION;
  block[1] = count;
  // The authority is a plain array of six bytes and is copied in its given order, unlike the
  // sub-authorities, which are 32-bit integers.
  std::memcpy(block + 2, authority->Value, 6);
  for (BYTE i = 0; i < count; i++) write32(block + 8 + 4 * i, subs[i]);
  *sid = block;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  Guard guard(processLock());
  DWORD error = 0;
  // A failing call keeps the SID; reset() releases it.
  if (callFails(Op::FreeSid, &error)) {
    SetLastError(error);
    return sid;
  }
  if (sid == nullptr) return nullptr;
  // Stops the process instead of returning an error, since freeing a foreign or already freed
  // block would corrupt the real heap.
  if (!emulated::detail::releaseSidBlock(sid)) {
    emulated::detail::fatal(
        "FreeSid of a block that AllocateAndInitializeSid did not hand out",
        sid);
  }
  return nullptr;
}

DWORD GetLengthSid(PSID sid) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetLengthSid, &error)) {
    SetLastError(error);
    return 0;
  }
  // Only the two bytes up to the count are required. The SID is not validated, so the length may
  // be computed from a SID that IsValidSid rejects.
  if (sid == nullptr || readableBytes(sid) < 2) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  return static_cast<DWORD>(
      emulated::detail::sidLength(static_cast<const BYTE *>(sid)));
}

BOOL IsValidSid(PSID sid) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::IsValidSid, &error)) return failWith(error);
  const BYTE *bytes = static_cast<const BYTE *>(sid);
  // A malformed SID yields FALSE without touching the last error; only an injected failure sets
  // it.
  return emulated::detail::sidFits(bytes, readableBytes(sid)) ? TRUE : FALSE;
}

BOOL EqualSid(PSID sid1, PSID sid2) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::EqualSid, &error)) return failWith(error);
  const BYTE *left = static_cast<const BYTE *>(sid1);
  const BYTE *right = static_cast<const BYTE *>(sid2);
  if (!emulated::detail::sidFits(left, readableBytes(sid1)) ||
      !emulated::detail::sidFits(right, readableBytes(sid2))) {
    return failWith(ERROR_INVALID_SID);
  }
  size_t length = emulated::detail::sidLength(left);
  // Comparing lengths first keeps memcmp within both SIDs. Unequal SIDs return FALSE and leave the
  // last error alone, so a caller that must tell them from a failure has to clear it beforehand.
  return length == emulated::detail::sidLength(right) &&
                 std::memcmp(left, right, length) == 0
             ? TRUE
             : FALSE;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::InitializeAcl, &error)) return failWith(error);
  if (acl == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL)) return failWith(ERROR_INSUFFICIENT_BUFFER);
  // AclSize is a 16-bit field, so a larger length could not be stored.
  if (length > 0xFFFF || revision < MIN_ACL_REVISION ||
      revision > MAX_ACL_REVISION) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // Only the header is written here, but the whole claimed length is checked, because AddAce later
  // relies on AclSize as the space it may fill.
  emulated::detail::requireRoom(acl, length, "InitializeAcl");
  BYTE *bytes = reinterpret_cast<BYTE *>(acl);
  std::memset(bytes, 0, sizeof(ACL));
  bytes[0] = static_cast<BYTE>(revision);
  // Records the full capacity, not the bytes in use. The use is derived from the entries whenever
  // it is needed.
  write16(bytes + 2, static_cast<WORD>(length));
  return TRUE;
}

BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, PVOID aceList,
            DWORD aceListLength) {
  using namespace emulated::detail;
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
  // The whole list is checked before the ACL is touched, so a call that fails leaves the ACL
  // unchanged.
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
  // The list must fit in the free space behind the last entry. An ACL of 100 bytes with one
  // 20-byte entry ends at 28, so a list of 72 bytes fits and one of 76 does not.
  if (end + aceListLength > read16(bytes + 2)) {
    return failWith(ERROR_ALLOTTED_SPACE_EXCEEDED);
  }
  if (count + added > 0xFFFF) return failWith(ERROR_INVALID_PARAMETER);
  // An index at or past the count, such as 0xFFFFFFFF, appends. For a smaller one entryOffset
  // cannot return 0, since the walk over all entries succeeded above.
  size_t at = startIndex >= count ? end : entryOffset(bytes, startIndex);
  // The list may point into this same ACL, where the move below would shift or overwrite it, so it
  // is copied first.
  std::vector<uint8_t> entries(list, list + aceListLength);
  // Opens a gap for the list. Inserting 20 bytes at 28 into entries that end at 48 moves bytes 28
  // to 47 up to 48 to 67.
  std::memmove(bytes + at + aceListLength, bytes + at, end - at);
  if (!entries.empty()) std::memcpy(bytes + at, entries.data(), entries.size());
  write16(bytes + 4, static_cast<WORD>(count + added));
  // The revision is only ever raised, so entries that needed the higher one stay valid under the
  // header.
  if (revision > bytes[0]) bytes[0] = static_cast<BYTE>(revision);
  return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, PVOID *ace) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetAce, &error)) return failWith(error);
  BYTE *bytes = reinterpret_cast<BYTE *>(acl);
  if (bytes == nullptr || ace == nullptr ||
      !aclHeaderFits(bytes, readableBytes(bytes)) ||
      index >= read16(bytes + 4)) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  size_t offset = entryOffset(bytes, index);
  size_t size = read16(bytes + 2);
  // entryOffset vouches for the entries before this one only, so the header of the requested
  // entry, and below it its size, are checked here. The pointer returned leads into the caller's
  // ACL and is no copy.
  if (offset == 0 || offset + sizeof(ACE_HEADER) > size) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  size_t aceSize = read16(bytes + offset + 2);
  if (aceSize < sizeof(ACE_HEADER) || offset + aceSize > size) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  *ace = bytes + offset;
  return TRUE;
}

BOOL GetAclInformation(PACL acl, PVOID information, DWORD length,
                       ACL_INFORMATION_CLASS informationClass) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetAclInformation, &error)) return failWith(error);
  const BYTE *bytes = reinterpret_cast<const BYTE *>(acl);
  if (bytes == nullptr || information == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  if (informationClass == AclRevisionInformation) {
    if (length < sizeof(DWORD)) return failWith(ERROR_INSUFFICIENT_BUFFER);
    // The revision query needs just a readable header. It does not check the revision or AclSize,
    // so it also answers for an ACL that the size query rejects.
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
  size_t inUse = entryOffset(bytes, count);
  // The entries counted in the header do not fit in AclSize, so no meaningful usage can be
  // reported.
  if (inUse == 0) return failWith(ERROR_INVALID_PARAMETER);
  requireRoom(information, sizeof(ACL_SIZE_INFORMATION), "GetAclInformation");
  ACL_SIZE_INFORMATION result;
  result.AceCount = static_cast<DWORD>(count);
  result.AclBytesInUse = static_cast<DWORD>(inUse);
  // Cannot wrap, since entryOffset never returns an end beyond AclSize. An ACL of 100 bytes with
  // one 20-byte entry reports 28 in use and 72 free.
  result.AclBytesFree = static_cast<DWORD>(read16(bytes + 2) - inUse);
  std::memcpy(information, &result, sizeof(result));
  return TRUE;
}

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
  emulated::detail::requireRoom(descriptor, sizeof(SECURITY_DESCRIPTOR),
                                "InitializeSecurityDescriptor");
  // Zeroing gives an absolute descriptor with no parts: SE_SELF_RELATIVE and the present bits are
  // clear and all four pointers are null.
  std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
  static_cast<BYTE *>(descriptor)[0] = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                               BOOL daclPresent, PACL dacl,
                               BOOL daclDefaulted) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::SetSecurityDescriptorDacl, &error)) {
    return failWith(error);
  }
  BYTE *bytes = static_cast<BYTE *>(descriptor);
  if (bytes == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (readableBytes(bytes) < sizeof(SECURITY_DESCRIPTOR)) {
    return failWith(ERROR_INVALID_SECURITY_DESCR);
  }
  if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
    return failWith(ERROR_UNKNOWN_REVISION);
  }
  WORD control = read16(bytes + 2);
  // A self-relative descriptor has 4-byte offsets in its slots, so there is no place to store a
  // pointer.
  if (control & SE_SELF_RELATIVE) {
    return failWith(ERROR_INVALID_SECURITY_DESCR);
  }
  if (!daclPresent) {
    // The old pointer and the defaulted flag stay behind. They have no effect on
    // GetSecurityDescriptorDacl, which tests the present bit before it reads the slot.
    write16(bytes + 2, control & ~SE_DACL_PRESENT);
    return TRUE;
  }
  control |= SE_DACL_PRESENT;
  control = daclDefaulted ? (control | SE_DACL_DEFAULTED)
                          : (control & ~SE_DACL_DEFAULTED);
  write16(bytes + 2, control);
  // Byte 32 is the DACL slot that partOf reads back (8 + 8 * 3). The ACL must therefore stay alive
  // for as long as the descriptor is used.
  std::memcpy(bytes + 32, &dacl, sizeof(dacl));  // no copy of the ACL
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                               LPBOOL daclPresent, PACL *dacl,
                               LPBOOL daclDefaulted) {
  using namespace emulated::detail;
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
  size_t room = readableBytes(bytes);
  if (room < 4) return failWith(ERROR_INVALID_SECURITY_DESCR);
  if (bytes[0] != SECURITY_DESCRIPTOR_REVISION) {
    return failWith(ERROR_UNKNOWN_REVISION);
  }
  WORD control = read16(bytes + 2);
  bool selfRelative = (control & SE_SELF_RELATIVE) != 0;
  // The absolute form is accepted only from descriptors the caller built. A block that
  // readSecurity filled is marked, and there the pointer slots would hold arbitrary test bytes.
  if (room < (selfRelative ? kRelativeHeader : kAbsoluteSize) ||
      (!selfRelative && isReturnedDescriptor(bytes))) {
    // Raw bytes in absolute form would hand out a pointer from the bytes.
    return failWith(ERROR_INVALID_SECURITY_DESCR);
  }
  // Like the platform, leave the other outputs alone when there is no DACL.
  if (!(control & SE_DACL_PRESENT)) {
    *daclPresent = FALSE;
    return TRUE;
  }
  const BYTE *part = nullptr;
  // For the self-relative form a whole ACL header must fit behind the offset. The entries are not
  // checked here; GetAclInformation and GetAce check them when they are used.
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

// The descriptor of node into the caller's buffer, as GetKernelObjectSecurity
// returns it.
static BOOL readSecurity(Node *node, SECURITY_INFORMATION requested,
                         PSECURITY_DESCRIPTOR descriptor, DWORD length,
                         LPDWORD lengthNeeded, const char *operation) {
  using namespace emulated::detail;
  std::vector<uint8_t> bytes = descriptorOf(node, requested);
  *lengthNeeded = static_cast<DWORD>(bytes.size());
  // A size query passes length 0 and ends here, with the needed size already stored. A buffer that
  // is merely too small takes the same path and also triggers an armed growth.
  if (length < bytes.size()) {
    // The race a test staged: the descriptor grows once its size is known.
    if (node->growArmed) {
      // Disarmed so that it happens once. The size just reported is the old one: after 76 bytes
      // and a growth of 8, a retry with 76 fails again and reports 84.
      node->growArmed = false;
      if (node->raw) {
        // Raw bytes grow by zeros in the stored descriptor itself, which keeps its offsets valid.
        node->rawDescriptor.resize(node->rawDescriptor.size() +
                                   node->growBytes);
      } else {
        node->padding += node->growBytes;
      }
    }
    return failWith(ERROR_INSUFFICIENT_BUFFER);
  }
  if (descriptor == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  // Checks the length the caller claims, not just the bytes about to be copied, so an overstated
  // buffer size is caught even when the descriptor is small.
  requireRoom(descriptor, length, operation);
  if (!bytes.empty()) std::memcpy(descriptor, bytes.data(), bytes.size());
  // Lets GetSecurityDescriptorDacl tell this block from a descriptor that the caller assembled.
  markReturnedDescriptor(descriptor);
  return TRUE;
}

// Applies the caller's descriptor to node and logs the write.
static BOOL writeSecurity(Node *node, SECURITY_INFORMATION information,
                          PSECURITY_DESCRIPTOR descriptor,
                          const std::u16string &path) {
  using namespace emulated::detail;
  // The platform writes the owner, group and SACL too; the emulation, like
  // the library, only the DACL.
  if (information != DACL_SECURITY_INFORMATION) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  DWORD error = 0;
  // Starting from the current security keeps the owner, group and SACL, as applyDacl replaces only
  // the DACL and its flags.
  emulated::Security security = currentSecurity(node);
  if (!applyDacl(static_cast<const BYTE *>(descriptor), &security, &error)) {
    return failWith(error);
  }
  // Reached only after the descriptor was accepted, so a failed write changes neither the object
  // nor the log.
  node->security = security;
  // From here on the object is described by its parsed parts; any raw bytes and padding are gone.
  node->raw = false;
  node->rawDescriptor.clear();
  node->padding = 0;
  // Keeps both the path the handle was opened by and the object's own path, which differ when the
  // path went through a link.
  writes().push_back({emulated::narrow(path), absolutePath(node)});
  return TRUE;
}

// The live object of a handle opened with the right the operation needs.
static Node *handleObject(HANDLE handle, DWORD right,
                          emulated::detail::OpenObject *object, DWORD *error) {
  if (!emulated::detail::openObject(handle, object)) {
    *error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // An open handle keeps the removed object's memory alive, so the node can still be inspected
  // here, but its security is no longer served.
  if (object->node->removed) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // Succeeds when any bit of right was granted, so callers should pass a single right, as both do.
  if (!(object->access & right)) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return object->node;
}

BOOL GetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION requested,
                             PSECURITY_DESCRIPTOR descriptor, DWORD length,
                             LPDWORD lengthNeeded) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetKernelObjectSecurity, &error)) return failWith(error);
  OpenObject open;
  // READ_CONTROL is the right to read a descriptor. Errors of the handle take precedence over a
  // fault armed for the object's path, which needs the node to be known.
  Node *node = handleObject(object, READ_CONTROL, &open, &error);
  if (node == nullptr) return failWith(error);
  if (lengthNeeded == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  // A fault armed for the path fails before readSecurity runs, so *lengthNeeded is not written and
  // a staged growth stays armed.
  if (objectFails(Op::GetKernelObjectSecurity, node, &error)) {
    return failWith(error);
  }
  return readSecurity(node, requested, descriptor, length, lengthNeeded,
                      "GetKernelObjectSecurity");
}

BOOL SetKernelObjectSecurity(HANDLE object, SECURITY_INFORMATION information,
                             PSECURITY_DESCRIPTOR descriptor) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::SetKernelObjectSecurity, &error)) return failWith(error);
  OpenObject open;
  // WRITE_DAC is enough because writeSecurity accepts the DACL alone.
  Node *node = handleObject(object, WRITE_DAC, &open, &error);
  if (node == nullptr) return failWith(error);
  if (descriptor == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (objectFails(Op::SetKernelObjectSecurity, node, &error)) {
    return failWith(error);
  }
  // The path recorded in the handle goes to the write log, since the call itself names no path.
  return writeSecurity(node, information, descriptor, open.path);
}
