// The saved record, its restore and the dry run over crafted DACLs, under
// Wine, which keeps no DACL: the program links the library itself and
// points its own import slots for GetKernelObjectSecurity and
// SetKernelObjectSecurity at this test's functions, which keep one DACL
// (with its control bits) per object of a small tree, serve it on a read
// and replace it on a write. Reads of more than the DACL (the restore's
// check of who may write the record) go to the platform.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../support/denied_rights_rows.h"
#include "../support/random_dacl.h"
#include "crafted_dacl.h"
#include "entry/failed_paths.h"
#include "entry/set_permissions.h"
#include "walk/walk_options.h"
#include "windows_test_support.h"

namespace {

using crafted::Bytes;
using crafted::ObjectKey;

// The control bits that belong to the DACL, besides "present".
const WORD kDaclControl = SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERIT_REQ |
                          SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED;

// An object's DACL as the platform keeps it.
struct Dacl {
  bool present = true;
  bool null = false;
  WORD control = 0;  // of kDaclControl
  Bytes acl;         // AclSize bytes, when present and not null

  bool operator==(const Dacl &other) const {
    return present == other.present && null == other.null &&
           control == other.control && acl == other.acl;
  }
};

std::string describe(const Dacl &dacl) {
  if (!dacl.present) return "<absent>";
  char control[16];
  std::snprintf(control, sizeof(control), "%04X ", unsigned(dacl.control));
  if (dacl.null) return std::string(control) + "<null>";
  std::string text = control;
  for (uint8_t byte : dacl.acl) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02X", unsigned(byte));
    text += hex;
  }
  return text;
}

// A self-relative descriptor holding only the DACL.
Bytes descriptorOf(const Dacl &dacl) {
  WORD control = SE_SELF_RELATIVE;
  if (dacl.present) control |= SE_DACL_PRESENT | dacl.control;
  Bytes descriptor = {SECURITY_DESCRIPTOR_REVISION, 0, uint8_t(control),
                      uint8_t(control >> 8)};
  descriptor.resize(20, 0);  // no owner, group or SACL
  if (dacl.present && !dacl.null) {
    descriptor[16] = 20;  // the DACL right behind the header
    descriptor.insert(descriptor.end(), dacl.acl.begin(), dacl.acl.end());
  }
  return descriptor;
}

// The DACL of a descriptor, absolute or self-relative.
bool daclOf(PSECURITY_DESCRIPTOR descriptor, Dacl *dacl) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted))
    return false;
  *dacl = Dacl();
  dacl->present = present != FALSE;
  dacl->null = present && acl == nullptr;
  dacl->control = present ? WORD(control & kDaclControl) : 0;
  if (present && acl != nullptr) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(acl);
    dacl->acl.assign(bytes, bytes + acl->AclSize);
  }
  return true;
}

// An ACL of the entries in the rows' notation, with slack bytes behind
// them (AclSize counts them, no entry uses them).
Bytes aclOf(const std::vector<Bytes> &aces, size_t slack = 0) {
  Bytes acl(8, 0);
  for (const Bytes &ace : aces) acl.insert(acl.end(), ace.begin(), ace.end());
  acl.resize(acl.size() + slack, 0);
  acl[0] = ACL_REVISION_DS;
  acl[2] = uint8_t(acl.size());
  acl[3] = uint8_t(acl.size() >> 8);
  acl[4] = uint8_t(aces.size());
  return acl;
}

Bytes aclOf(const std::string &dacl) {
  Bytes descriptor = crafted::descriptorOf(dacl);
  return Bytes(descriptor.begin() + 20, descriptor.end());
}

// A callback entry with application data behind its SID.
Bytes callbackWithData(const std::string &entry) {
  Bytes ace = crafted::aceBytes(entry);
  for (uint8_t byte : {0x61, 0x72, 0x74, 0x78, 0x00, 0x01, 0x02, 0x03})
    ace.push_back(byte);
  ace[2] = uint8_t(ace.size());
  ace[3] = uint8_t(ace.size() >> 8);
  return ace;
}

Dacl dacl(WORD control, const Bytes &acl) {
  Dacl made;
  made.control = control;
  made.acl = acl;
  return made;
}

// The crafted DACLs every tree object meets in turn.
std::vector<Dacl> craftedDacls() {
  std::vector<Dacl> all;
  Dacl null;
  null.null = true;
  null.control = SE_DACL_PROTECTED;
  all.push_back(null);
  Dacl absent;
  absent.present = false;
  all.push_back(absent);
  all.push_back(dacl(SE_DACL_AUTO_INHERITED, aclOf(std::vector<Bytes>())));
  all.push_back(dacl(
      SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ,
      aclOf("D:(A;OICI;0x1F01FF;;;BA)(D;;0x10000;;;AU)"
            "(A;ID;0x1200A9;;;AU)")));
  all.push_back(dacl(SE_DACL_DEFAULTED, aclOf("D:(A;;0x1F01FF;;;SY)")));
  all.push_back(dacl(
      0, aclOf("D:(OA;;0x1F01FF;g;;SY)(OD;ID;0x2;;g;AU)(OA;;0x1200A9;g;g;BA)"
               "(A;;0x10000000;;;WD)")));
  all.push_back(
      dacl(SE_DACL_PROTECTED,
           aclOf({callbackWithData("(XA;;0x1200A9;;;AU)"),
                  crafted::aceBytes("(XD;;0x2;;;BA)"),
                  callbackWithData("(ZD;;0x1;g;;WD)"),
                  crafted::aceBytes("(AU;;0x1F01FF;;;S-1-5-21-1-2-3-1000)"),
                  crafted::aceBytes("(A;OICI;0x1F01FF;;;BA)")},
                 24)));
  for (const deniedrows::Row &row : deniedrows::kRows)
    all.push_back(dacl(SE_DACL_AUTO_INHERITED, aclOf(row.before)));
  return all;
}

// What the hooked imports keep.
std::map<ObjectKey, Dacl> kept;    // each object's DACL
std::vector<ObjectKey> writtenTo;  // the object of each write, in order
std::vector<std::string> hookFaults;

decltype(&GetKernelObjectSecurity) platformRead = nullptr;

BOOL WINAPI readKept(HANDLE handle, SECURITY_INFORMATION information,
                     PSECURITY_DESCRIPTOR out, DWORD length, LPDWORD needed) {
  if (information != DACL_SECURITY_INFORMATION)
    return platformRead(handle, information, out, length, needed);
  auto found = kept.find(crafted::objectOf(handle));
  if (found == kept.end()) {
    hookFaults.push_back("a DACL read of an object outside the tree");
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Bytes served = descriptorOf(found->second);
  *needed = DWORD(served.size());
  if (out == nullptr || length < served.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(out, served.data(), served.size());
  return TRUE;
}

BOOL WINAPI writeKept(HANDLE handle, SECURITY_INFORMATION information,
                      PSECURITY_DESCRIPTOR descriptor) {
  ObjectKey key = crafted::objectOf(handle);
  Dacl written;
  if (information != DACL_SECURITY_INFORMATION) {
    hookFaults.push_back("a write of more than the DACL");
  } else if (kept.find(key) == kept.end()) {
    hookFaults.push_back("a DACL write to an object outside the tree");
  } else if (!daclOf(descriptor, &written)) {
    hookFaults.push_back("a write of an unreadable descriptor");
  } else {
    kept[key] = written;
  }
  writtenTo.push_back(key);
  return TRUE;
}

struct Reported {
  std::wstring path;
  Dacl before;    // the DACL part of the descriptor as read
  Bytes entries;  // the entries it would write, in order
  DWORD entryCount = 0;
};

void keepReport(void *context, const ObjectReport *report) {
  auto *reports = static_cast<std::vector<Reported> *>(context);
  if (report->event != OBJECT_WOULD_WRITE) {
    hookFaults.push_back("a dry run reported another event");
    return;
  }
  Reported one;
  one.path = report->path;
  if (report->descriptor == nullptr || !daclOf(report->descriptor, &one.before))
    hookFaults.push_back("a dry run report without a readable descriptor");
  for (DWORD index = 0; index < report->aceCount; index++) {
    const uint8_t *ace = reinterpret_cast<const uint8_t *>(report->aces[index]);
    one.entries.insert(one.entries.end(), ace,
                       ace + report->aces[index]->Header.AceSize);
  }
  one.entryCount = report->aceCount;
  reports->push_back(one);
}

std::vector<std::wstring> failedPaths(FailedPath *failed) {
  std::vector<std::wstring> paths;
  for (FailedPath *node = failed; node != nullptr; node = node->next)
    paths.push_back(node->widePath);
  freeFailedPaths(failed);
  return paths;
}

ObjectKey keyOfPath(const std::wstring &path) {
  HANDLE handle = CreateFileW(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return {0, 0};
  ObjectKey key = crafted::objectOf(handle);
  CloseHandle(handle);
  return key;
}

class RecordOverCraftedDacls : public ::testing::Test {
 protected:
  void SetUp() override {
    HMODULE self = GetModuleHandleW(nullptr);
    platformRead = reinterpret_cast<decltype(&GetKernelObjectSecurity)>(
        reinterpret_cast<void *>(GetProcAddress(
            GetModuleHandleW(L"advapi32.dll"), "GetKernelObjectSecurity")));
    ASSERT_NE(platformRead, nullptr);
    ASSERT_TRUE(crafted::hookImport(self, "GetKernelObjectSecurity",
                                    reinterpret_cast<void *>(&readKept)));
    ASSERT_TRUE(crafted::hookImport(self, "SetKernelObjectSecurity",
                                    reinterpret_cast<void *>(&writeKept)));
    root = wintest::scratchDirectory(L"setperm-record-hook-");
    ASSERT_FALSE(root.empty());
    ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
    top = root + L"\\t";
    ASSERT_TRUE(CreateDirectoryW(top.c_str(), nullptr));
    for (const wchar_t *name : {L"\\d", L"\\e", L"\\d\\deeper"})
      ASSERT_TRUE(CreateDirectoryW((top + name).c_str(), nullptr));
    for (const wchar_t *name : {L"\\f.txt", L"\\d\\g.txt", L"\\d\\deeper\\h"}) {
      ASSERT_TRUE(wintest::createEmptyFile(top + name));
    }
    for (const wchar_t *name : {L"", L"\\d", L"\\e", L"\\d\\deeper", L"\\f.txt",
                                L"\\d\\g.txt", L"\\d\\deeper\\h"}) {
      objects.push_back(keyOfPath(top + name));
      ASSERT_NE(objects.back(), ObjectKey(0, 0));
    }
    kept.clear();
    writtenTo.clear();
    hookFaults.clear();
  }
  void TearDown() override {
    EXPECT_TRUE(hookFaults.empty()) << hookFaults.front();
    kept.clear();
    if (!root.empty()) wintest::removeTree(root);
  }

  // Gives the tree's objects the DACLs from, starting at index first.
  void craft(const std::vector<Dacl> &from, size_t first) {
    kept.clear();
    for (size_t index = 0; index < objects.size(); index++)
      kept[objects[index]] = from[(first + index) % from.size()];
  }

  // The DACLs of one round: the fixed ones, each in turn on the top,
  // then one drawn for each object, with random control bits.
  void craftRound(const std::vector<Dacl> &fixed, int round,
                  std::mt19937 *random) {
    if (round < int(fixed.size())) {
      craft(fixed, size_t(round));
      return;
    }
    std::vector<Dacl> drawn;
    for (size_t index = 0; index < objects.size(); index++) {
      WORD control = WORD((*random)() & kDaclControl);
      drawn.push_back(
          dacl(control, aclOf("D:" + deniedrows::randomDacl(random, true))));
    }
    craft(drawn, 0);
  }

  std::wstring root;
  std::wstring top;
  std::vector<ObjectKey> objects;  // the top first
};

// Every crafted DACL on a file and on a directory, in both modes, then
// random ones with random control bits: the lockdown with a record writes
// every object once, and the restore from that record writes every object
// once more and gives back its old DACL and control bits byte for byte.
TEST_F(RecordOverCraftedDacls, RestoreGivesBackEveryOldDacl) {
  std::vector<Dacl> fixed = craftedDacls();
  std::mt19937 random(20261226);
  const int kRandomRounds = 30;
  int rounds = int(fixed.size()) + kRandomRounds;
  for (int round = 0; round < rounds; round++) {
    int mode = round % 2 == 0 ? 0 : MODE_ADMINS_ONLY;
    std::string label =
        "round " + std::to_string(round) + ", mode " + std::to_string(mode);
    SCOPED_TRACE(label);
    craftRound(fixed, round, &random);
    std::map<ObjectKey, Dacl> before = kept;

    std::wstring record = root + L"\\record-" + std::to_wstring(round);
    RequestOptions request = {false, record.c_str(), nullptr};
    FailedPath *failed = nullptr;
    writtenTo.clear();
    ASSERT_EQ(setPermissionsWithOptions(top.c_str(), mode, nullptr, &request,
                                        &failed),
              SETPERM_OK);
    EXPECT_TRUE(failedPaths(failed).empty());
    EXPECT_EQ(std::set<ObjectKey>(writtenTo.begin(), writtenTo.end()),
              std::set<ObjectKey>(objects.begin(), objects.end()));
    EXPECT_EQ(writtenTo.size(), objects.size());

    writtenTo.clear();
    RecordRefusal refusal = RECORD_UNREADABLE;
    ASSERT_EQ(restoreFromRecord(record.c_str(), false, nullptr, nullptr,
                                &failed, &refusal),
              SETPERM_OK)
        << recordRefusalText(refusal);
    EXPECT_EQ(refusal, RECORD_ACCEPTED);
    EXPECT_TRUE(failedPaths(failed).empty());
    EXPECT_EQ(writtenTo.size(), objects.size());
    for (size_t index = 0; index < objects.size(); index++)
      EXPECT_EQ(describe(kept[objects[index]]),
                describe(before[objects[index]]))
          << "object " << index;
    if (HasFailure()) return;
  }
}

// The same DACLs: the dry run writes nothing and reports every object with
// the DACL it read; the lockdown then writes exactly the objects it named,
// each with the very entries it named.
TEST_F(RecordOverCraftedDacls, DryRunNamesWhatTheLockdownWrites) {
  std::vector<Dacl> fixed = craftedDacls();
  std::mt19937 random(20261227);
  const int kRandomRounds = 30;
  int rounds = int(fixed.size()) + kRandomRounds;
  for (int round = 0; round < rounds; round++) {
    int mode = round % 2 == 0 ? MODE_ADMINS_ONLY : 0;
    std::string label =
        "round " + std::to_string(round) + ", mode " + std::to_string(mode);
    SCOPED_TRACE(label);
    craftRound(fixed, round, &random);
    std::map<ObjectKey, Dacl> before = kept;

    std::vector<Reported> reports;
    WalkReporter reporter = {keepReport, &reports};
    RequestOptions request = {true, nullptr, &reporter};
    FailedPath *failed = nullptr;
    writtenTo.clear();
    ASSERT_EQ(setPermissionsWithOptions(top.c_str(), mode, nullptr, &request,
                                        &failed),
              SETPERM_OK);
    EXPECT_TRUE(failedPaths(failed).empty());
    EXPECT_TRUE(writtenTo.empty()) << "the dry run wrote a DACL";
    EXPECT_TRUE(kept == before);

    std::map<ObjectKey, const Reported *> named;
    for (const Reported &report : reports) {
      ObjectKey key = keyOfPath(report.path);
      EXPECT_TRUE(named.emplace(key, &report).second)
          << "an object reported twice";
      EXPECT_EQ(describe(report.before), describe(before[key]))
          << "the DACL read, as reported";
    }

    writtenTo.clear();
    ASSERT_EQ(
        setPermissionsWithOptions(top.c_str(), mode, nullptr, nullptr, &failed),
        SETPERM_OK);
    EXPECT_TRUE(failedPaths(failed).empty());
    EXPECT_EQ(writtenTo.size(), objects.size());
    EXPECT_EQ(named.size(), objects.size());
    for (size_t index = 0; index < objects.size(); index++) {
      SCOPED_TRACE("object " + std::to_string(index));
      auto found = named.find(objects[index]);
      ASSERT_NE(found, named.end()) << "written, not named by the dry run";
      const Dacl &written = kept[objects[index]];
      ASSERT_TRUE(written.present && !written.null);
      ASSERT_GE(written.acl.size(), 8u);
      EXPECT_EQ(written.acl[4] | (written.acl[5] << 8),
                int(found->second->entryCount));
      EXPECT_EQ(Bytes(written.acl.begin() + 8, written.acl.end()),
                found->second->entries)
          << "written " << crafted::aclText(written.acl);
    }
    if (HasFailure()) return;
  }
}

}  // namespace
