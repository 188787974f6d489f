// A small SDDL-like notation for security descriptors in tests, so that a
// table row reads like the example it pins:
//
//   "O:BAG:SYD:(A;;0x1F01FF;;;SY)(D;OICI;0x2;;;BA)S:(AU;;0x1;;;WD)"
//
// Parts: O: owner SID, G: group SID, D: DACL, S: SACL, each optional. "D:"
// alone is an empty DACL, "D:NULL" a null DACL, no "D:" an absent one; "P",
// "AR" and "AI" before the entries set the protected, auto-inherit-required
// and auto-inherited control bits of that ACL.
//
// An entry is "(type;flags;mask;objectGuid;inheritedObjectGuid;sid)" with an
// optional seventh field of application data in hex, placed after the SID:
//   type   A D AU AL OA OD OU OL XA XD ZA XU, or "#7" for any type value
//   flags  OI CI NP IO ID SA FA concatenated, or "#0x1F" for any value
//   mask   0x hex, decimal, or rights FA GA GR GW GX FR FW FX RC SD WD WO
//          concatenated (their union)
//   guids  for the object types only; an empty field leaves its present
//          flag clear
//   sid    an alias (SY BA BU AU AN WD CO CG) or "S-1-5-21-1-2-3-1000"
//
// The parsers throw std::invalid_argument, naming the text, on malformed
// input. The formatters write the canonical form: aliases for the known
// SIDs, masks as uppercase 0x hex, flags in the order OI CI NP IO ID SA FA,
// lowercase GUIDs. They mark what they cannot read with "!" instead of
// throwing, so that a comparison shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulated_control.h"

namespace sddl {

std::vector<uint8_t> sid(const std::string &text);  // SID bytes
std::vector<uint8_t> ace(const std::string &text);  // one "(...)" entry
// The "(..)(..)" list as ACL bytes: revision 2, or 4 when it holds object
// entries; exactly as large as its entries.
std::vector<uint8_t> acl(const std::string &aces);
emulated::Security security(const std::string &text);

std::string formatSid(const std::vector<uint8_t> &sid);
std::string formatAce(const std::vector<uint8_t> &ace);
std::string formatAcl(const std::vector<uint8_t> &acl);  // entries only
// The whole descriptor, parts in the order O G D S. Control bits other than
// those of the ACL flags above are not shown.
std::string format(const emulated::Security &security);
// The "D:..." part alone; empty when the DACL is absent.
std::string formatDacl(const emulated::Security &security);

}  // namespace sddl
