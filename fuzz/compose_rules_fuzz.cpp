// Fuzz target: a well-formed DACL built from the input (entries of the
// allow, deny, object, callback and other types, any flags, masks among
// them 0 and GENERIC_ALL, SIDs from a small pool with the three rule
// accounts, object entries with any GUID flags) is folded with summarizeAce
// and limited with composeRules, with a rule set of some or all grants of
// either mode. The result must keep the invariants of every composed DACL
// and equal what the independent reference gives; with one allocation made
// to fail, the library must fail where the reference does, leave the count
// unwritten and release everything.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "dacl_reference.h"
#include "emulated_control.h"
#include "entry/platform_probe.h"
#include "fuzz_check.h"
#include "rules/compose_rules.h"
#include "rules/rule_set.h"
#include "rules/sid_summary.h"
#include "setperm.h"

namespace {

typedef reference::Bytes Bytes;

// The SIDs the entries are made for: the three rule accounts, others the
// library must leave out, one that differs from a rule account only in its
// last sub-authority, and a malformed one that must never match.
const std::vector<Bytes> &sidPool() {
  static const std::vector<Bytes> pool = {
      reference::localSystemSid(),
      reference::administratorsSid(),
      reference::authenticatedUsersSid(),
      {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},                  // S-1-1-0
      {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x21, 2, 0, 0},  // S-1-5-32-545
      {1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0},                 // S-1-5-19
      {1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,    0, 1, 0,
       0, 0, 2, 0, 0, 0, 3, 0, 0,  0, 0xE8, 3, 0, 0},  // S-1-5-21-1-2-3-1000
      {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},  // revision 2: not a valid SID
  };
  return pool;
}

const uint8_t kTypes[] = {0, 1, 5, 6, 9, 0, 1, 2, 3, 0xA, 0xC, 0x11};
const uint32_t kMasks[] = {0,          0x10000000, 0x10000001, 0x001F01FF,
                           0x001200A9, 0x00120089, 0x101F01FF, 0xA01200A9,
                           0x00010000, 0x00000002, 0x80000000, 0xFFFFFFFF};

void put16(Bytes *out, uint32_t value) {
  out->push_back(uint8_t(value));
  out->push_back(uint8_t(value >> 8));
}

void put32(Bytes *out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

// One entry in the layout of its type: for the object types the object
// flags and the GUIDs they mark present before the SID; for every other
// type the SID right behind the mask. Some carry application data after
// the SID.
Bytes makeAce(FuzzedDataProvider *input) {
  uint8_t choice = input->ConsumeIntegral<uint8_t>();
  uint8_t type = choice < 0xF0 ? kTypes[choice % sizeof(kTypes)]
                               : input->ConsumeIntegral<uint8_t>();
  uint8_t flags = input->ConsumeIntegral<uint8_t>();
  uint8_t maskChoice = input->ConsumeIntegral<uint8_t>();
  uint32_t mask =
      maskChoice < 0xC0
          ? kMasks[maskChoice % (sizeof(kMasks) / sizeof(kMasks[0]))]
          : input->ConsumeIntegral<uint32_t>();
  const Bytes &sid =
      sidPool()[input->ConsumeIntegral<uint8_t>() % sidPool().size()];

  Bytes ace = {type, flags, 0, 0};
  put32(&ace, mask);
  if (reference::isObjectType(type)) {
    uint32_t objectFlags = input->ConsumeIntegral<uint32_t>();
    put32(&ace, objectFlags);
    int guids = ((objectFlags & 1) ? 1 : 0) + ((objectFlags & 2) ? 1 : 0);
    for (int guid = 0; guid < guids; guid++)
      for (int byte = 0; byte < 16; byte++)
        ace.push_back(input->ConsumeIntegral<uint8_t>());
  }
  ace.insert(ace.end(), sid.begin(), sid.end());
  size_t data = 4 * (input->ConsumeIntegral<uint8_t>() % 3);
  for (size_t byte = 0; byte < data; byte++) ace.push_back(0xA5);
  ace[2] = uint8_t(ace.size());
  ace[3] = uint8_t(ace.size() >> 8);
  return ace;
}

// Hooks that count the allocations as the library makes them and fail the
// nth, as the emulated heap does once failAllocation(nth) is armed.
struct CountingHooks : reference::PlainHooks {
  unsigned long nth = 0;
  unsigned long made = 0;
  bool allocate(const std::string &) { return ++made != nth; }
};

// The entries of a composed array, as the reference writes them.
std::vector<reference::Ace> readComposed(AceArray array, DWORD count) {
  std::vector<reference::Ace> out;
  for (DWORD index = 0; index < count; index++) {
    FUZZ_CHECK(array[index] != nullptr, "a null entry in the result");
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(array[index]);
    reference::Ace entry;
    entry.type = bytes[0];
    entry.flags = bytes[1];
    entry.mask = reference::read32(bytes + 4);
    size_t size = reference::read16(bytes + 2);
    FUZZ_CHECK(size >= 16 && size == 8 + 8 + 4 * size_t(bytes[9]),
               "an entry whose size is not that of its SID");
    entry.sid.assign(bytes + 8, bytes + size);
    out.push_back(entry);
  }
  return out;
}

// The DACL written is a fixed point: folded and composed again, as the next
// call over the object does, it gives itself.
void expectFixedPoint(const std::vector<reference::Grant> &first,
                      GrantAce *const *grants, DWORD grantCount) {
  Bytes acl = reference::grantAcl(first);
  uint8_t *buffer = static_cast<uint8_t *>(emulatedMalloc(acl.size()));
  FUZZ_CHECK(buffer != nullptr, "no buffer");
  std::memcpy(buffer, acl.data(), acl.size());
  SidSummaryEntry *head = nullptr;
  size_t offset = 8;
  for (size_t index = 0; index < first.size(); index++) {
    ACE_HEADER *ace = reinterpret_cast<ACE_HEADER *>(buffer + offset);
    offset += ace->AceSize;
    head = summarizeAce(head, ace);
    FUZZ_CHECK(head != nullptr, "no summary of the DACL written");
  }
  DWORD count = 0;
  AceArray again = composeRules(head, grants, grantCount, &count);
  FUZZ_CHECK(again != nullptr, "no second composition");
  std::vector<reference::Ace> second = readComposed(again, count);
  std::vector<reference::Grant> secondGrants;
  for (const reference::Ace &entry : second)
    secondGrants.push_back({entry.sid, entry.mask});
  FUZZ_CHECK(reference::grantAcl(secondGrants) == acl,
             "the second composition differs from the first");
  freeAceArray(again, count);
  freeSidSummary(head);
  emulatedFree(buffer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  emulated::reset();
  ntFourPlatform = input.ConsumeBool() ? 1 : 0;
  int mode = input.ConsumeBool() ? MODE_ADMINS_ONLY : 0;
  uint8_t leftOut = input.ConsumeIntegral<uint8_t>();
  unsigned long failAt = input.ConsumeIntegral<uint8_t>() % 48;

  // The rule set, or some of its grants: composition takes any list.
  RuleSet ruleSet;
  buildRuleSet(mode, &ruleSet);
  FUZZ_CHECK(ruleSet.count == (mode == MODE_ADMINS_ONLY ? 2u : 3u),
             "rule set not built whole");
  GrantAce *grants[RULE_SET_CAPACITY] = {};
  DWORD grantCount = 0;
  std::vector<reference::Grant> referenceGrants;
  for (DWORD index = 0; index < ruleSet.count; index++) {
    if (leftOut & (1u << index)) continue;
    GrantAce *grant = ruleSet.entries[index];
    grants[grantCount++] = grant;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(grant);
    referenceGrants.push_back(
        {Bytes(bytes + 8, bytes + grant->Header.AceSize), grant->Mask});
  }

  // The DACL, in a counted heap block as the descriptor buffer would be.
  size_t aceCount = input.ConsumeIntegralInRange<size_t>(0, 24);
  Bytes acl(8, 0);
  for (size_t index = 0; index < aceCount; index++) {
    Bytes ace = makeAce(&input);
    acl.insert(acl.end(), ace.begin(), ace.end());
  }
  acl[0] = 2;
  acl[2] = uint8_t(acl.size());
  acl[3] = uint8_t(acl.size() >> 8);
  acl[4] = uint8_t(aceCount);
  std::vector<reference::Ace> aces;
  FUZZ_CHECK(reference::parseAcl(acl, &aces), "the target built a bad DACL");
  uint8_t *buffer = static_cast<uint8_t *>(emulatedMalloc(acl.size()));
  FUZZ_CHECK(buffer != nullptr, "no buffer");
  std::memcpy(buffer, acl.data(), acl.size());
  long baseline = emulated::liveBlocks();

  // What the reference expects, with the same allocation failing.
  CountingHooks hooks;
  hooks.nth = failAt;
  std::vector<reference::Entry> summary;
  bool folded = true;
  for (const reference::Ace &ace : aces)
    if (!(folded = reference::fold(&summary, ace, &hooks, ""))) break;
  std::vector<reference::Grant> want;
  bool composed =
      folded && reference::compose(summary, referenceGrants, &hooks, &want);

  if (failAt != 0) emulated::failAllocation(failAt);
  SidSummaryEntry *head = nullptr;
  bool libraryFolded = true;
  size_t offset = 8;
  for (size_t index = 0; index < aceCount; index++) {
    ACE_HEADER *ace = reinterpret_cast<ACE_HEADER *>(buffer + offset);
    offset += ace->AceSize;
    SidSummaryEntry *next = summarizeAce(head, ace);
    if (next == nullptr) {
      libraryFolded = false;
      break;
    }
    FUZZ_CHECK(head == nullptr || next == head,
               "summarizeAce moved the head of the summary");
    head = next;
  }
  FUZZ_CHECK(libraryFolded == folded,
             "summarizeAce failed where the reference did not, or the other "
             "way round");
  if (libraryFolded) {
    const DWORD sentinel = 0xDEADBEEF;
    DWORD outCount = sentinel;
    AceArray array = composeRules(head, grants, grantCount, &outCount);
    FUZZ_CHECK((array != nullptr) == composed,
               "composeRules failed where the reference did not, or the "
               "other way round");
    if (array == nullptr) {
      FUZZ_CHECK(outCount == sentinel, "count written by a failed compose");
    } else {
      FUZZ_CHECK(outCount <= grantCount, "more entries than grants");
      std::vector<reference::Ace> written = readComposed(array, outCount);
      fuzzcheck::expectComposedInvariants(written, referenceGrants, aces);
      fuzzcheck::expectSameAsReference(written, want);
      freeAceArray(array, outCount);
      if (failAt == 0) expectFixedPoint(want, grants, grantCount);
    }
  }
  emulated::failAllocation(0);
  freeSidSummary(head);
  FUZZ_CHECK(emulated::liveBlocks() == baseline,
             "the summary or the composition left blocks allocated");

  // The rule set's grants were only read.
  for (DWORD index = 0; index < grantCount; index++) {
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(grants[index]);
    FUZZ_CHECK(grants[index]->Mask == referenceGrants[index].mask &&
                   Bytes(bytes + 8, bytes + grants[index]->Header.AceSize) ==
                       referenceGrants[index].sid,
               "a grant of the rule set was changed");
  }
  emulatedFree(buffer);
  freeRuleSet(&ruleSet);
  FUZZ_CHECK(emulated::liveBlocks() == 0, "blocks left allocated");
  ntFourPlatform = 0;
  return 0;
}
