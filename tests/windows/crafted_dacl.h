// What the Windows tests that hand the library crafted descriptors share:
// the import hook that points a module's import slot at the test's own
// function, and the crafted descriptors in the rows' notation
// (denied_rights_rows.h), with the ACL text of what was written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "windows_test_support.h"

// After windows.h, which it needs.
#include <sddl.h>

namespace crafted {

typedef std::vector<uint8_t> Bytes;

// A self-relative descriptor holding only the given ACL bytes.
inline Bytes descriptorOfAcl(const Bytes &acl) {
  Bytes descriptor = {SECURITY_DESCRIPTOR_REVISION, 0, uint8_t(SE_DACL_PRESENT),
                      uint8_t(SE_SELF_RELATIVE >> 8)};
  descriptor.resize(16, 0);  // no owner, group or SACL
  descriptor.push_back(20);  // the DACL right behind the header
  descriptor.resize(20, 0);
  descriptor.insert(descriptor.end(), acl.begin(), acl.end());
  return descriptor;
}

// The object an open handle refers to: its volume and file index.
typedef std::pair<DWORD, uint64_t> ObjectKey;

inline ObjectKey objectOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return {0, 0};
  return {
      information.dwVolumeSerialNumber,
      (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

// Points the module's import slot for the function name at replacement.
// False when the module imports no such function.
inline bool hookImport(HMODULE module, const char *name, void *replacement) {
  uint8_t *base = reinterpret_cast<uint8_t *>(module);
  auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
  auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  IMAGE_DATA_DIRECTORY directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return false;
  for (auto *import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(
           base + directory.VirtualAddress);
       import->Name != 0; import++) {
    if (import->OriginalFirstThunk == 0) continue;
    auto *names =
        reinterpret_cast<IMAGE_THUNK_DATA *>(base + import->OriginalFirstThunk);
    auto *slots =
        reinterpret_cast<IMAGE_THUNK_DATA *>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; names++, slots++) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto *byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME *>(
          base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char *>(byName->Name), name) != 0)
        continue;
      DWORD protection = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function),
                          PAGE_READWRITE, &protection))
        return false;
      slots->u1.Function = reinterpret_cast<uintptr_t>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function),
                     protection, &protection);
      return true;
    }
  }
  return false;
}

// The SIDs the rows name by alias.
const struct {
  const char *alias;
  const char *sid;
} kAliases[] = {{"SY", "S-1-5-18"},
                {"BA", "S-1-5-32-544"},
                {"BU", "S-1-5-32-545"},
                {"AU", "S-1-5-11"},
                {"WD", "S-1-1-0"}};

inline Bytes sidBytes(const std::string &text) {
  std::string full = text;
  for (const auto &alias : kAliases)
    if (text == alias.alias) full = alias.sid;
  PSID sid = nullptr;
  if (!ConvertStringSidToSidA(full.c_str(), &sid))
    throw std::invalid_argument("SID " + text);
  const uint8_t *bytes = static_cast<const uint8_t *>(sid);
  Bytes out(bytes, bytes + GetLengthSid(sid));
  LocalFree(sid);
  return out;
}

inline std::string sidText(const uint8_t *sid) {
  char *text = nullptr;
  if (!ConvertSidToStringSidA(const_cast<uint8_t *>(sid), &text)) return "!";
  std::string out = text;
  LocalFree(text);
  for (const auto &alias : kAliases)
    if (out == alias.sid) out = alias.alias;
  return out;
}

void put32(Bytes *out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out->push_back(uint8_t(value >> shift));
}

// The fields of "(type;flags;mask;objectGuid;inheritedObjectGuid;sid)".
inline std::vector<std::string> fieldsOf(const std::string &entry) {
  std::vector<std::string> fields(1);
  for (char c : entry.substr(1, entry.size() - 2)) {
    if (c == ';')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  if (fields.size() != 6) throw std::invalid_argument("entry " + entry);
  return fields;
}

// One entry of a row in its layout: the SID behind the mask, or for the
// object types behind the object flags and the GUIDs they mark present.
// The GUIDs' bytes do not matter here.
inline Bytes aceBytes(const std::string &entry) {
  std::vector<std::string> fields = fieldsOf(entry);
  const struct {
    const char *name;
    uint8_t type;
  } kTypes[] = {{"A", 0},  {"D", 1},  {"AU", 2},  {"OA", 5},
                {"OD", 6}, {"XA", 9}, {"XD", 10}, {"ZD", 12}};
  int type = -1;
  for (const auto &known : kTypes)
    if (fields[0] == known.name) type = known.type;
  if (type < 0) throw std::invalid_argument("type " + fields[0]);
  uint8_t flags = 0;
  if (fields[1] == "ID")
    flags = INHERITED_ACE;
  else if (fields[1] == "OICI")
    flags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  else if (!fields[1].empty())
    throw std::invalid_argument("flags " + fields[1]);
  Bytes ace = {uint8_t(type), flags, 0, 0};
  put32(&ace, uint32_t(std::stoul(fields[2], nullptr, 0)));
  if (type == 5 || type == 6 || type == 12) {
    uint32_t objectFlags =
        (fields[3].empty() ? 0 : ACE_OBJECT_TYPE_PRESENT) |
        (fields[4].empty() ? 0 : ACE_INHERITED_OBJECT_TYPE_PRESENT);
    put32(&ace, objectFlags);
    for (int guid = 0;
         guid < (fields[3].empty() ? 0 : 1) + (fields[4].empty() ? 0 : 1);
         guid++)
      for (int byte = 0; byte < 16; byte++) ace.push_back(uint8_t(0x40 + byte));
  }
  Bytes sid = sidBytes(fields[5]);
  ace.insert(ace.end(), sid.begin(), sid.end());
  ace[2] = uint8_t(ace.size());
  ace[3] = uint8_t(ace.size() >> 8);
  return ace;
}

// A self-relative descriptor holding only the DACL "D:(..)(..)".
inline Bytes descriptorOf(const std::string &dacl) {
  Bytes acl(8, 0);
  size_t count = 0;
  for (size_t at = 2; at < dacl.size(); count++) {
    size_t close = dacl.find(')', at);
    Bytes ace = aceBytes(dacl.substr(at, close + 1 - at));
    acl.insert(acl.end(), ace.begin(), ace.end());
    at = close + 1;
  }
  acl[0] = ACL_REVISION_DS;
  acl[2] = uint8_t(acl.size());
  acl[3] = uint8_t(acl.size() >> 8);
  acl[4] = uint8_t(count);
  return descriptorOfAcl(acl);
}

// An ACL the DLL wrote, in the rows' notation (access-allowed entries).
inline std::string aclText(const Bytes &acl) {
  if (acl.size() < 8) return "<no DACL>";
  std::string text = "D:";
  size_t count = acl[4] | (acl[5] << 8);
  size_t at = 8;
  for (size_t index = 0; index < count && at + 8 <= acl.size(); index++) {
    const uint8_t *ace = &acl[at];
    uint32_t mask;
    std::memcpy(&mask, ace + 4, sizeof(mask));
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%lX", static_cast<unsigned long>(mask));
    std::string flags;
    if (ace[1] & OBJECT_INHERIT_ACE) flags += "OI";
    if (ace[1] & CONTAINER_INHERIT_ACE) flags += "CI";
    if (ace[1] & ~(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) flags += "!";
    text += std::string("(") + (ace[0] == 0 ? "A" : "!") + ";" + flags + ";" +
            hex + ";;;" + sidText(ace + 8) + ")";
    at += ace[2] | (ace[3] << 8);
  }
  return text;
}

}  // namespace crafted
