// The rows of denied_rights_rows.h on the real DLL: Wine keeps no DACL, so
// the test hands each row's old DACL to setperm.dll as the descriptor it
// reads, through the DLL's own imports. Its import slots for
// GetKernelObjectSecurity and SetKernelObjectSecurity are pointed at the
// test's functions: the read returns the row's descriptor (asking for the
// length first, as the platform does), and the write keeps the DACL it is
// given and reports success without writing it. Each row runs on a file and
// on an empty directory of the scratch tree, in both modes; then random
// DACLs run on the file and are compared with the independent reference.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../support/dacl_reference.h"
#include "../support/denied_rights_rows.h"
#include "../support/random_dacl.h"
#include "windows_test_support.h"

// After windows.h, which it needs.
#include <sddl.h>

namespace {

using wintest::SetPermissionsFunction;
typedef std::vector<uint8_t> Bytes;

// A self-relative descriptor holding only the given ACL bytes.
Bytes descriptorOfAcl(const Bytes &acl) {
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

ObjectKey objectOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) return {0, 0};
  return {
      information.dwVolumeSerialNumber,
      (uint64_t(information.nFileIndexHigh) << 32) | information.nFileIndexLow};
}

// What the hooked imports hand out and keep, for one call.
Bytes craftedDescriptor;           // what a DACL read of an object returns
std::vector<Bytes> writtenAcls;    // each DACL written, in order
std::vector<ObjectKey> writtenTo;  // the object of each, in order
int reads = 0;                     // reads of a descriptor, length queries too
// Where set, an object's reads return the DACL last written to it, as a
// platform that keeps DACLs would; Wine keeps none.
bool serveLastWritten = false;
std::map<ObjectKey, Bytes> lastWritten;

BOOL WINAPI readCrafted(HANDLE handle, SECURITY_INFORMATION,
                        PSECURITY_DESCRIPTOR out, DWORD length,
                        LPDWORD needed) {
  reads++;
  Bytes served = craftedDescriptor;
  if (serveLastWritten) {
    auto found = lastWritten.find(objectOf(handle));
    if (found != lastWritten.end()) served = descriptorOfAcl(found->second);
  }
  *needed = DWORD(served.size());
  if (out == nullptr || length < served.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, served.data(), served.size());
  return TRUE;
}

BOOL WINAPI keepWritten(HANDLE handle, SECURITY_INFORMATION information,
                        PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (information != DACL_SECURITY_INFORMATION ||
      !GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) ||
      !present || acl == nullptr) {
    writtenAcls.push_back(Bytes());
  } else {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(acl);
    writtenAcls.push_back(Bytes(bytes, bytes + acl->AclSize));
  }
  writtenTo.push_back(objectOf(handle));
  lastWritten[writtenTo.back()] = writtenAcls.back();
  return TRUE;
}

// Points the module's import slot for the function name at replacement.
// False when the module imports no such function.
bool hookImport(HMODULE module, const char *name, void *replacement) {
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

Bytes sidBytes(const std::string &text) {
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

std::string sidText(const uint8_t *sid) {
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
std::vector<std::string> fieldsOf(const std::string &entry) {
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
Bytes aceBytes(const std::string &entry) {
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
Bytes descriptorOf(const std::string &dacl) {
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
std::string aclText(const Bytes &acl) {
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

class DeniedRightsOnTheDll : public ::testing::Test {
 protected:
  void SetUp() override {
    library = wintest::loadSetperm(&setPermissions);
    ASSERT_NE(library, nullptr);
    ASSERT_NE(setPermissions, nullptr);
    ASSERT_TRUE(hookImport(library, "GetKernelObjectSecurity",
                           reinterpret_cast<void *>(&readCrafted)));
    ASSERT_TRUE(hookImport(library, "SetKernelObjectSecurity",
                           reinterpret_cast<void *>(&keepWritten)));
    serveLastWritten = false;
    lastWritten.clear();
    root = wintest::scratchDirectory(L"setperm-denied-");
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
  }
  void TearDown() override {
    if (!root.empty()) wintest::removeTree(root);
    // The module stays loaded: its import slots point into this program.
  }

  HMODULE library = nullptr;
  SetPermissionsFunction setPermissions = nullptr;
  std::wstring root;
};

// ASCII text as the narrow string the library takes.
std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

TEST_F(DeniedRightsOnTheDll, EveryRowWritesItsDacl) {
  std::wstring file = root + L"\\denied.txt";
  std::wstring directory = root + L"\\denied";
  HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);
  ASSERT_TRUE(CreateDirectoryW(directory.c_str(), nullptr));

  for (const deniedrows::Row &row : deniedrows::kRows) {
    for (const std::wstring &object : {file, directory}) {
      for (int mode : {0, MODE_ADMINS_ONLY}) {
        std::string label = std::string(row.name) + ", " +
                            (object == file ? "file" : "directory") +
                            ", mode " + std::to_string(mode);
        SCOPED_TRACE(label);
        craftedDescriptor = descriptorOf(row.before);
        writtenAcls.clear();
        reads = 0;
        char **array = wintest::kArraySentinel;
        int count = wintest::kCountSentinel;
        int result =
            setPermissions(narrow(object).c_str(), mode, &array, &count);
        EXPECT_EQ(result, SETPERM_OK) << label;
        EXPECT_EQ(array, wintest::kArraySentinel) << label;
        EXPECT_EQ(count, wintest::kCountSentinel) << label;
        EXPECT_GE(reads, 1) << label << ": the crafted descriptor was read";
        ASSERT_EQ(writtenAcls.size(), 1u) << label;
        EXPECT_EQ(aclText(writtenAcls[0]),
                  mode == 0 ? row.standard : row.adminsOnly)
            << label;
      }
    }
  }
}

// Random DACLs, seeded so that every run meets the same ones, on the file
// in both modes: the DLL writes what the reference gives, and no entry it
// writes holds a right that a deny of that account named.
TEST_F(DeniedRightsOnTheDll, RandomDaclsMatchTheReference) {
  std::wstring file = root + L"\\random.txt";
  HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);

  std::mt19937 random(20261226);
  for (int trial = 0; trial < 1000; trial++) {
    std::string dacl = "D:" + deniedrows::randomDacl(&random, true);
    craftedDescriptor = descriptorOf(dacl);
    std::vector<reference::Ace> aces;
    ASSERT_TRUE(reference::parseAcl(
        Bytes(craftedDescriptor.begin() + 20, craftedDescriptor.end()), &aces))
        << dacl;
    for (int mode : {0, MODE_ADMINS_ONLY}) {
      std::string label = "DACL " + std::to_string(trial) + " " + dacl +
                          ", mode " + std::to_string(mode);
      writtenAcls.clear();
      char **array = wintest::kArraySentinel;
      int count = wintest::kCountSentinel;
      ASSERT_EQ(setPermissions(narrow(file).c_str(), mode, &array, &count),
                SETPERM_OK)
          << label;
      ASSERT_EQ(writtenAcls.size(), 1u) << label;
      std::vector<reference::Grant> want =
          reference::limitGrants(aces, reference::ruleGrants(mode));
      EXPECT_EQ(aclText(writtenAcls[0]), aclText(reference::grantAcl(want)))
          << label;
      std::vector<reference::Ace> written;
      ASSERT_TRUE(reference::parseAcl(writtenAcls[0], &written)) << label;
      for (const reference::Ace &entry : written)
        for (const reference::Ace &ace : aces)
          EXPECT_TRUE(!reference::isDenyType(ace.type) ||
                      ace.sid != entry.sid ||
                      (entry.mask & reference::deniedBy(ace.mask)) == 0)
              << label << ": a right a deny named";
    }
  }
}

// The DACL written is a fixed point: a second call over a tree, each object
// served the DACL the first call wrote to it, writes the same bytes to
// every object, for every row in both modes. A repair, an upgrade or a
// retry after SETPERM_NO_MEMORY is such a second call.
TEST_F(DeniedRightsOnTheDll, SecondCallOverATreeWritesWhatTheFirstWrote) {
  std::wstring top = root + L"\\t";
  ASSERT_TRUE(CreateDirectoryW(top.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((top + L"\\d").c_str(), nullptr));
  for (const wchar_t *name : {L"\\f.txt", L"\\d\\g.txt"}) {
    HANDLE created =
        CreateFileW((top + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    CloseHandle(created);
  }
  int differences = 0;
  for (const deniedrows::Row &row : deniedrows::kRows) {
    for (int mode : {0, MODE_ADMINS_ONLY}) {
      std::string label =
          std::string(row.name) + ", mode " + std::to_string(mode);
      SCOPED_TRACE(label);
      craftedDescriptor = descriptorOf(row.before);
      serveLastWritten = true;
      lastWritten.clear();
      std::vector<Bytes> written[2];
      std::vector<ObjectKey> objects[2];
      for (int round = 0; round < 2; round++) {
        writtenAcls.clear();
        writtenTo.clear();
        char **array = wintest::kArraySentinel;
        int count = wintest::kCountSentinel;
        ASSERT_EQ(setPermissions(narrow(top).c_str(), mode, &array, &count),
                  SETPERM_OK)
            << label << ", call " << round + 1;
        written[round] = writtenAcls;
        objects[round] = writtenTo;
      }
      ASSERT_EQ(written[0].size(), 4u) << label;
      for (const Bytes &acl : written[0])
        EXPECT_EQ(aclText(acl), mode == 0 ? row.standard : row.adminsOnly)
            << label;
      EXPECT_EQ(objects[1], objects[0]) << label;
      ASSERT_EQ(written[1].size(), written[0].size()) << label;
      for (size_t index = 0; index < written[0].size(); index++) {
        if (written[1][index] == written[0][index]) continue;
        differences++;
        ADD_FAILURE() << label << ": object " << index << " written "
                      << aclText(written[0][index]) << ", then "
                      << aclText(written[1][index]);
      }
    }
  }
  EXPECT_EQ(differences, 0);
}

// Random DACLs from the shared generator, seeded so that every run meets
// the same ones, on the file in both modes, two calls each: the second,
// served the DACL the first wrote, writes the same bytes, and neither
// write holds a right that a deny of the old DACL named.
TEST_F(DeniedRightsOnTheDll, RandomDaclsAreFixedPoints) {
  std::wstring file = root + L"\\fixed.txt";
  HANDLE created = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(created, INVALID_HANDLE_VALUE);
  CloseHandle(created);

  std::mt19937 random(20261227);
  int trials = 0;
  int differences = 0;
  int withNothing = 0;  // first writes holding a mask-0 entry
  for (int trial = 0; trial < 500; trial++) {
    std::string dacl = "D:" + deniedrows::randomDacl(&random, true);
    std::vector<reference::Ace> aces;
    craftedDescriptor = descriptorOf(dacl);
    ASSERT_TRUE(reference::parseAcl(
        Bytes(craftedDescriptor.begin() + 20, craftedDescriptor.end()), &aces))
        << dacl;
    for (int mode : {0, MODE_ADMINS_ONLY}) {
      std::string label = "DACL " + std::to_string(trial) + " " + dacl +
                          ", mode " + std::to_string(mode);
      craftedDescriptor = descriptorOf(dacl);
      serveLastWritten = true;
      lastWritten.clear();
      Bytes written[2];
      for (int round = 0; round < 2; round++) {
        writtenAcls.clear();
        char **array = wintest::kArraySentinel;
        int count = wintest::kCountSentinel;
        ASSERT_EQ(setPermissions(narrow(file).c_str(), mode, &array, &count),
                  SETPERM_OK)
            << label;
        ASSERT_EQ(writtenAcls.size(), 1u) << label;
        written[round] = writtenAcls[0];
        std::vector<reference::Ace> entries;
        ASSERT_TRUE(reference::parseAcl(written[round], &entries)) << label;
        for (const reference::Ace &entry : entries) {
          if (round == 0 && entry.mask == 0) withNothing++;
          for (const reference::Ace &ace : aces)
            EXPECT_TRUE(!reference::isDenyType(ace.type) ||
                        ace.sid != entry.sid ||
                        (entry.mask & reference::deniedBy(ace.mask)) == 0)
                << label << ", call " << round + 1 << ": a right a deny named";
        }
      }
      trials++;
      if (written[1] != written[0]) {
        differences++;
        ADD_FAILURE() << label << ": written " << aclText(written[0])
                      << ", then " << aclText(written[1]);
      }
    }
  }
  std::printf(
      "[  figures ] %d random DACLs and modes, two calls each: %d "
      "differences, %d "
      "entries of mask 0 written\n",
      trials, differences, withNothing);
  EXPECT_EQ(differences, 0);
  // The DACLs must reach accounts left with nothing, or the check is idle.
  EXPECT_GT(withNothing, 100);
}

}  // namespace
