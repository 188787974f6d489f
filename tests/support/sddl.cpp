// The SDDL-like notation of sddl.h: a parser into binary SIDs, ACEs, ACLs
// and emulated::Security, and the canonical formatter back.

#include "sddl.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "hex.h"

namespace sddl {

namespace {

// Read both ways: sidAt() turns name into sid, and sidText() compares the literal it has built
// with sid. A new row must therefore spell sid just as sidText() writes it, in decimal without
// leading zeros, or the formatter will not find the alias.
struct Alias {
  const char *name;  // two letters
  const char *sid;   // literal form
};

const Alias kAliases[] = {
    {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"},
    {"AU", "S-1-5-11"}, {"AN", "S-1-5-7"},      {"WD", "S-1-1-0"},
    {"CO", "S-1-3-0"},  {"CG", "S-1-3-1"},
};

// A row of the tables below. Flags and rights are bit values that codes() ORs together, while a
// type is a single number that ace() picks by its whole name.
struct Code {
  const char *name;  // as written
  uint32_t value;    // what it stands for
};

// ace() compares the whole field with these names, so "A" is not taken for the start of "AU" and
// the order of the rows does not matter.
const Code kTypes[] = {
    {"A", 0x00},
    {"D", 0x01},
    {"AU", 0x02},
    {"AL", 0x03},
    {"OA", 0x05},
    {"OD", 0x06},
    {"OU", 0x07},
    {"OL", 0x08},
    {"XA", 0x09},
    {"XD", 0x0A},
    {"ZA", 0x0B},
    {"XU", 0x0D},
    // The denied-callback-object type has no code of its own in the
    // platform's notation; the tests write it ZD, beside ZA.
    {"ZD", 0x0C},
};

// In the order the formatter writes them.
const Code kFlags[] = {
    {"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08},
    {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80},
};

// Used for parsing alone. formatAce() writes every mask as a number, so "FA" comes back as
// "0x1F01FF".
const Code kRights[] = {
    {"FA", 0x001F01FF}, {"GA", 0x10000000}, {"GR", 0x80000000},
    {"GW", 0x40000000}, {"GX", 0x20000000}, {"FR", 0x00120089},
    {"FW", 0x00120116}, {"FX", 0x001200A0}, {"RC", 0x00020000},
    {"SD", 0x00010000}, {"WD", 0x00040000}, {"WO", 0x00080000},
};

// Being noreturn, it may end a function that returns a value, as it does in sidAt().
[[noreturn]] void fail(const std::string &what, const std::string &text) {
  throw std::invalid_argument("sddl: " + what + " in \"" + text + "\"");
}

// Entry types laid out with object flags and GUIDs before the SID.
bool isObjectType(uint32_t type) {
  // 0x0F and 0x10 have no letters in kTypes and are reached through the "#" form of the type
  // field. aclOf() also asks this to choose the ACL revision.
  return (type >= 0x05 && type <= 0x08) || type == 0x0B || type == 0x0C ||
         type == 0x0F || type == 0x10;
}

// Little-endian, whatever the host's byte order: 0x1234 is appended as 34 12. Bits above the low
// 16 are dropped, so callers check the range first.
void put16(std::vector<uint8_t> *out, uint32_t value) {
  out->push_back(uint8_t(value));
  out->push_back(uint8_t(value >> 8));
}

void put32(std::vector<uint8_t> *out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

uint32_t get16(const uint8_t *p) { return p[0] | (uint32_t(p[1]) << 8); }

// Reads byte by byte, so p needs no alignment. The caller makes sure that four bytes are there.
uint32_t get32(const uint8_t *p) { return get16(p) | (get16(p + 2) << 16); }

// A whole number in decimal or 0x hex; false when text is not one.
bool number(const std::string &text, uint64_t *value) {
  if (text.empty()) return false;
  // A bare "0x" is too short to count as hex; it is read as decimal and fails at the x.
  bool hex =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  size_t start = hex ? 2 : 0;
  uint64_t result = 0;
  for (size_t i = start; i < text.size(); i++) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
    if (digit < 0) return false;
    uint64_t next = result * (hex ? 16 : 10) + digit;
    // The cap is 48 bits, the width of a SID's authority. Callers with narrower fields apply their
    // own limit afterwards.
    if (next < result || next > 0xFFFFFFFFFFFFull) return false;
    result = next;
  }
  *value = result;
  return true;
}

// Builds the binary form of a literal: "S-1-5-18" has the fields 1, 5 and 18 and becomes 01 01, 00
// 00 00 00 00 05, 12 00 00 00.
std::vector<uint8_t> literalSid(const std::string &text) {
  if (text.compare(0, 2, "S-") != 0) fail("not a SID", text);
  std::vector<uint64_t> fields;
  size_t start = 2;
  while (true) {
    size_t end = text.find('-', start);
    // For the last field end is npos, and the huge length that results makes substr() take the
    // rest of the text.
    std::string field = text.substr(start, end - start);
    uint64_t value = 0;
    if (!number(field, &value)) fail("bad SID field", text);
    fields.push_back(value);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Revision, authority, then 1 to 15 sub-authorities of 32 bits.
  if (fields.size() < 3 || fields.size() > 17 || fields[0] != 1) {
    fail("bad SID", text);
  }
  // The revision and the authority are not sub-authorities, hence the 2 taken off the count.
  std::vector<uint8_t> out = {1, uint8_t(fields.size() - 2)};
  // The authority is stored in six bytes with the highest first, unlike the little-endian
  // sub-authorities.
  for (int shift = 40; shift >= 0; shift -= 8) {
    out.push_back(uint8_t(fields[1] >> shift));
  }
  for (size_t i = 2; i < fields.size(); i++) {
    // number() lets through up to 48 bits, and put32() would silently cut off the excess.
    if (fields[i] > 0xFFFFFFFFu) fail("sub-authority too large", text);
    put32(&out, uint32_t(fields[i]));
  }
  return out;
}

// Reads a SID token at *pos of text: an alias or a literal SID.
std::vector<uint8_t> sidAt(const std::string &text, size_t *pos) {
  // The token may be followed directly by another part, as in "O:SYG:BA", so its end is found here
  // and *pos is moved just past it.
  size_t start = *pos;
  if (text.compare(start, 2, "S-") == 0) {
    size_t end = start + 2;
    // Fields of digits (or 0x and hex digits), joined by '-'.
    while (true) {
      size_t field = end;
      if (text.compare(end, 2, "0x") == 0 || text.compare(end, 2, "0X") == 0) {
        end += 2;
        while (end < text.size() && std::isxdigit(uint8_t(text[end]))) end++;
      } else {
        while (end < text.size() && std::isdigit(uint8_t(text[end]))) end++;
      }
      if (end == field) fail("bad SID", text);
      // A dash belongs to the SID only when a digit follows; otherwise the token ends before it
      // and the caller deals with the rest.
      if (end + 1 < text.size() && text[end] == '-' &&
          std::isdigit(uint8_t(text[end + 1]))) {
        end++;
        continue;
      }
      break;
    }
    *pos = end;
    return literalSid(text.substr(start, end - start));
  }
  // At the end of the text this is an empty name, which matches no alias and so fails below.
  std::string name = text.substr(start, 2);
  for (const Alias &alias : kAliases) {
    if (name == alias.name) {
      *pos = start + 2;
      return literalSid(alias.sid);
    }
  }
  fail("unknown SID alias \"" + name + "\"", text);
}

// Reads codes of table concatenated in text (two letters each, or one for
// the one-letter types); false when some part is not a code.
bool codes(const std::string &text, const Code *table, size_t count,
           uint32_t *value) {
  // An empty text succeeds with the value 0, which suits absent flags; ace() rejects an empty mask
  // itself. "OICI" gives 0x01 | 0x02 = 0x03. Repeating a code changes nothing.
  uint32_t result = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    bool found = false;
    for (size_t i = 0; i < count && !found; i++) {
      size_t length = std::strlen(table[i].name);
      if (text.compare(pos, length, table[i].name) == 0) {
        result |= table[i].value;
        pos += length;
        found = true;
      }
    }
    // Without a match pos would not move and the loop would not end. *value is left untouched.
    if (!found) return false;
  }
  *value = result;
  return true;
}

// Reads the "#" form, which lets a test write a type or flags that have no letters: "#0x21" gives
// 33. The first character is skipped unchecked because the callers have already seen the "#". text
// is the whole entry, for the message.
uint32_t numericField(const std::string &field, const std::string &text,
                      uint32_t limit) {
  uint64_t value = 0;
  if (field.size() < 2 || !number(field.substr(1), &value) || value > limit) {
    fail("bad number \"" + field + "\"", text);
  }
  return uint32_t(value);
}

std::vector<uint8_t> guid(const std::string &field, const std::string &text) {
  // 8-4-4-4-12 hex digits; the first three groups are little-endian.
  static const size_t groups[] = {8, 4, 4, 4, 12};
  std::vector<uint8_t> digits;
  size_t pos = 0;
  for (size_t g = 0; g < 5; g++) {
    if (g != 0) {
      if (pos >= field.size() || field[pos] != '-') fail("bad GUID", text);
      pos++;
    }
    for (size_t i = 0; i < groups[g]; i += 2, pos += 2) {
      uint64_t byte = 0;
      // number() would accept a single digit after "0x", so the length is checked too. Since each
      // pair must be complete before pos moves on, pos does not pass the end of field, where
      // substr() would throw a different exception.
      if (!number("0x" + field.substr(pos, 2), &byte) ||
          field.substr(pos, 2).size() != 2) {
        fail("bad GUID", text);
      }
      digits.push_back(uint8_t(byte));
    }
  }
  if (pos != field.size()) fail("bad GUID", text);
  // The digits were collected in written order, so the first three groups are reversed here:
  // "bf967aba" is stored as ba 7a 96 bf. The last eight bytes keep their order.
  std::vector<uint8_t> out = {digits[3], digits[2], digits[1], digits[0],
                              digits[5], digits[4], digits[7], digits[6]};
  out.insert(out.end(), digits.begin() + 8, digits.end());
  return out;
}

// An empty field is valid and gives no bytes.
std::vector<uint8_t> hexBytes(const std::string &field,
                              const std::string &text) {
  std::string bytes;
  if (!hex::parseBytes(field, &bytes)) fail("bad hex data", text);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Reads the entries "(..)(..)" at *pos up to the next part or the end.
std::vector<std::vector<uint8_t>> entriesAt(const std::string &text,
                                            size_t *pos) {
  std::vector<std::vector<uint8_t>> entries;
  while (*pos < text.size() && text[*pos] == '(') {
    // The first ")" closes the entry, as no field of the notation contains one.
    size_t end = text.find(')', *pos);
    if (end == std::string::npos) fail("unclosed entry", text);
    entries.push_back(ace(text.substr(*pos, end - *pos + 1)));
    *pos = end + 1;
  }
  return entries;
}

// Joins finished entries behind an ACL header. The size counts the 8 header bytes, so one entry of
// 20 bytes gives 28. A single object entry raises the revision of the whole ACL. No entries gives
// a bare header, which is an empty ACL and not a null one.
std::vector<uint8_t> aclOf(const std::vector<std::vector<uint8_t>> &entries) {
  uint8_t revision = ACL_REVISION;
  size_t size = sizeof(ACL);
  for (const auto &entry : entries) {
    size += entry.size();
    if (isObjectType(entry[0])) revision = ACL_REVISION_DS;
  }
  // The size field of the header has 16 bits.
  if (size > 0xFFFF) throw std::invalid_argument("sddl: ACL too large");
  std::vector<uint8_t> out = {revision, 0};
  put16(&out, uint32_t(size));
  put16(&out, uint32_t(entries.size()));
  put16(&out, 0);
  for (const auto &entry : entries) {
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

// The colon is what tells a part from an ACL flag: in "D:PS:" the P is a flag and the "S:" starts
// the next part.
bool isPartTag(const std::string &text, size_t pos) {
  return pos + 1 < text.size() && text[pos + 1] == ':' &&
         std::strchr("OGDS", text[pos]) != nullptr;
}

// Reads an ACL part after "D:" or "S:". Sets the present and null state and
// the control bits (protected, auto-inherit required, auto-inherited), given
// as the three bits for this kind of ACL.
void aclPartAt(const std::string &text, size_t *pos, bool *present, bool *null,
               std::vector<uint8_t> *bytes, WORD *control, const WORD bits[3]) {
  *present = true;
  *null = false;
  // Flags may come in any order and may repeat. The loop stops at the first entry, at the next
  // part or at the end of the text.
  while (*pos < text.size() && text[*pos] != '(' && !isPartTag(text, *pos)) {
    if (text.compare(*pos, 4, "NULL") == 0) {
      *null = true;
      *pos += 4;
    } else if (text.compare(*pos, 2, "AR") == 0) {
      *control |= bits[1];
      *pos += 2;
    } else if (text.compare(*pos, 2, "AI") == 0) {
      *control |= bits[2];
      *pos += 2;
    } else if (text[*pos] == 'P') {
      *control |= bits[0];
      *pos += 1;
    } else {
      fail("bad ACL flags", text);
    }
  }
  std::vector<std::vector<uint8_t>> entries = entriesAt(text, pos);
  if (*null && !entries.empty()) fail("entries in a null ACL", text);
  // A null ACL leaves *bytes alone. "D:" without entries stores an 8-byte empty ACL, which grants
  // nobody access, while a null DACL grants everyone full access, so the two must stay apart.
  if (!*null) *bytes = aclOf(entries);
}

// Undoes the byte order of guid(): get32() and get16() turn the first three groups back, and the
// other bytes are printed as they lie.
std::string formatGuid(const uint8_t *g) {
  char buffer[40];
  std::snprintf(buffer, sizeof(buffer),
                "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", get32(g),
                get16(g + 4), get16(g + 6), g[8], g[9], g[10], g[11], g[12],
                g[13], g[14], g[15]);
  return buffer;
}

// The SID at bytes, room bytes long at most; "!" when it is not one.
std::string sidText(const uint8_t *bytes, size_t room, size_t *length) {
  // The room is tested first, so that bytes[1] is read only when it exists; the second test then
  // covers the sub-authorities it announces. A *length of 0 tells the caller that there is no SID.
  if (room < 8 || bytes[0] != 1 || bytes[1] > 15 ||
      room < 8 + 4 * size_t(bytes[1])) {
    *length = 0;
    return "!";
  }
  *length = 8 + 4 * size_t(bytes[1]);
  uint64_t authority = 0;
  for (int i = 2; i < 8; i++) authority = (authority << 8) | bytes[i];
  std::string literal = "S-1-";
  // An authority above 32 bits is written in hex with 12 digits, which sidAt() and number() read
  // back.
  if (authority > 0xFFFFFFFFu) {
    char buffer[24];
    std::snprintf(buffer, sizeof(buffer), "0x%012llX",
                  static_cast<unsigned long long>(authority));
    literal += buffer;
  } else {
    literal += std::to_string(authority);
  }
  for (size_t i = 0; i < bytes[1]; i++) {
    literal += "-" + std::to_string(get32(bytes + 8 + 4 * i));
  }
  // The literal is compared as text, so a SID with an alias is written as its two letters even if
  // the input spelled it out.
  for (const Alias &alias : kAliases) {
    if (literal == alias.sid) return alias.name;
  }
  return literal;
}

std::string flagsText(uint32_t flags) {
  std::string out;
  uint32_t known = 0;
  for (const Code &flag : kFlags) {
    known |= flag.value;
    if (flags & flag.value) out += flag.name;
  }
  // One bit without a name turns the whole byte into a number, so that nothing is lost: 0x03 is
  // "OICI", but 0x23 is "#0x23".
  return (flags & ~known) ? "#" + hex::number(flags) : out;
}

std::string aclFlagsText(WORD control, const WORD bits[3]) {
  std::string out;
  if (control & bits[0]) out += "P";
  if (control & bits[1]) out += "AR";
  if (control & bits[2]) out += "AI";
  return out;
}

// The order within each array is the one aclPartAt() and aclFlagsText() index by. The DACL and the
// SACL use different bits, so both parts can be collected in the same extraControl.
const WORD kDaclBits[3] = {SE_DACL_PROTECTED, 0x0100, SE_DACL_AUTO_INHERITED};
const WORD kSaclBits[3] = {SE_SACL_PROTECTED, 0x0200, SE_SACL_AUTO_INHERITED};

// The flags come before NULL, as in "D:PNULL", which aclPartAt() takes apart again.
std::string aclPartText(const char *tag, bool null,
                        const std::vector<uint8_t> &bytes, WORD control,
                        const WORD bits[3]) {
  std::string out = std::string(tag) + ":" + aclFlagsText(control, bits);
  return out + (null ? "NULL" : formatAcl(bytes));
}

}  // namespace

std::vector<uint8_t> sid(const std::string &text) {
  size_t pos = 0;
  std::vector<uint8_t> out = sidAt(text, &pos);
  // sidAt() stops at the end of the token, so "SYX" gets this far and is refused here.
  if (pos != text.size()) fail("trailing text after SID", text);
  return out;
}

// Turns one entry, with or without its parentheses, into binary. The fields are type, flags, mask,
// object GUID, inherited object GUID and SID, with optional hex data as a seventh. "(A;;FA;;;SY)"
// becomes an 8-byte head and a 12-byte SID, 20 bytes in all.
std::vector<uint8_t> ace(const std::string &text) {
  std::string body = text;
  if (body.size() >= 2 && body.front() == '(' && body.back() == ')') {
    body = body.substr(1, body.size() - 2);
  }
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t end = body.find(';', start);
    // Empty fields are kept, since a field is known by its position.
    fields.push_back(body.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (fields.size() != 6 && fields.size() != 7) fail("not 6 fields", text);

  uint32_t type = 0;
  if (!fields[0].empty() && fields[0][0] == '#') {
    type = numericField(fields[0], text, 0xFF);
  } else {
    bool found = false;
    for (const Code &code : kTypes) {
      if (fields[0] == code.name) {
        type = code.value;
        found = true;
      }
    }
    if (!found) fail("unknown entry type \"" + fields[0] + "\"", text);
  }

  uint32_t flags = 0;
  if (!fields[1].empty() && fields[1][0] == '#') {
    flags = numericField(fields[1], text, 0xFF);
  } else if (!codes(fields[1], kFlags, sizeof(kFlags) / sizeof(kFlags[0]),
                    &flags)) {
    fail("bad entry flags \"" + fields[1] + "\"", text);
  }

  uint64_t mask = 0;
  uint32_t rights = 0;
  // Letters such as "FA" are not taken for hex here, because number() wants the 0x prefix. A
  // number above 32 bits falls through to codes() and fails there.
  if (number(fields[2], &mask) && mask <= 0xFFFFFFFFu) {
    rights = uint32_t(mask);
  } else if (fields[2].empty() ||
             !codes(fields[2], kRights, sizeof(kRights) / sizeof(kRights[0]),
                    &rights)) {
    fail("bad mask \"" + fields[2] + "\"", text);
  }

  // The two zero bytes hold the place of the size, which is known only after the SID, the data and
  // the padding.
  std::vector<uint8_t> out = {uint8_t(type), uint8_t(flags), 0, 0};
  put32(&out, rights);
  if (isObjectType(type)) {
    // An empty GUID field takes no room in the entry, so these bits are what tells a reader where
    // the SID starts.
    uint32_t present =
        (fields[3].empty() ? 0 : ACE_OBJECT_TYPE_PRESENT) |
        (fields[4].empty() ? 0 : ACE_INHERITED_OBJECT_TYPE_PRESENT);
    put32(&out, present);
    for (int g = 3; g <= 4; g++) {
      if (fields[g].empty()) continue;
      std::vector<uint8_t> bytes = guid(fields[g], text);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
  } else if (!fields[3].empty() || !fields[4].empty()) {
    // Other types have no place for a GUID, so one is refused rather than dropped.
    fail("GUID on an entry type without object fields", text);
  }
  std::vector<uint8_t> account = sid(fields[5]);
  out.insert(out.end(), account.begin(), account.end());
  // The data follows the SID directly, before the padding. Data that does not end on a multiple of
  // four is formatted back with its padding zeros: "010203" returns as "01020300".
  if (fields.size() == 7) {
    std::vector<uint8_t> data = hexBytes(fields[6], text);
    out.insert(out.end(), data.begin(), data.end());
  }
  while (out.size() % 4 != 0) out.push_back(0);
  if (out.size() > 0xFFFF) fail("entry too large", text);
  out[2] = uint8_t(out.size());
  out[3] = uint8_t(out.size() >> 8);
  return out;
}

std::vector<uint8_t> acl(const std::string &aces) {
  size_t pos = 0;
  std::vector<std::vector<uint8_t>> entries = entriesAt(aces, &pos);
  // entriesAt() stops without an error at anything but "(", so leftover text is caught here.
  if (pos != aces.size()) fail("text outside the entries", aces);
  return aclOf(entries);
}

// Reads the parts in any order, each at most once. A part that is not written leaves its members
// as a default Security has them.
emulated::Security security(const std::string &text) {
  emulated::Security out;
  size_t pos = 0;
  bool seen[4] = {false, false, false, false};
  while (pos < text.size()) {
    if (!isPartTag(text, pos)) fail("expected O:, G:, D: or S:", text);
    char tag = text[pos];
    // The position of the tag in "OGDS", from 0 to 3, is its slot in seen. isPartTag() has already
    // made sure that strchr() finds it.
    int index = int(std::strchr("OGDS", tag) - "OGDS");
    if (seen[index]) fail(std::string("second ") + tag + ":", text);
    seen[index] = true;
    pos += 2;
    switch (tag) {
      case 'O':
        out.owner = sidAt(text, &pos);
        break;
      case 'G':
        out.group = sidAt(text, &pos);
        break;
      case 'D':
        aclPartAt(text, &pos, &out.daclPresent, &out.daclNull, &out.dacl,
                  &out.extraControl, kDaclBits);
        break;
      default: {
        // A null SACL has no member of its own: it is present with sacl left unfilled, and
        // format() takes an empty sacl for null. An empty SACL still has its 8 header bytes.
        bool null = false;
        aclPartAt(text, &pos, &out.saclPresent, &null, &out.sacl,
                  &out.extraControl, kSaclBits);
        break;
      }
    }
  }
  return out;
}

// The SID must fill bytes exactly. Anything else, such as a valid SID with a byte after it, is
// shown as "!" and the hex of all the bytes, so a failing comparison shows what was there.
std::string formatSid(const std::vector<uint8_t> &bytes) {
  size_t length = 0;
  std::string text = sidText(bytes.data(), bytes.size(), &length);
  return length == bytes.size()
             ? text
             : "!" + hex::upper(hex::bytes(bytes.data(), bytes.size()));
}

std::string formatAce(const std::vector<uint8_t> &bytes) {
  // Fewer than four bytes cannot hold the size field; 0 then sends them to the malformed case
  // below.
  size_t size = bytes.size() >= 4 ? get16(bytes.data() + 2) : 0;
  const uint8_t *p = bytes.data();
  if (size < 8 || size > bytes.size()) {
    return "(!" + hex::upper(hex::bytes(p, bytes.size())) + ")";
  }
  uint32_t type = p[0];
  // A type without letters stays in the "#" form, in decimal, and ace() can read it back.
  std::string typeText = "#" + std::to_string(type);
  for (const Code &code : kTypes) {
    if (code.value == type) typeText = code.name;
  }
  std::string objectType;
  std::string inheritedType;
  size_t offset = 8;
  if (isObjectType(type)) {
    // An object entry needs four more bytes for the flags that say which GUIDs follow.
    if (size < 12) return "(!" + hex::upper(hex::bytes(p, size)) + ")";
    uint32_t present = get32(p + 8);
    offset = 12;
    if (present & ACE_OBJECT_TYPE_PRESENT) {
      if (size < offset + 16)
        return "(!" + hex::upper(hex::bytes(p, size)) + ")";
      objectType = formatGuid(p + offset);
      offset += 16;
    }
    if (present & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
      if (size < offset + 16)
        return "(!" + hex::upper(hex::bytes(p, size)) + ")";
      inheritedType = formatGuid(p + offset);
      offset += 16;
    }
  }
  size_t sidLength = 0;
  // The SID gets just the room left inside the entry, so a sub-authority count that is too large
  // gives the "!" form and no read past the end.
  std::string account = sidText(p + offset, size - offset, &sidLength);
  if (sidLength == 0) return "(!" + hex::upper(hex::bytes(p, size)) + ")";
  std::string out = "(" + typeText + ";" + flagsText(p[1]) + ";" +
                    hex::number(get32(p + 4)) + ";" + objectType + ";" +
                    inheritedType + ";" + account;
  size_t rest = offset + sidLength;
  // Whatever lies between the SID and the entry's size is shown, padding included.
  if (rest < size) out += ";" + hex::upper(hex::bytes(p + rest, size - rest));
  return out + ")";
}

std::string formatAcl(const std::vector<uint8_t> &bytes) {
  // The size in the header, not that of the vector, bounds the walk below, so it must cover the
  // header and fit in bytes.
  if (bytes.size() < 8 || bytes[0] < 2 || bytes[0] > 4 ||
      get16(bytes.data() + 2) < 8 || get16(bytes.data() + 2) > bytes.size()) {
    return "!" + hex::upper(hex::bytes(bytes.data(), bytes.size()));
  }
  size_t size = get16(bytes.data() + 2);
  size_t count = get16(bytes.data() + 4);
  std::string out;
  size_t offset = 8;
  for (size_t i = 0; i < count; i++) {
    // When the count promises more than the size holds, the entries read so far are kept and a "!"
    // marks the break.
    if (offset + 4 > size) return out + "!";
    size_t aceSize = get16(bytes.data() + offset + 2);
    // An entry size below 4 does not even cover its own header, and 0 would leave offset in place
    // for the rest of the count.
    if (aceSize < 4 || offset + aceSize > size) return out + "!";
    out += formatAce(std::vector<uint8_t>(bytes.begin() + offset,
                                          bytes.begin() + offset + aceSize));
    offset += aceSize;
  }
  return out;
}

// Writes the parts in the fixed order O, G, D, S, whatever order they were parsed in, so equal
// descriptors can be compared as text.
std::string format(const emulated::Security &security) {
  std::string out;
  if (!security.owner.empty()) out += "O:" + formatSid(security.owner);
  if (!security.group.empty()) out += "G:" + formatSid(security.group);
  out += formatDacl(security);
  if (security.saclPresent) {
    out += aclPartText("S", security.sacl.empty(), security.sacl,
                       security.extraControl, kSaclBits);
  }
  return out;
}

// Three states stay distinct: no DACL gives "", an empty one "D:" and a null one "D:NULL", with
// any control flags after the colon.
std::string formatDacl(const emulated::Security &security) {
  if (!security.daclPresent) return "";
  return aclPartText("D", security.daclNull, security.dacl,
                     security.extraControl, kDaclBits);
}

}  // namespace sddl
