// The security of the volume's objects: set and read it in parts, lay it
// out as a descriptor, plant malformed descriptors, and read back every
// write that reached the volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control_codes.h"

namespace emulated {

// The security of one object, in parts. SIDs and ACLs are kept in their
// binary layouts. An object whose DACL is absent has daclPresent false; a
// null DACL has daclPresent true and daclNull true.
struct Security {
  std::vector<uint8_t> owner;  // SID bytes; empty for none
  std::vector<uint8_t> group;  // SID bytes; empty for none
  bool saclPresent = false;
  std::vector<uint8_t> sacl;  // ACL bytes when present
  bool daclPresent = false;
  bool daclNull = false;
  std::vector<uint8_t> dacl;  // ACL bytes when present and not null
  WORD extraControl = 0;      // control bits kept beside the present bits
};

// One SetKernelObjectSecurity that reached the volume and succeeded.
struct Write {
  std::string path;    // the path the handle was opened by, made absolute
  std::string target;  // absolute path of the object written, links resolved;
                       // a device is "\\.\NAME"
};

// Security of an object, links followed.
bool setSecurity(const std::string &path, const Security &security);
bool getSecurity(const std::string &path, Security *security);

// The self-relative descriptor of the given parts of security, laid out as
// GetKernelObjectSecurity returns it, and the way back: parseDescriptor reads
// such bytes into parts, false when they are malformed.
std::vector<uint8_t> selfRelativeDescriptor(const Security &security,
                                            SECURITY_INFORMATION parts);
bool parseDescriptor(const std::vector<uint8_t> &bytes, Security *security);

// Makes GetKernelObjectSecurity return these bytes verbatim as the
// descriptor, whatever they hold. SetKernelObjectSecurity replaces them with
// a parsed one. SetKernelObjectSecurity writes the DACL only
// (DACL_SECURITY_INFORMATION; any other part, ERROR_INVALID_PARAMETER), as
// the library does; GetKernelObjectSecurity returns the parts asked for.
// The readers (GetSecurityDescriptorDacl, GetAclInformation, GetAce,
// IsValidSid, EqualSid) check offsets and sizes against the heap block the
// bytes were read into and fail instead of reading past it; a descriptor
// read into a heap block must be self-relative. Within the block,
// GetAclInformation and GetAce check no more than the platform's do: they
// refuse an entry that starts at or past the ACL's end, and hand out one
// that runs past it or is shorter than its header (AclBytesInUse is then at
// most AclSize).
bool setRawDescriptor(const std::string &path,
                      const std::vector<uint8_t> &bytes);

// The process's token as the files it creates see it (CreateFileW). A new
// file's owner is the owner its descriptor names, or the token's default
// owner when it names none (reset: Administrators, as for LocalSystem and
// an administrator whose new objects the Administrators group owns). A
// descriptor may name the default owner, or Administrators when the token
// holds that group as a possible owner (reset: true, an elevated
// administrator or LocalSystem; false: a token where the group is for
// denying only); any other owner fails the call with ERROR_INVALID_OWNER
// and creates nothing, as on the platform without the restore privilege.
void setTokenOwners(const std::vector<uint8_t> &defaultOwner,
                    bool administratorsAssignable);

// Every successful SetKernelObjectSecurity, in order.
std::vector<Write> writeLog();
// Empties the write log, as if nothing had been written yet.
void clearWriteLog();

}  // namespace emulated
