// The entries of an ACL the tests built (sddl::acl), read by their
// published byte layouts rather than by the library's own readers, so that
// a test of those readers does not rest on them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "emulated_control.h"

namespace layout {

// The ACEs of the ACL bytes, in order, by walking their sizes; they point
// into acl, which must be well formed.
inline std::vector<ACE_HEADER *> acesOf(std::vector<uint8_t> &acl) {
  std::vector<ACE_HEADER *> aces;
  WORD count;
  std::memcpy(&count, acl.data() + 4, sizeof(count));
  size_t offset = sizeof(ACL);
  for (WORD index = 0; index < count; index++) {
    ACE_HEADER *ace = reinterpret_cast<ACE_HEADER *>(acl.data() + offset);
    aces.push_back(ace);
    offset += ace->AceSize;
  }
  return aces;
}

// The access mask behind the ACE's header.
inline DWORD maskOf(const ACE_HEADER *ace) {
  DWORD mask;
  std::memcpy(&mask, reinterpret_cast<const uint8_t *>(ace) + 4, sizeof(mask));
  return mask;
}

// Where the SID of an ACE begins: behind the object flags and the GUIDs
// they mark for types 5, 6 and 12 (object allow, object deny and
// denied-callback-object), behind the mask for every other type.
inline uint8_t *sidOf(ACE_HEADER *ace) {
  uint8_t *bytes = reinterpret_cast<uint8_t *>(ace);
  if (ace->AceType != 5 && ace->AceType != 6 && ace->AceType != 12)
    return bytes + 8;
  DWORD flags;
  std::memcpy(&flags, bytes + 8, sizeof(flags));
  return bytes + 12 + ((flags & 1) ? 16 : 0) + ((flags & 2) ? 16 : 0);
}

}  // namespace layout
