// Rule composition: the call's grants, each limited by what the object's
// existing DACL gave its account.
#pragma once

#include "rules/grant_ace.h"
#include "rules/sid_summary.h"

// The entries of one object's new DACL: copies of grants, in rule-set order.
// A heap array of heap copies; an empty array is a real block, not null.
typedef GrantAce **AceArray;

// Copies every grant of ruleSet and limits each copy by the summary entry of
// its account. A copy left with no right is kept with mask 0 ("named,
// nothing"), so that the DACL written reads back the same: composing over
// it gives it again. Returns the copies, all of them in rule-set order,
// and stores their number in outCount, or returns null (outCount
// untouched, nothing left allocated) when memory runs out. The caller
// releases the result with freeAceArray.
AceArray composeRules(SidSummaryEntry *summary, GrantAce *const *ruleSet,
                      DWORD count, DWORD *outCount);

// Releases the copies and the array; null releases nothing.
void freeAceArray(AceArray array, DWORD count);
