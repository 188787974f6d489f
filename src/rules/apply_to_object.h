// The rewrite of one object's DACL: read it, summarise it, compose the new
// entries and write them. The only place the library changes anything.
#pragma once

#include "entry/failed_paths.h"
#include "rules/compose_rules.h"
#include "rules/grant_ace.h"

// The call's buffer for security descriptors: one heap block that every
// object's read reuses, replaced by a larger one when a descriptor does not
// fit. Zeroed at the start of the call; released with freeDescriptorBuffer.
struct DescriptorBuffer {
  BYTE *bytes;  // heap block, or null before the first read
  DWORD size;   // length of the block in bytes
};

// Releases the buffer's block and leaves it empty.
void freeDescriptorBuffer(DescriptorBuffer *buffer);

// What a caller may do around the rewrite of one object: the saved record
// appends the old DACL once it has been read, before anything else reads
// it (the summary folds the entries in the call's buffer); the dry run
// reports the entries composed instead of writing them.
struct WriteHook {
  // With the old descriptor as read, and what GetSecurityDescriptorDacl
  // found in it. Returns SETPERM_OK to go on, or a result that stops the
  // call with nothing written (SETPERM_NO_MEMORY, or the hook's own).
  int (*afterRead)(void *context, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                   BOOL daclPresent, PACL dacl);
  // With the entries composed. Returns SETPERM_OK to write them,
  // WRITE_HOOK_SKIP to leave the object as it is (and count it done), or a
  // result that stops the call with nothing written.
  int (*beforeWrite)(void *context, AceArray aceArray, DWORD aceCount);
  void *context;
};
#define WRITE_HOOK_SKIP (-1)

// Rewrites the DACL of the open object with the grants of ruleSet, each
// limited by the object's existing DACL; widePath is the object's text for
// the failed-path list. Everything goes through the handle, which must
// allow READ_CONTROL and WRITE_DAC. Returns SETPERM_OK; SETPERM_FAILED with
// the path appended to *failedPaths when the object cannot be read or
// written; or SETPERM_NO_MEMORY, with nothing written or recorded. hook
// (may be null) is asked before the write.
int applyToObject(HANDLE object, LPCWSTR widePath, GrantAce *const *ruleSet,
                  DWORD count, DescriptorBuffer *buffer,
                  FailedPath **failedPaths, const WriteHook *hook = NULL);

// Sets aceArray, in order, as the whole DACL of the open object; owner,
// group and SACL are left alone. Returns true when the DACL was replaced.
bool writeDacl(AceArray aceArray, DWORD count, HANDLE object);
