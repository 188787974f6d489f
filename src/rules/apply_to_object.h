// The rewrite of one object's DACL: read it, summarise it, compose the new
// entries and write them. The only place the library changes anything.
#pragma once

#include "entry/failed_paths.h"
#include "rules/compose_rules.h"
#include "rules/grant_ace.h"

// Rewrites the DACL of widePath with the grants of ruleSet, each limited by
// the object's existing DACL. Returns SETPERM_OK; SETPERM_FAILED with the
// path appended to *failedPaths when the object cannot be read or written;
// or SETPERM_NO_MEMORY, with nothing written or recorded.
int applyToObject(LPCWSTR widePath, GrantAce *const *ruleSet, DWORD count,
                  FailedPath **failedPaths);

// Sets aceArray, in order, as the whole DACL of widePath; owner, group and
// SACL are left alone. Returns true when the DACL was replaced.
bool writeDacl(AceArray aceArray, DWORD count, LPCWSTR widePath);
