// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer then keeps the input that broke it), and the invariants every
// composed DACL must keep whatever the existing one held.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dacl_reference.h"

#define FUZZ_CHECK(condition, message)                                 \
  do {                                                                 \
    if (!(condition)) {                                                \
      std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n",    \
                   std::string(message).c_str(), #condition, __FILE__, \
                   __LINE__);                                          \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

namespace fuzzcheck {

// The entries of a DACL the library composed, read back as grants, against
// the grants of the rule set (in rule order) and the DACL they were
// limited by: every rule account once, in rule order, inheritable by files
// and directories and nothing else, no right outside its grant, no right
// that a deny of the account named (conditional denies included), an entry
// without rights (mask 0, "named, nothing") only for an account the DACL
// names, and the whole grant for an account the DACL does not name.
inline void expectComposedInvariants(
    const std::vector<reference::Ace> &written,
    const std::vector<reference::Grant> &grants,
    const std::vector<reference::Ace> &dacl) {
  size_t next = 0;  // the first grant the next entry may stand for
  for (const reference::Ace &entry : written) {
    FUZZ_CHECK(entry.type == 0, "an entry that is not access-allowed");
    FUZZ_CHECK(entry.flags == 3, "entry flags other than OI|CI");
    size_t index = next;
    while (index < grants.size() && grants[index].sid != entry.sid) index++;
    FUZZ_CHECK(index < grants.size(),
               "an entry for an account outside the rule set, or out of "
               "rule order");
    FUZZ_CHECK((entry.mask & ~grants[index].mask) == 0,
               "an entry with a right its grant does not hold");
    for (const reference::Ace &ace : dacl)
      FUZZ_CHECK(!reference::isDenyType(ace.type) || ace.sid != entry.sid ||
                     (entry.mask & reference::deniedBy(ace.mask)) == 0,
                 "an entry with a right a deny of its account named");
    FUZZ_CHECK(index == next, "a grant left out");
    next = index + 1;
  }
  FUZZ_CHECK(written.size() == grants.size(), "a grant left out at the end");
  for (const reference::Grant &grant : grants) {
    bool named = false;
    for (const reference::Ace &ace : dacl)
      named = named || (reference::validSid(ace.sid) && ace.sid == grant.sid);
    for (const reference::Ace &entry : written)
      FUZZ_CHECK(named || entry.sid != grant.sid || entry.mask != 0,
                 "an entry without rights for an account the DACL does not "
                 "name");
    if (named) continue;
    bool whole = false;
    for (const reference::Ace &entry : written)
      whole = whole || (entry.sid == grant.sid && entry.mask == grant.mask);
    FUZZ_CHECK(whole,
               "an account the DACL does not name lost part of its "
               "grant");
  }
}

// The same entries as the reference gives them.
inline void expectSameAsReference(const std::vector<reference::Ace> &written,
                                  const std::vector<reference::Grant> &want) {
  FUZZ_CHECK(written.size() == want.size(),
             "entry count " + std::to_string(written.size()) + ", reference " +
                 std::to_string(want.size()));
  for (size_t index = 0; index < want.size(); index++) {
    FUZZ_CHECK(written[index].sid == want[index].sid,
               "entry " + std::to_string(index) +
                   " for another account than "
                   "the reference");
    FUZZ_CHECK(written[index].mask == want[index].mask,
               "entry " + std::to_string(index) + " mask " +
                   std::to_string(written[index].mask) + ", reference " +
                   std::to_string(want[index].mask));
  }
}

}  // namespace fuzzcheck
