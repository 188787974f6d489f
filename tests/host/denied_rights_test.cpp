// Denied stays denied: a right that any deny entry of an object's old DACL
// named for an account never reaches that account's new grant, whatever
// order the old entries come in, while every other outcome of the summary
// and the composition stays as it was. Checked on named DACLs through a
// whole call, and on random DACLs against the rule as it stood before
// (written out here) less the rights the DACL's denies named.

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dacl_reference.h"
#include "denied_rights_rows.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "host_call.h"
#include "rules/compose_rules.h"
#include "rules/rule_set.h"
#include "rules/sid_summary.h"
#include "sddl.h"
#include "setperm.h"
#include "volume.h"

namespace {

typedef reference::Bytes Bytes;

#define GUID_A "bf967aba-0de6-11d0-a285-00aa003049e2"

class DeniedRightsTest : public EmulatedTest {};

// Every row through a whole call on a file and on a directory, in both
// modes: the DACL written is the row's.
TEST_F(DeniedRightsTest, NamedDaclsThroughACall) {
  const char kFile[] = "C:\\denied.txt";
  const char kDirectory[] = "C:\\denied";
  for (const deniedrows::Row &row : deniedrows::kRows) {
    for (const char *object : {kFile, kDirectory}) {
      for (int mode : {0, MODE_ADMINS_ONLY}) {
        std::string label = std::string(row.name) + ", " + object + ", mode " +
                            std::to_string(mode);
        SCOPED_TRACE(label);
        emulated::reset();
        bool added = object == kFile ? emulated::addFile(object)
                                     : emulated::addDirectory(object);
        ASSERT_TRUE(added) << label;
        ASSERT_TRUE(emulated::setSecurity(object, sddl::security(row.before)))
            << label;
        host::Call call = host::call(object, mode);
        EXPECT_EQ(call.result, SETPERM_OK) << label;
        EXPECT_EQ(daclOf(object), mode == 0 ? row.standard : row.adminsOnly)
            << label;
        expectNothingLeft(label);
      }
    }
  }
}

// The rule as it stood before a deny's rights were kept out for good, from
// its table of rows: an allow after a deny takes over the entry less the
// deny's mask, later allows OR in their whole mask, a deny after an entry
// of a type other than allow ORs its bits in, and only a deny mask of
// exactly GENERIC_ALL counts as everything.
std::vector<reference::Grant> ruleBefore(
    const std::vector<reference::Ace> &dacl,
    const std::vector<reference::Grant> &grants) {
  struct Entry {
    Bytes sid;
    uint8_t type;
    uint32_t mask;
  };
  std::vector<Entry> entries;
  for (const reference::Ace &ace : dacl) {
    Entry *entry = nullptr;
    for (size_t index = 0; entry == nullptr && index < entries.size(); index++)
      if (entries[index].sid == ace.sid) entry = &entries[index];
    bool allow = ace.type == 0 || ace.type == 5;
    bool deny = ace.type == 1 || ace.type == 6;
    if (entry == nullptr) {
      entries.push_back(
          {ace.sid, ace.type, deny && ace.mask == 0x10000000u ? 0 : ace.mask});
    } else if (allow && (entry->type == 1 || entry->type == 6)) {
      *entry = {ace.sid, ace.type,
                entry->mask == 0 ? 0 : ace.mask & ~entry->mask};
    } else if (allow) {
      entry->mask |= ace.mask;
    } else if (deny && (entry->type == 0 || entry->type == 5)) {
      entry->mask = ace.mask == 0x10000000u ? 0 : entry->mask & ~ace.mask;
    } else if (deny && entry->mask != 0) {
      entry->mask |= ace.mask;
    }
  }
  std::vector<reference::Grant> out;
  for (reference::Grant grant : grants) {
    for (const Entry &entry : entries) {
      if (entry.sid != grant.sid) continue;
      if (entry.mask == 0)
        grant.mask = 0;
      else if (entry.type == 1 || entry.type == 6)
        grant.mask &= ~entry.mask;
      else
        grant.mask &= entry.mask;
    }
    if (grant.mask != 0) out.push_back(grant);
  }
  return out;
}

// Every right that the DACL's deny entries (types 1 and 6) name for sid:
// all bits once one has mask 0 or holds GENERIC_ALL.
uint32_t rightsDenied(const std::vector<reference::Ace> &dacl,
                      const Bytes &sid) {
  uint32_t denied = 0;
  for (const reference::Ace &ace : dacl) {
    if ((ace.type != 1 && ace.type != 6) || ace.sid != sid) continue;
    denied |=
        (ace.mask == 0 || (ace.mask & 0x10000000u)) ? 0xFFFFFFFFu : ace.mask;
  }
  return denied;
}

// A random DACL in the tests' notation: up to 12 entries of the allow,
// deny, object, callback and other types, for the three rule accounts and
// others, with masks among them 0, GENERIC_ALL and GENERIC_ALL with more.
std::string randomDacl(std::mt19937 *random, bool withDenies) {
  static const char *const kTypes[] = {"A",  "A",  "D",  "D", "OA",
                                       "OD", "XA", "XD", "AU"};
  static const char *const kSids[] = {
      "SY", "BA", "AU", "SY", "BA", "AU", "WD", "BU", "S-1-5-21-1-2-3-1000"};
  static const uint32_t kMasks[] = {
      0,          0x10000000, 0x10000001, 0x001F01FF, 0x001200A9,
      0x00120089, 0x101F01FF, 0x00010000, 0x00000002, 0x00000001,
      0x80000000, 0x001200A8, 0x00000020, 0xFFFFFFFF};
  auto pick = [random](size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(*random);
  };
  std::string text;
  size_t count = pick(13);
  for (size_t index = 0; index < count; index++) {
    std::string type = kTypes[pick(sizeof(kTypes) / sizeof(kTypes[0]))];
    if (!withDenies && (type == "D" || type == "OD")) type = "A";
    uint32_t mask = pick(4) == 0
                        ? uint32_t((*random)())
                        : kMasks[pick(sizeof(kMasks) / sizeof(kMasks[0]))];
    std::string guids = ";;";
    if (type == "OA" || type == "OD") {
      size_t which = pick(4);
      guids = std::string(which & 1 ? GUID_A : "") + ";" +
              (which & 2 ? GUID_A : "") + ";";
    }
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%X", unsigned(mask));
    text += "(" + type + ";" + (pick(3) == 0 ? "ID" : "") + ";" + hex + ";" +
            guids + kSids[pick(sizeof(kSids) / sizeof(kSids[0]))] + ")";
  }
  return text;
}

// The library's summary and composition over a copy of the ACL, read back
// as grants.
std::vector<reference::Grant> libraryGrants(const Bytes &acl, int mode) {
  Bytes buffer = acl;
  SidSummaryEntry *summary = nullptr;
  size_t offset = 8;
  for (size_t index = 0; index < reference::read16(&buffer[4]); index++) {
    ACE_HEADER *ace = reinterpret_cast<ACE_HEADER *>(&buffer[offset]);
    offset += ace->AceSize;
    SidSummaryEntry *folded = summarizeAce(summary, ace);
    EXPECT_NE(folded, nullptr);
    if (folded == nullptr) break;
    summary = folded;
  }
  RuleSet ruleSet = buildRuleSet(mode);
  DWORD count = 0;
  AceArray array =
      composeRules(summary, ruleSet.entries, ruleSet.count, &count);
  std::vector<reference::Grant> grants;
  for (DWORD index = 0; array != nullptr && index < count; index++) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(array[index]);
    grants.push_back({Bytes(bytes + 8, bytes + array[index]->Header.AceSize),
                      array[index]->Mask});
  }
  EXPECT_NE(array, nullptr);
  freeAceArray(array, count);
  freeRuleSet(&ruleSet);
  freeSidSummary(summary);
  return grants;
}

std::string grantsText(const std::vector<reference::Grant> &grants) {
  return sddl::formatAcl(reference::grantAcl(grants));
}

// Random DACLs, seeded so that every run meets the same ones: no written
// grant holds a right that a deny of its account named; each grant is
// exactly what the rule gave before less those rights (so only outcomes
// that granted a denied right change); a DACL without a deny comes out
// exactly as before; and the independent reference agrees.
TEST_F(DeniedRightsTest, RandomDaclsKeepEveryDeniedRightOut) {
  std::mt19937 random(20261226);
  int changed = 0;
  for (int trial = 0; trial < 3000; trial++) {
    bool withDenies = trial % 4 != 0;
    std::string text = randomDacl(&random, withDenies);
    std::string label = "DACL " + std::to_string(trial) + " D:" + text;
    Bytes acl = sddl::acl(text);
    std::vector<reference::Ace> aces;
    ASSERT_TRUE(reference::parseAcl(acl, &aces)) << label;
    for (int mode : {0, MODE_ADMINS_ONLY}) {
      SCOPED_TRACE(label + ", mode " + std::to_string(mode));
      std::vector<reference::Grant> grants = reference::ruleGrants(mode);
      std::vector<reference::Grant> written = libraryGrants(acl, mode);
      std::vector<reference::Grant> before = ruleBefore(aces, grants);

      std::vector<reference::Grant> want;
      for (reference::Grant grant : before) {
        grant.mask &= ~rightsDenied(aces, grant.sid);
        if (grant.mask != 0) want.push_back(grant);
      }
      EXPECT_EQ(grantsText(written), grantsText(want)) << label;
      for (const reference::Grant &grant : written) {
        EXPECT_EQ(grant.mask & rightsDenied(aces, grant.sid), 0u)
            << label << ": a denied right granted";
      }
      if (!withDenies) {
        EXPECT_EQ(grantsText(written), grantsText(before)) << label;
      }
      EXPECT_EQ(grantsText(written),
                grantsText(reference::limitGrants(aces, grants)))
          << label;
      if (grantsText(written) != grantsText(before)) changed++;
    }
    ASSERT_EQ(emulated::liveBlocks(), 0) << label;
  }
  // The DACLs must reach the changed outcomes, not only the kept ones.
  EXPECT_GT(changed, 100) << "random DACLs that met a changed outcome";
}

}  // namespace
