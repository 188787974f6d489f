// Grant entries: the access-allowed ACEs the library writes, one per
// well-known account.
#pragma once

#include "platform/platform_api.h"

// One access-allowed ACE in the platform's own layout (header, mask, SID),
// in a heap block of exactly AceSize bytes, so that it can be copied and
// added to an ACL as it is.
typedef ACCESS_ALLOWED_ACE GrantAce;

// Every grant is inheritable by files and subdirectories, and nothing else.
#define GRANT_ACE_FLAGS (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)

#define FULL_CONTROL_MASK 0x101F01FFu      // GENERIC_ALL | FILE_ALL_ACCESS
#define READ_EXECUTE_MASK 0x001200A9u      // FILE_GENERIC_READ | _EXECUTE
#define READ_EXECUTE_NT4_MASK 0xA01200A9u  // the same with GENERIC_READ/EXECUTE

// Builds a grant of accessMask for sid (read, not kept). Returns null when
// memory runs out or the SID's length reads as 0; the caller releases the
// block with free.
GrantAce *makeGrantAce(PSID sid, DWORD accessMask);

// The three grants. Each returns null when its SID or block cannot be made;
// the caller releases the block with free.
GrantAce *makeAuthenticatedUsersGrant(void);
GrantAce *makeAdministratorsGrant(void);
GrantAce *makeLocalSystemGrant(void);
