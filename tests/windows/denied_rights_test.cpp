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
#include "crafted_dacl.h"
#include "windows_test_support.h"

namespace {

using crafted::aclText;
using crafted::Bytes;
using crafted::descriptorOf;
using crafted::descriptorOfAcl;
using crafted::hookImport;
using crafted::ObjectKey;
using crafted::objectOf;
using wintest::SetPermissionsFunction;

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
  ASSERT_TRUE(wintest::createEmptyFile(file));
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
  ASSERT_TRUE(wintest::createEmptyFile(file));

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
    ASSERT_TRUE(wintest::createEmptyFile(top + name));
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
  ASSERT_TRUE(wintest::createEmptyFile(file));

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
