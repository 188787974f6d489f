// Rule sets: the grants one call applies, in the order they are written.
#pragma once

#include "rules/grant_ace.h"

#define RULE_SET_CAPACITY 3

// The grants of one call, packed from the front. The set owns its grants;
// neither changes once built.
struct RuleSet {
  GrantAce *entries[RULE_SET_CAPACITY];  // entries 0 .. count-1 are set
  DWORD count;                           // 0 to 3
};

// Builds the set of the mode: Administrators and LocalSystem for
// MODE_ADMINS_ONLY, Authenticated Users before them for every other value.
// A grant that cannot be built is left out; the rest close up behind it.
// The caller releases the grants with freeRuleSet.
RuleSet buildRuleSet(int mode);

// Releases the grants of the set.
void freeRuleSet(RuleSet *ruleSet);
