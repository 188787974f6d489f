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

// Builds the set of the mode into *ruleSet: Administrators and LocalSystem
// for MODE_ADMINS_ONLY, Authenticated Users before them for every other
// value. Returns false, with *ruleSet empty and nothing left allocated, when
// any grant cannot be built (its SID or block cannot be allocated): a set
// without one of its grants would write DACLs that leave that account out.
// The caller releases the grants with freeRuleSet.
bool buildRuleSet(int mode, RuleSet *ruleSet);

// Releases the grants of the set.
void freeRuleSet(RuleSet *ruleSet);
