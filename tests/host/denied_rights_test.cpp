// Denied stays denied: a right that any deny entry of an object's old DACL
// named for an account never reaches that account's new grant, whatever
// order the old entries come in, while every other outcome of the summary
// and the composition stays as it was. Checked on named DACLs through a
// whole call, and on random DACLs against the rule as it stood before
// (written out here) less the rights the DACL's denies named.

#include <cstdint>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dacl_reference.h"
#include "denied_rights_rows.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "host_call.h"
#include "random_dacl.h"
#include "rules/compose_rules.h"
#include "rules/rule_set.h"
#include "rules/sid_summary.h"
#include "sddl.h"
#include "setperm.h"
#include "volume.h"

namespace {

typedef reference::Bytes Bytes;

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
// exactly GENERIC_ALL counts as everything. The deny types are those the
// library reads as denies (conditional ones too), and every grant is
// written, one left with nothing with mask 0.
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
    bool deny = reference::isDenyType(ace.type);
    if (entry == nullptr) {
      entries.push_back(
          {ace.sid, ace.type, deny && ace.mask == 0x10000000u ? 0 : ace.mask});
    } else if (allow && reference::isDenyType(entry->type)) {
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
      else if (reference::isDenyType(entry.type))
        grant.mask &= ~entry.mask;
      else
        grant.mask &= entry.mask;
    }
    out.push_back(grant);
  }
  return out;
}

// Every right that the DACL's deny entries (types 1, 6, 10 and 12) name for
// sid:
// all bits once one has mask 0 or holds GENERIC_ALL.
uint32_t rightsDenied(const std::vector<reference::Ace> &dacl,
                      const Bytes &sid) {
  uint32_t denied = 0;
  for (const reference::Ace &ace : dacl) {
    if (!reference::isDenyType(ace.type) || ace.sid != sid) continue;
    denied |=
        (ace.mask == 0 || (ace.mask & 0x10000000u)) ? 0xFFFFFFFFu : ace.mask;
  }
  return denied;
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
  RuleSet ruleSet;
  buildRuleSet(mode, &ruleSet);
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
    std::string text = deniedrows::randomDacl(&random, withDenies);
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
        want.push_back(grant);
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

// The DACL a call writes is a fixed point, byte for byte: random DACLs from
// the shared generator, on a file of the emulated volume, two calls each in
// both modes. The second call reads what the first wrote and writes it
// again, and neither write holds a right that a deny of the old DACL named.
TEST_F(DeniedRightsTest, RandomDaclsAreFixedPointsOfTwoCalls) {
  const char kFile[] = "C:\\fixed.txt";
  std::mt19937 random(20261227);
  int pairs = 0;
  int differences = 0;
  int withNothing = 0;  // first writes holding an entry of mask 0
  for (int trial = 0; trial < 1500; trial++) {
    std::string text = deniedrows::randomDacl(&random, true);
    std::vector<reference::Ace> aces;
    ASSERT_TRUE(reference::parseAcl(sddl::acl(text), &aces)) << text;
    for (int mode : {0, MODE_ADMINS_ONLY}) {
      std::string label = "DACL " + std::to_string(trial) + " D:" + text +
                          ", mode " + std::to_string(mode);
      emulated::reset();
      ASSERT_TRUE(emulated::addFile(kFile)) << label;
      ASSERT_TRUE(emulated::setSecurity(kFile, sddl::security("D:" + text)))
          << label;
      Bytes written[2];
      for (int round = 0; round < 2; round++) {
        ASSERT_EQ(host::call(kFile, mode).result, SETPERM_OK) << label;
        emulated::Security security;
        ASSERT_TRUE(emulated::getSecurity(kFile, &security)) << label;
        written[round] = security.dacl;
        std::vector<reference::Ace> entries;
        ASSERT_TRUE(reference::parseAcl(security.dacl, &entries)) << label;
        for (const reference::Ace &entry : entries) {
          if (round == 0 && entry.mask == 0) withNothing++;
          EXPECT_EQ(entry.mask & rightsDenied(aces, entry.sid), 0u)
              << label << ", call " << round + 1 << ": a denied right granted";
        }
      }
      pairs++;
      if (written[1] != written[0]) {
        differences++;
        ADD_FAILURE() << label << ": written " << sddl::formatAcl(written[0])
                      << ", then " << sddl::formatAcl(written[1]);
      }
    }
    ASSERT_EQ(emulated::liveBlocks(), 0) << text;
  }
  std::cout << "[  figures ] " << pairs
            << " random DACLs and modes, two calls each: " << differences
            << " differences, " << withNothing << " entries of mask 0 written"
            << std::endl;
  EXPECT_EQ(differences, 0);
  // The DACLs must reach accounts left with nothing, or the check is idle.
  EXPECT_GT(withNothing, 100);
}

}  // namespace
