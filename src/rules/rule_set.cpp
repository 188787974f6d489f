#include "rules/rule_set.h"

#include "setperm.h"

#include "platform/platform.h"

static void addGrant(RuleSet *ruleSet, GrantAce *grant) {
  if (grant != NULL) ruleSet->entries[ruleSet->count++] = grant;
}

RuleSet buildRuleSet(int mode) {
  RuleSet ruleSet;
  memset(&ruleSet, 0, sizeof(ruleSet));
  if (mode != MODE_ADMINS_ONLY)
    addGrant(&ruleSet, makeAuthenticatedUsersGrant());
  addGrant(&ruleSet, makeAdministratorsGrant());
  addGrant(&ruleSet, makeLocalSystemGrant());
  return ruleSet;
}

void freeRuleSet(RuleSet *ruleSet) {
  for (DWORD index = 0; index < ruleSet->count; index++) {
    if (ruleSet->entries[index] != NULL) free(ruleSet->entries[index]);
    ruleSet->entries[index] = NULL;
  }
  ruleSet->count = 0;
}
