// The grant entries byte for byte, and the rule sets of every mode, also when
// some or all of the grant builders fail.

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_control.h"
#include "emulated_test.h"
#include "entry/platform_probe.h"
#include "hex.h"
#include "rules/grant_ace.h"
#include "rules/rule_set.h"
#include "setperm.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// The three grants as the host's DACL carries them, little-endian.
const Bytes kLocalSystem = {0x00, 0x03, 0x14, 0x00, 0xFF, 0x01, 0x1F,
                            0x10, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x05, 0x12, 0x00, 0x00, 0x00};
const Bytes kAdministrators = {0x00, 0x03, 0x18, 0x00, 0xFF, 0x01, 0x1F, 0x10,
                               0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05,
                               0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00};
const Bytes kAuthenticatedUsers = {0x00, 0x03, 0x14, 0x00, 0xA9, 0x00, 0x12,
                                   0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x05, 0x0B, 0x00, 0x00, 0x00};
// On NT 4 the mask also carries GENERIC_READ and GENERIC_EXECUTE.
const Bytes kAuthenticatedUsersNt4 = {0x00, 0x03, 0x14, 0x00, 0xA9, 0x00, 0x12,
                                      0xA0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x05, 0x0B, 0x00, 0x00, 0x00};

// The bytes of a grant, as long as its own AceSize says.
Bytes grantBytes(const GrantAce *grant) {
  const uint8_t *start = reinterpret_cast<const uint8_t *>(grant);
  return Bytes(start, start + grant->Header.AceSize);
}

std::vector<std::string> setContents(const RuleSet &set) {
  std::vector<std::string> contents;
  for (DWORD index = 0; index < set.count; index++)
    contents.push_back(set.entries[index] == nullptr
                           ? std::string("(null)")
                           : hex::bytes(grantBytes(set.entries[index]), " "));
  return contents;
}

std::vector<std::string> hexAll(const std::vector<Bytes> &grants) {
  std::vector<std::string> contents;
  for (const Bytes &grant : grants) contents.push_back(hex::bytes(grant, " "));
  return contents;
}

class RuleSetTest : public EmulatedTest {
 protected:
  // The slots behind the count stay empty: the set is packed from the front.
  static void expectPacked(const RuleSet &set) {
    ASSERT_LE(set.count, static_cast<DWORD>(RULE_SET_CAPACITY));
    for (DWORD index = set.count; index < RULE_SET_CAPACITY; index++)
      EXPECT_EQ(set.entries[index], nullptr) << "slot " << index;
  }
};

TEST_F(RuleSetTest, GrantsAreLaidOutByteForByte) {
  struct Row {
    const char *name;
    GrantAce *(*build)(void);
    LONG ntFour;
    const Bytes *expected;
  };
  const Row rows[] = {
      {"LocalSystem", makeLocalSystemGrant, 0, &kLocalSystem},
      {"Administrators", makeAdministratorsGrant, 0, &kAdministrators},
      {"Authenticated Users", makeAuthenticatedUsersGrant, 0,
       &kAuthenticatedUsers},
      // NT 4 changes the Authenticated Users mask and nothing else.
      {"LocalSystem on NT 4", makeLocalSystemGrant, 1, &kLocalSystem},
      {"Administrators on NT 4", makeAdministratorsGrant, 1, &kAdministrators},
      {"Authenticated Users on NT 4", makeAuthenticatedUsersGrant, 1,
       &kAuthenticatedUsersNt4},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    ntFourPlatform = row.ntFour;
    GrantAce *grant = row.build();
    ASSERT_NE(grant, nullptr) << row.name;
    EXPECT_EQ(hex::bytes(grantBytes(grant), " "),
              hex::bytes(*row.expected, " "))
        << row.name;
    // The grant is the only block left; its SID was released.
    EXPECT_EQ(emulated::liveBlocks(), 1) << row.name;
    EXPECT_EQ(emulated::callCount(emulated::Op::AllocateAndInitializeSid), 1u)
        << row.name;
    EXPECT_EQ(emulated::callCount(emulated::Op::FreeSid), 1u) << row.name;
    EXPECT_EQ(emulated::liveSids(), 0) << row.name;
    emulatedFree(grant);
  }
}

TEST_F(RuleSetTest, MakeGrantAceCopiesTheSidBehindTheMask) {
  // A SID of three sub-authorities: S-1-5-21-7-500.
  const Bytes sid = {0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00,
                     0x05, 0x15, 0x00, 0x00, 0x00, 0x07, 0x00,
                     0x00, 0x00, 0xF4, 0x01, 0x00, 0x00};
  Bytes sidCopy = sid;
  GrantAce *grant = makeGrantAce(sidCopy.data(), 0x80000001u);
  ASSERT_NE(grant, nullptr);
  Bytes expected = {0x00, 0x03, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x80};
  expected.insert(expected.end(), sid.begin(), sid.end());
  EXPECT_EQ(hex::bytes(grantBytes(grant), " "), hex::bytes(expected, " "));
  EXPECT_EQ(sidCopy, sid) << "the SID is only read";
  emulatedFree(grant);
}

TEST_F(RuleSetTest, ModeSelectsGrantsAndTheirOrder) {
  const std::vector<Bytes> adminsOnly = {kAdministrators, kLocalSystem};
  const std::vector<Bytes> standard = {kAuthenticatedUsers, kAdministrators,
                                       kLocalSystem};
  const std::vector<Bytes> standardNt4 = {kAuthenticatedUsersNt4,
                                          kAdministrators, kLocalSystem};
  struct Row {
    const char *name;
    int mode;
    LONG ntFour;
    const std::vector<Bytes> *expected;
  };
  const Row rows[] = {
      {"mode 1 (admins only)", MODE_ADMINS_ONLY, 0, &adminsOnly},
      {"mode 0", 0, 0, &standard},
      {"mode 2", 2, 0, &standard},
      {"mode -1", -1, 0, &standard},
      {"mode INT_MIN", INT_MIN, 0, &standard},
      {"mode INT_MAX", INT_MAX, 0, &standard},
      // NT 4 changes the Authenticated Users grant of the set, nothing else.
      {"mode 0 on NT 4", 0, 1, &standardNt4},
      {"mode 1 on NT 4", MODE_ADMINS_ONLY, 1, &adminsOnly},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ntFourPlatform = row.ntFour;
    RuleSet set;
    EXPECT_TRUE(buildRuleSet(row.mode, &set)) << row.name;
    EXPECT_EQ(set.count, row.expected->size()) << row.name;
    EXPECT_EQ(setContents(set), hexAll(*row.expected)) << row.name;
    expectPacked(set);
    freeRuleSet(&set);
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

// A grant that cannot be built fails the whole set: a set without one of
// its grants would write DACLs that leave that account out. Whichever
// builder fails, by its SID or by its block, and however many fail, the
// build reports it, the set is empty, and every SID and block made before
// is released. The builders run in the set's order, so the nth SID request
// and the nth allocation belong to the nth grant of the mode.
TEST_F(RuleSetTest, AGrantThatCannotBeBuiltFailsTheSet) {
  enum class Fails { Sid, Block };
  struct Row {
    const char *name;
    int mode;
    Fails what;
    unsigned long failing;  // the nth request; 0: every request fails
  };
  const Row rows[] = {
      {"standard, Authenticated Users SID", 0, Fails::Sid, 1},
      {"standard, Administrators SID", 0, Fails::Sid, 2},
      {"standard, LocalSystem SID", 0, Fails::Sid, 3},
      {"standard, every SID", 0, Fails::Sid, 0},
      {"admins only, Administrators SID", MODE_ADMINS_ONLY, Fails::Sid, 1},
      {"admins only, LocalSystem SID", MODE_ADMINS_ONLY, Fails::Sid, 2},
      {"admins only, every SID", MODE_ADMINS_ONLY, Fails::Sid, 0},
      {"standard, Authenticated Users block", 0, Fails::Block, 1},
      {"standard, Administrators block", 0, Fails::Block, 2},
      {"standard, LocalSystem block", 0, Fails::Block, 3},
      {"standard, every block", 0, Fails::Block, 0},
      {"admins only, Administrators block", MODE_ADMINS_ONLY, Fails::Block, 1},
      {"admins only, LocalSystem block", MODE_ADMINS_ONLY, Fails::Block, 2},
      {"admins only, every block", MODE_ADMINS_ONLY, Fails::Block, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    emulated::reset();
    if (row.what == Fails::Sid)
      emulated::failCall(emulated::Op::AllocateAndInitializeSid,
                         row.failing == 0 ? 1 : row.failing,
                         ERROR_NOT_ENOUGH_MEMORY, row.failing == 0);
    else
      emulated::failAllocation(row.failing == 0 ? 1 : row.failing,
                               row.failing == 0);
    RuleSet set;
    std::memset(&set, 0xA5, sizeof(set));
    EXPECT_FALSE(buildRuleSet(row.mode, &set)) << row.name;
    EXPECT_EQ(set.count, 0u) << row.name;
    for (GrantAce *entry : set.entries) EXPECT_EQ(entry, nullptr) << row.name;
    EXPECT_EQ(emulated::callCount(emulated::Op::FreeSid),
              emulated::callCount(emulated::Op::AllocateAndInitializeSid) -
                  (row.what == Fails::Sid ? 1 : 0))
        << row.name << ": every SID made is released";
    EXPECT_EQ(emulated::liveBlocks(), 0) << row.name;
  }
}

// The count says which slots the set owns: slots behind it are left alone,
// so an empty set releases nothing even when its slots are not empty.
TEST_F(RuleSetTest, FreeingASetReleasesOnlyTheSlotsItCounts) {
  for (DWORD count = 0; count <= RULE_SET_CAPACITY; count++) {
    SCOPED_TRACE("count " + std::to_string(count));
    emulated::reset();
    RuleSet set = {};
    GrantAce *blocks[RULE_SET_CAPACITY];
    for (DWORD index = 0; index < RULE_SET_CAPACITY; index++) {
      blocks[index] = static_cast<GrantAce *>(emulatedMalloc(20));
      ASSERT_NE(blocks[index], nullptr);
      set.entries[index] = blocks[index];
    }
    set.count = count;
    freeRuleSet(&set);
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(emulated::liveBlocks(), long(RULE_SET_CAPACITY - count));
    for (DWORD index = count; index < RULE_SET_CAPACITY; index++)
      emulatedFree(blocks[index]);
  }
}

}  // namespace
