/*
 * Collects a call's grants in a fixed array that owns them, all or none.
 */
#include "rules/rule_set.h"

#include "setperm.h"

#include "platform/platform.h"

// Stores the grant behind the others; false for one that was not built.
static bool addGrant(RuleSet *ruleSet, GrantAce *grant) {
  if (grant == NULL) return false;
  ruleSet->entries[ruleSet->count++] = grant;
  return true;
}

bool buildRuleSet(int mode, RuleSet *ruleSet) {
  // The zero count starts addGrant at slot 0 and lets freeRuleSet run even when the first grant
  // fails.
  memset(ruleSet, 0, sizeof(*ruleSet));
  bool built = true;
  if (mode != MODE_ADMINS_ONLY)
    built = addGrant(ruleSet, makeAuthenticatedUsersGrant());
  // Once a grant has failed, && skips the remaining makers.
  built = built && addGrant(ruleSet, makeAdministratorsGrant());
  built = built && addGrant(ruleSet, makeLocalSystemGrant());
  if (!built) freeRuleSet(ruleSet);
  return built;
}

void freeRuleSet(RuleSet *ruleSet) {
  for (DWORD index = 0; index < ruleSet->count; index++) {
    if (ruleSet->entries[index] != NULL) free(ruleSet->entries[index]);
    ruleSet->entries[index] = NULL;
  }
  // A second release then finds nothing to free.
  ruleSet->count = 0;
}
