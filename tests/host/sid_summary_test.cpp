// The existing-DACL summary: every ACE of a DACL folded in order, checked on
// the entries (order, governing ACE, SID pointer) and on the masks the fold
// leaves in the DACL's own buffer.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "acl_layout.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "hex.h"
#include "rules/sid_summary.h"
#include "sddl.h"

namespace {

// Two GUIDs for the object entries; what they name does not matter here.
#define GUID_A "bf967aba-0de6-11d0-a285-00aa003049e2"
#define GUID_B "4828cc14-1437-45bc-9b07-ad6f015e5f28"

using layout::acesOf;
using layout::maskOf;
using layout::sidOf;

std::vector<SidSummaryEntry *> entriesOf(SidSummaryEntry *summary) {
  std::vector<SidSummaryEntry *> entries;
  for (SidSummaryEntry *entry = summary; entry != nullptr; entry = entry->next)
    entries.push_back(entry);
  return entries;
}

class SidSummaryTest : public EmulatedTest {};

// X is BU and Y is WD; "allow X m" is an ACE of type 0, "deny X m" of type 1.
// entries: the governing ACE of each entry, by index in the DACL, in list
// order. masks: the Mask of every ACE of the DACL after the fold.
TEST_F(SidSummaryTest, FoldsEachDaclAsTheRulesSay) {
  struct Row {
    const char *name;
    const char *dacl;
    std::vector<size_t> entries;
    std::vector<DWORD> masks;
  };
  const Row rows[] = {
      // Allowed rights accumulate in the first allow.
      {"allow X 0x89, allow X 0x116",
       "(A;;0x89;;;BU)(A;;0x116;;;BU)",
       {0},
       {0x19F, 0x116}},
      // An allow after a deny takes over the entry, less what was denied.
      {"deny X 0x2, allow X 0x1FF",
       "(D;;0x2;;;BU)(A;;0x1FF;;;BU)",
       {1},
       {0x2, 0x1FD}},
      // A later allow never brings back a right a deny named: 0xA9, where
      // the later allow used to OR 0x2 back in (0xAB).
      {"deny X 0x2, allow X 0xAB, allow X 0x2",
       "(D;;0x2;;;BU)(A;;0xAB;;;BU)(A;;0x2;;;BU)",
       {1},
       {0x2, 0xA9, 0x2}},
      {"deny X 0x2, allow X 0x1200A9, inherited allow X 0x1F01FF",
       "(D;;0x2;;;BU)(A;;0x1200A9;;;BU)(A;ID;0x1F01FF;;;BU)",
       {1},
       {0x2, 0x1F01FD, 0x1F01FF}},
      {"deny X 0x1, deny X 0x2, allow X 0x7, allow X 0x3",
       "(D;;0x1;;;BU)(D;;0x2;;;BU)(A;;0x7;;;BU)(A;;0x3;;;BU)",
       {2},
       {0x3, 0x2, 0x4, 0x3}},
      {"deny X 0, allow X 0x1F01FF, allow X 0x1F01FF",
       "(D;;0;;;BU)(A;;0x1F01FF;;;BU)(A;;0x1F01FF;;;BU)",
       {1},
       {0, 0, 0x1F01FF}},
      {"allow X 0x7, deny X 0x2, allow X 0x2",
       "(A;;0x7;;;BU)(D;;0x2;;;BU)(A;;0x2;;;BU)",
       {0},
       {0x5, 0x2, 0x2}},
      {"deny X GENERIC_ALL", "(D;;0x10000000;;;BU)", {0}, {0}},
      {"deny X GENERIC_ALL, allow X 0x1FF",
       "(D;;0x10000000;;;BU)(A;;0x1FF;;;BU)",
       {1},
       {0, 0}},
      {"allow X 0x1FF, deny X GENERIC_ALL",
       "(A;;0x1FF;;;BU)(D;;0x10000000;;;BU)",
       {0},
       {0, 0x10000000}},
      // A deny whose mask holds GENERIC_ALL denies everything whatever
      // bits stand beside it, where it used to be applied bit by bit (0x1FE).
      {"allow X 0x1FF, deny X GENERIC_ALL|0x1",
       "(A;;0x1FF;;;BU)(D;;0x10000001;;;BU)",
       {0},
       {0, 0x10000001}},
      // Everything is denied, where GENERIC_ALL used to be ORed in as a
      // plain bit (0x10000002).
      {"deny X 0x2, deny X GENERIC_ALL",
       "(D;;0x2;;;BU)(D;;0x10000000;;;BU)",
       {0},
       {0, 0x10000000}},
      {"deny X GENERIC_ALL, deny X 0x2",
       "(D;;0x10000000;;;BU)(D;;0x2;;;BU)",
       {0},
       {0, 0x2}},
      // Everything is denied, where the mask used to stay 0x10000001 and
      // deny only those bits.
      {"deny X GENERIC_ALL|0x1 first", "(D;;0x10000001;;;BU)", {0}, {0}},
      {"deny X GENERIC_ALL|0x1, allow X 0x1FF",
       "(D;;0x10000001;;;BU)(A;;0x1FF;;;BU)",
       {1},
       {0, 0}},
      {"allow X GENERIC_ALL, allow X 0x1",
       "(A;;0x10000000;;;BU)(A;;0x1;;;BU)",
       {0},
       {0x10000001, 0x1}},
      // A first deny of 0 means everything is denied, and stays so.
      {"deny X 0", "(D;;0;;;BU)", {0}, {0}},
      {"deny X 0, deny X 0x2", "(D;;0;;;BU)(D;;0x2;;;BU)", {0}, {0, 0x2}},
      {"deny X 0, allow X 0x1FF", "(D;;0;;;BU)(A;;0x1FF;;;BU)", {1}, {0, 0}},
      {"allow X 0", "(A;;0;;;BU)", {0}, {0}},
      {"allow X 0, allow X 0x4", "(A;;0;;;BU)(A;;0x4;;;BU)", {0}, {0x4, 0x4}},
      {"allow X 0x7, deny X 0x2",
       "(A;;0x7;;;BU)(D;;0x2;;;BU)",
       {0},
       {0x5, 0x2}},
      // A deny of mask 0 names every right, after an allow too.
      {"allow X 0x7, deny X 0", "(A;;0x7;;;BU)(D;;0;;;BU)", {0}, {0, 0}},
      // Entries come in the order of each SID's first ACE.
      {"allow X 0x1, allow Y 0x1, deny X 0x1",
       "(A;;0x1;;;BU)(A;;0x1;;;WD)(D;;0x1;;;BU)",
       {0, 1},
       {0, 0x1, 0x1}},
      {"allow Y 0x1, deny X 0x2, allow X 0x6, allow Y 0x8",
       "(A;;0x1;;;WD)(D;;0x2;;;BU)(A;;0x6;;;BU)(A;;0x8;;;WD)",
       {0, 2},
       {0x9, 0x2, 0x4, 0x8}},
      // The inheritance flags play no part.
      {"inherited and inherit-only entries fold alike",
       "(A;ID;0x1;;;BU)(A;OICIIO;0x2;;;BU)",
       {0},
       {0x3, 0x2}},
      // Type 9 (allowed callback) is neither allow nor deny.
      {"type 9 for a SID without an entry", "(XA;;0x1F;;;BU)", {0}, {0x1F}},
      {"type 9 for a SID with an allow entry",
       "(A;;0x1;;;BU)(XA;;0x1F;;;BU)",
       {0},
       {0x1, 0x1F}},
      {"type 9 for a SID with a deny entry",
       "(D;;0x2;;;BU)(XA;;0x1;;;BU)",
       {0},
       {0x2, 0x1}},
      {"type 9 entry, later allow ORs in",
       "(XA;;0x1E;;;BU)(A;;0x20;;;BU)",
       {0},
       {0x3E, 0x20}},
      // A later deny takes its rights out of a type 9 entry, which reads as
      // rights allowed, where it used to OR them in (0x1F).
      {"type 9 entry, later deny takes out",
       "(XA;;0x1F;;;BU)(D;;0x1;;;BU)",
       {0},
       {0x1E, 0x1}},
      {"type 9 entry, later deny GENERIC_ALL|0x1",
       "(XA;;0x1F;;;BU)(D;;0x10000001;;;BU)",
       {0},
       {0, 0x10000001}},
      {"type 9 entry, deny, then allow of the denied right",
       "(XA;;0x1E;;;BU)(D;;0x2;;;BU)(A;;0x3;;;BU)",
       {0},
       {0x1D, 0x2, 0x3}},
      {"type 9 entry with mask 0 stays 0 under a deny",
       "(XA;;0;;;BU)(D;;0x1;;;BU)",
       {0},
       {0, 0x1}},
      // The conditional denies fold as denies: denied-callback (10) with
      // its SID behind the mask, denied-callback-object (12) behind its
      // object fields.
      {"denied-callback GENERIC_ALL denies everything",
       "(XD;;0x10000000;;;BU)",
       {0},
       {0}},
      {"allow, then denied-callback takes out",
       "(A;;0x3;;;BU)(XD;;0x1;;;BU)",
       {0},
       {0x2, 0x1}},
      {"denied-callback-object with both GUIDs, then allow",
       "(ZD;;0x2;" GUID_A ";" GUID_B ";BU)(A;;0x3;;;BU)",
       {1},
       {0x2, 0x1}},
      {"denied-callback-object mask 0, then allow",
       "(ZD;;0;;" GUID_B ";BU)(A;;0x1FF;;;BU)",
       {1},
       {0, 0}},
      // Object entries are matched by the SID behind their object fields.
      {"object allow, no GUID, then allow",
       "(OA;;0x1;;;BU)(A;;0x2;;;BU)",
       {0},
       {0x3, 0x2}},
      {"allow, then object allow with an object type",
       "(A;;0x1;;;BU)(OA;;0x2;" GUID_A ";;BU)",
       {0},
       {0x3, 0x2}},
      {"allow, then object allow with an inherited object type",
       "(A;;0x1;;;BU)(OA;;0x2;;" GUID_B ";BU)",
       {0},
       {0x3, 0x2}},
      {"allow, then object deny with both GUIDs",
       "(A;;0x3;;;BU)(OD;;0x1;" GUID_A ";" GUID_B ";BU)",
       {0},
       {0x2, 0x1}},
      {"object deny with both GUIDs, then allow",
       "(OD;;0x2;" GUID_A ";" GUID_B ";BU)(A;;0x3;;;BU)",
       {1},
       {0x2, 0x1}},
      {"object deny GENERIC_ALL, then object allow",
       "(OD;;0x10000000;;" GUID_B ";BU)(OA;;0x1FF;" GUID_A ";;BU)",
       {1},
       {0, 0}},
      {"object allows for two SIDs",
       "(OA;;0x1;" GUID_A ";;BU)(A;;0x1;;;WD)",
       {0, 1},
       {0x1, 0x1}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> acl = sddl::acl(row.dacl);
    std::vector<ACE_HEADER *> aces = acesOf(acl);
    ASSERT_EQ(aces.size(), row.masks.size()) << row.name;

    SidSummaryEntry *summary = nullptr;
    for (ACE_HEADER *ace : aces) {
      SidSummaryEntry *folded = summarizeAce(summary, ace);
      ASSERT_NE(folded, nullptr) << row.name;
      // The first entry never changes once there is one.
      if (summary != nullptr) {
        EXPECT_EQ(folded, summary) << row.name;
      }
      summary = folded;
    }

    std::vector<SidSummaryEntry *> entries = entriesOf(summary);
    ASSERT_EQ(entries.size(), row.entries.size()) << row.name;
    for (size_t index = 0; index < entries.size(); index++) {
      ACE_HEADER *governing = aces[row.entries[index]];
      EXPECT_EQ(entries[index]->governingAce, governing)
          << row.name << ", entry " << index;
      EXPECT_EQ(entries[index]->sid, static_cast<PSID>(sidOf(governing)))
          << row.name << ", entry " << index;
      EXPECT_EQ(entries[index]->sid, aceSid(governing))
          << row.name << ", entry " << index;
    }
    for (size_t index = 0; index < aces.size(); index++)
      EXPECT_EQ(hex::number(maskOf(aces[index])), hex::number(row.masks[index]))
          << row.name << ", ACE " << index;

    std::vector<uint8_t> folded = acl;
    freeSidSummary(summary);
    EXPECT_EQ(acl, folded) << row.name << ": releasing never touches the ACEs";
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

TEST_F(SidSummaryTest, AceSidFindsTheSidOfEveryLayout) {
  struct Row {
    const char *name;
    const char *ace;
    size_t offset;
  };
  const Row rows[] = {
      {"allow", "(A;;0x1;;;BU)", 8},
      {"deny", "(D;;0x1;;;BU)", 8},
      {"allowed callback", "(XA;;0x1;;;BU)", 8},
      {"object allow, no GUID", "(OA;;0x1;;;BU)", 12},
      {"object allow, object type", "(OA;;0x1;" GUID_A ";;BU)", 28},
      {"object deny, inherited object type", "(OD;;0x1;;" GUID_B ";BU)", 28},
      {"object deny, both GUIDs", "(OD;;0x1;" GUID_A ";" GUID_B ";BU)", 44},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> ace = sddl::ace(row.ace);
    ACE_HEADER *header = reinterpret_cast<ACE_HEADER *>(ace.data());
    EXPECT_EQ(static_cast<uint8_t *>(aceSid(header)) - ace.data(),
              static_cast<ptrdiff_t>(row.offset))
        << row.name;
    EXPECT_EQ(sddl::formatSid(
                  std::vector<uint8_t>(ace.begin() + row.offset, ace.end())),
              "BU")
        << row.name;
  }
}

TEST_F(SidSummaryTest, FailedEntryLeavesTheSummaryAsItWas) {
  std::vector<uint8_t> acl =
      sddl::acl("(A;;0x1;;;BU)(D;;0x2;;;WD)(A;;0x4;;;BU)(A;;0x8;;;AN)");
  std::vector<ACE_HEADER *> aces = acesOf(acl);
  SidSummaryEntry *summary = summarizeAce(nullptr, aces[0]);
  ASSERT_NE(summary, nullptr);
  summary = summarizeAce(summary, aces[1]);
  ASSERT_NE(summary, nullptr);

  // An ACE of an account that has an entry needs no allocation.
  emulated::failAllocation(1);
  ASSERT_EQ(summarizeAce(summary, aces[2]), summary);
  EXPECT_EQ(maskOf(aces[0]), 0x5u);

  std::vector<uint8_t> before = acl;
  std::vector<SidSummaryEntry> copies;
  for (SidSummaryEntry *entry : entriesOf(summary)) copies.push_back(*entry);

  EXPECT_EQ(summarizeAce(summary, aces[3]), nullptr);
  std::vector<SidSummaryEntry *> entries = entriesOf(summary);
  ASSERT_EQ(entries.size(), copies.size());
  for (size_t index = 0; index < entries.size(); index++) {
    EXPECT_EQ(entries[index]->governingAce, copies[index].governingAce)
        << "entry " << index;
    EXPECT_EQ(entries[index]->sid, copies[index].sid) << "entry " << index;
  }
  EXPECT_EQ(entries.back()->next, nullptr);
  EXPECT_EQ(acl, before) << "no mask changed";
  EXPECT_EQ(emulated::liveBlocks(), 2);
  freeSidSummary(summary);
}

TEST_F(SidSummaryTest, FailedFirstEntryReturnsNull) {
  std::vector<uint8_t> acl = sddl::acl("(A;;0x1;;;BU)");
  emulated::failAllocation(1);
  EXPECT_EQ(summarizeAce(nullptr, acesOf(acl)[0]), nullptr);
  freeSidSummary(nullptr);
}

}  // namespace
