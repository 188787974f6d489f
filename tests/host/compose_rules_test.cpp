// Rule composition: each grant copied in rule-set order and limited by the
// summary entry of its account, and nothing left behind when memory runs out
// at any of its allocations.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "acl_layout.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/platform_probe.h"
#include "rules/compose_rules.h"
#include "rules/rule_set.h"
#include "sddl.h"
#include "setperm.h"

namespace {

using emulated::Op;

#define GUID_A "bf967aba-0de6-11d0-a285-00aa003049e2"

// The grants as composition copies them when nothing limits them.
#define AU_FULL "(A;OICI;0x1200A9;;;AU)"
#define BA_FULL "(A;OICI;0x101F01FF;;;BA)"
#define SY_FULL "(A;OICI;0x101F01FF;;;SY)"

const DWORD kCountSentinel = 0xC0FFEEu;

enum class Rules { Standard, AdminsOnly, Empty };

const char *rulesName(Rules rules) {
  switch (rules) {
    case Rules::Standard:
      return "standard";
    case Rules::AdminsOnly:
      return "admins only";
    default:
      return "empty";
  }
}

// A summary as composition receives it: one entry per ACE of a DACL, in
// order, pointing into the DACL's buffer. Built by hand, so that a row can
// hold what the summary of a real DACL never does (two entries of one
// account, an entry with a malformed SID).
struct Summary {
  std::vector<uint8_t> acl;
  std::vector<SidSummaryEntry> entries;

  SidSummaryEntry *head() { return entries.empty() ? nullptr : &entries[0]; }
};

// ACL bytes of aces, then patched, then one entry per ACE.
void buildSummary(Summary *summary, const char *aces,
                  const std::function<void(std::vector<uint8_t> &)> &patch) {
  summary->entries.clear();
  if (aces == nullptr) return;
  summary->acl = sddl::acl(aces);
  if (patch) patch(summary->acl);
  for (ACE_HEADER *ace : layout::acesOf(summary->acl))
    summary->entries.push_back({ace, layout::sidOf(ace), nullptr, 0});
  for (size_t index = 0; index + 1 < summary->entries.size(); index++)
    summary->entries[index].next = &summary->entries[index + 1];
}

// The byte offset of the SID in the nth ACE of an ACL.
size_t sidOffsetOfAce(std::vector<uint8_t> &acl, size_t nth) {
  return size_t(layout::sidOf(layout::acesOf(acl)[nth]) - acl.data());
}

std::string aceText(const GrantAce *ace) {
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(ace);
  return sddl::formatAce(
      std::vector<uint8_t>(bytes, bytes + ace->Header.AceSize));
}

std::string arrayText(AceArray array, DWORD count) {
  std::string text;
  for (DWORD index = 0; index < count; index++) text += aceText(array[index]);
  return text;
}

std::vector<std::string> grantTexts(const RuleSet &set) {
  std::vector<std::string> texts;
  for (DWORD index = 0; index < set.count; index++)
    texts.push_back(aceText(set.entries[index]));
  return texts;
}

class ComposeRulesTest : public EmulatedTest {
 protected:
  void TearDown() override {
    freeRuleSet(&ruleSet);
    EmulatedTest::TearDown();
  }

  void useRules(Rules rules) {
    freeRuleSet(&ruleSet);
    ruleSet = RuleSet{};
    if (rules == Rules::Standard) buildRuleSet(0, &ruleSet);
    if (rules == Rules::AdminsOnly) buildRuleSet(MODE_ADMINS_ONLY, &ruleSet);
  }

  RuleSet ruleSet = {};
};

TEST_F(ComposeRulesTest, LimitsEachGrantByItsAccountsEntry) {
  // One composition: the rule set, the summary it is limited by (a DACL's
  // entries, possibly patched), what is arranged before, and the entries
  // composed.
  struct Row {
    explicit Row(const char *name) : name(name) {}
    Row &withRules(Rules value) {
      rules = value;
      return *this;
    }
    Row &summarizing(const char *aces) {
      summary = aces;
      return *this;
    }
    Row &patching(std::function<void(std::vector<uint8_t> &)> change) {
      patch = std::move(change);
      return *this;
    }
    Row &after(std::function<void()> action) {
      arrange = std::move(action);
      return *this;
    }
    Row &gives(const std::string &aces) {
      expected = aces;
      return *this;
    }

    const char *name;
    Rules rules = Rules::Standard;
    const char *summary = nullptr;  // null: the empty summary
    std::function<void(std::vector<uint8_t> &)> patch;  // on the ACL bytes
    std::function<void()> arrange;
    std::string expected;
  };
  const Row rows[] = {
      Row("empty summary copies every grant").gives(AU_FULL BA_FULL SY_FULL),
      Row("empty summary, admins only")
          .withRules(Rules::AdminsOnly)
          .gives(BA_FULL SY_FULL),
      Row("allow BA FILE_ALL_ACCESS loses GENERIC_ALL")
          .summarizing("(A;;0x1F01FF;;;BA)")
          .gives(AU_FULL "(A;OICI;0x1F01FF;;;BA)" SY_FULL),
      Row("allow BA GENERIC_ALL alone")
          .summarizing("(A;;0x10000000;;;BA)")
          .gives(AU_FULL "(A;OICI;0x10000000;;;BA)" SY_FULL),
      Row("deny BA DELETE")
          .summarizing("(D;;0x10000;;;BA)")
          .gives(AU_FULL "(A;OICI;0x101E01FF;;;BA)" SY_FULL),
      Row("allow AU FILE_GENERIC_READ")
          .summarizing("(A;;0x120089;;;AU)")
          .gives("(A;OICI;0x120089;;;AU)" BA_FULL SY_FULL),
      // An account left with nothing keeps its place with mask 0: named,
      // nothing.
      Row("deny AU 0x1200A9 leaves it nothing")
          .summarizing("(D;;0x1200A9;;;AU)")
          .gives("(A;OICI;0x0;;;AU)" BA_FULL SY_FULL),
      Row("deny AU more than it has leaves it nothing")
          .summarizing("(D;;0x1F01FF;;;AU)")
          .gives("(A;OICI;0x0;;;AU)" BA_FULL SY_FULL),
      Row("allow BA mask 0 leaves it nothing")
          .summarizing("(A;;0;;;BA)")
          .gives(AU_FULL "(A;OICI;0x0;;;BA)" SY_FULL),
      Row("deny SY mask 0 leaves it nothing")
          .summarizing("(D;;0;;;SY)")
          .gives(AU_FULL BA_FULL "(A;OICI;0x0;;;SY)"),
      // Generic rights and file rights are plain bits: neither maps onto the
      // other.
      Row("deny AU GENERIC_READ leaves 0x1200A9")
          .summarizing("(D;;0x80000000;;;AU)")
          .gives(AU_FULL BA_FULL SY_FULL),
      Row("allow AU GENERIC_READ leaves nothing")
          .summarizing("(A;;0x80000000;;;AU)")
          .gives("(A;OICI;0x0;;;AU)" BA_FULL SY_FULL),
      Row("other accounts are ignored")
          .summarizing(
              "(A;;0x1F01FF;;;WD)(D;;0x1F01FF;;;S-1-5-21-1-2-3-500)(D;;0;;;BU)")
          .gives(AU_FULL BA_FULL SY_FULL),
      Row("admins only ignores an AU entry")
          .withRules(Rules::AdminsOnly)
          .summarizing("(D;;0;;;AU)(A;;0x1;;;BA)")
          .gives("(A;OICI;0x1;;;BA)" SY_FULL),
      Row("every account left with nothing")
          .summarizing("(D;;0x1200A9;;;AU)(A;;0;;;BA)(D;;0x101F01FF;;;SY)")
          .gives("(A;OICI;0x0;;;AU)(A;OICI;0x0;;;BA)(A;OICI;0x0;;;SY)"),
      Row("result keeps rule-set order")
          .summarizing("(A;;0x1F01FF;;;SY)(D;;0x10000;;;BA)(A;;0x120089;;;AU)")
          .gives("(A;OICI;0x120089;;;AU)(A;OICI;0x101E01FF;;;BA)"
                 "(A;OICI;0x1F01FF;;;SY)"),
      Row("empty rule set, empty summary").withRules(Rules::Empty).gives(""),
      Row("empty rule set")
          .withRules(Rules::Empty)
          .summarizing("(A;;0x1;;;BA)")
          .gives(""),
      // Only the first entry of an account counts.
      Row("first match only")
          .summarizing("(A;;0x120089;;;BA)(D;;0x101F01FF;;;BA)")
          .gives(AU_FULL "(A;OICI;0x120089;;;BA)" SY_FULL),
      // An entry with a malformed SID (revision 2) is passed over; the next
      // entry of the same account governs.
      Row("invalid SID passed over")
          .summarizing("(D;;0x101F01FF;;;BA)(A;;0x1F01FF;;;BA)")
          .patching([](std::vector<uint8_t> &acl) {
            acl[sidOffsetOfAce(acl, 0)] = 2;
          })
          .gives(AU_FULL "(A;OICI;0x1F01FF;;;BA)" SY_FULL),
      // The emulated EqualSid already refuses a malformed SID, so also let
      // the platform call a well-formed SID invalid: the entry is passed
      // over although EqualSid would match it. The first check of an entry
      // is of the entry's SID, the second of the copy's.
      Row("entry SID the platform calls invalid")
          .withRules(Rules::AdminsOnly)
          .summarizing("(D;;0x101F01FF;;;BA)(A;;0x1F01FF;;;BA)")
          .after(
              [] { emulated::failCall(Op::IsValidSid, 1, ERROR_INVALID_SID); })
          .gives("(A;OICI;0x1F01FF;;;BA)" SY_FULL),
      Row("copy SID the platform calls invalid")
          .withRules(Rules::AdminsOnly)
          .summarizing("(D;;0x101F01FF;;;BA)(A;;0x1F01FF;;;BA)")
          .after(
              [] { emulated::failCall(Op::IsValidSid, 2, ERROR_INVALID_SID); })
          .gives("(A;OICI;0x1F01FF;;;BA)" SY_FULL),
      // Types other than the denies limit like an allow.
      Row("allowed-callback entry limits like an allow")
          .summarizing("(XA;;0x120089;;;BA)")
          .gives(AU_FULL "(A;OICI;0x120089;;;BA)" SY_FULL),
      Row("object allow and object deny")
          .summarizing("(OA;;0x1F01FF;" GUID_A ";;BA)(OD;;0x10000;;" GUID_A
                       ";SY)")
          .gives(AU_FULL "(A;OICI;0x1F01FF;;;BA)(A;OICI;0x101E01FF;;;SY)"),
      // The conditional denies limit like a deny.
      Row("denied-callback entry limits like a deny")
          .summarizing("(XD;;0x10000;;;SY)")
          .gives(AU_FULL BA_FULL "(A;OICI;0x101E01FF;;;SY)"),
      Row("denied-callback-object entry limits like a deny")
          .summarizing("(ZD;;0x10000;" GUID_A ";;BA)")
          .gives(AU_FULL "(A;OICI;0x101E01FF;;;BA)" SY_FULL),
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    useRules(row.rules);
    std::vector<std::string> grantsBefore = grantTexts(ruleSet);
    Summary summary;
    buildSummary(&summary, row.summary, row.patch);
    std::vector<uint8_t> summaryBefore = summary.acl;
    long blocks = emulated::liveBlocks();
    if (row.arrange) row.arrange();

    DWORD count = kCountSentinel;
    AceArray result =
        composeRules(summary.head(), ruleSet.entries, ruleSet.count, &count);
    ASSERT_NE(result, nullptr)
        << row.name << " (" << rulesName(row.rules) << ")";
    ASSERT_NE(count, kCountSentinel) << row.name;
    EXPECT_EQ(arrayText(result, count), row.expected) << row.name;
    // Copies, not the grants: one block per survivor, and the rule set and
    // the summary are as they were.
    for (DWORD index = 0; index < count; index++)
      for (DWORD grant = 0; grant < ruleSet.count; grant++)
        EXPECT_NE(result[index], ruleSet.entries[grant])
            << row.name << ", entry " << index;
    EXPECT_EQ(emulated::liveBlocks(), blocks + 1 + long(count)) << row.name;
    EXPECT_EQ(grantTexts(ruleSet), grantsBefore) << row.name;
    EXPECT_EQ(summary.acl, summaryBefore) << row.name;

    freeAceArray(result, count);
    EXPECT_EQ(emulated::liveBlocks(), blocks) << row.name;
    freeRuleSet(&ruleSet);
  }
}

// Each allocation of a composition fails in turn (the table of copies, each
// copy, each survivor's node, the result): every one gives null, leaves the
// count alone and releases all it had allocated.
TEST_F(ComposeRulesTest, EveryFailedAllocationGivesNullAndLeavesNothing) {
  struct Row {
    const char *name;
    Rules rules;
    const char *summary;
  };
  const Row rows[] = {
      {"empty summary", Rules::Standard, nullptr},
      {"every grant limited", Rules::Standard,
       "(A;;0x120089;;;AU)(A;;0x1F01FF;;;BA)(D;;0x10000;;;SY)"},
      {"one grant dropped", Rules::Standard, "(A;;0;;;BA)"},
      {"every grant dropped", Rules::AdminsOnly, "(D;;0;;;BA)(D;;0;;;SY)"},
      {"empty rule set", Rules::Empty, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    useRules(row.rules);
    Summary summary;
    buildSummary(&summary, row.summary, nullptr);
    long blocks = emulated::liveBlocks();

    unsigned long start = emulated::allocationCount();
    DWORD count = 0;
    AceArray result =
        composeRules(summary.head(), ruleSet.entries, ruleSet.count, &count);
    ASSERT_NE(result, nullptr) << row.name;
    freeAceArray(result, count);
    unsigned long allocations = emulated::allocationCount() - start;
    ASSERT_GE(allocations, 2u) << row.name << ": at least table and result";

    for (unsigned long nth = 1; nth <= allocations; nth++) {
      SCOPED_TRACE("allocation " + std::to_string(nth));
      unsigned long injected = emulated::allocationFailuresInjected();
      emulated::failAllocation(nth);
      count = kCountSentinel;
      EXPECT_EQ(
          composeRules(summary.head(), ruleSet.entries, ruleSet.count, &count),
          nullptr)
          << row.name << ", allocation " << nth;
      emulated::failAllocation(0);
      EXPECT_EQ(emulated::allocationFailuresInjected(), injected + 1)
          << row.name << ", allocation " << nth;
      EXPECT_EQ(count, kCountSentinel) << row.name << ", allocation " << nth;
      EXPECT_EQ(emulated::liveBlocks(), blocks)
          << row.name << ", allocation " << nth;
    }

    emulated::failAllocation(1, true);
    count = kCountSentinel;
    EXPECT_EQ(
        composeRules(summary.head(), ruleSet.entries, ruleSet.count, &count),
        nullptr)
        << row.name << ", every allocation";
    emulated::failAllocation(0);
    EXPECT_EQ(count, kCountSentinel) << row.name;
    EXPECT_EQ(emulated::liveBlocks(), blocks) << row.name;
    freeRuleSet(&ruleSet);
  }
}

// The count says which entries the array owns: every entry below it and
// the array itself go, entries behind it are left alone; a null array
// releases nothing, whatever its count.
TEST_F(ComposeRulesTest, FreeAceArrayReleasesTheCountedEntriesAndTheArray) {
  void *bystander = emulatedMalloc(8);
  ASSERT_NE(bystander, nullptr);
  freeAceArray(nullptr, 3);
  EXPECT_EQ(emulated::liveBlocks(), 1);
  emulatedFree(bystander);

  for (DWORD count = 0; count <= 3; count++) {
    SCOPED_TRACE("count " + std::to_string(count));
    emulated::reset();
    AceArray array =
        static_cast<AceArray>(emulatedMalloc(3 * sizeof(GrantAce *)));
    ASSERT_NE(array, nullptr);
    for (int index = 0; index < 3; index++) {
      array[index] = static_cast<GrantAce *>(emulatedMalloc(20));
      ASSERT_NE(array[index], nullptr);
    }
    GrantAce *behind[3] = {array[0], array[1], array[2]};
    freeAceArray(array, count);
    EXPECT_EQ(emulated::liveBlocks(), long(3 - count));
    for (DWORD index = count; index < 3; index++) emulatedFree(behind[index]);
  }
}

}  // namespace
