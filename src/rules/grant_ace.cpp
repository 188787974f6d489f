#include "rules/grant_ace.h"

#include "entry/platform_probe.h"

#include "platform/platform.h"

GrantAce *makeGrantAce(PSID sid, DWORD accessMask) {
  DWORD sidLength = GetLengthSid(sid);
  // A length the platform cannot report would give an entry without its
  // SID, which every write would carry; there is no grant then.
  if (sidLength == 0) return NULL;
  DWORD size = sidLength + 8;
  GrantAce *grant = (GrantAce *)malloc(size);
  if (grant == NULL) return NULL;
  grant->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
  grant->Header.AceFlags = GRANT_ACE_FLAGS;
  grant->Header.AceSize = (WORD)size;
  grant->Mask = accessMask;
  memcpy(&grant->SidStart, sid, sidLength);
  return grant;
}

// Builds the grant for the NT-authority SID with the given sub-authorities.
static GrantAce *makeNtAuthorityGrant(BYTE subAuthorityCount,
                                      DWORD subAuthority0, DWORD subAuthority1,
                                      DWORD accessMask) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID sid = NULL;
  GrantAce *grant = NULL;
  if (AllocateAndInitializeSid(&ntAuthority, subAuthorityCount, subAuthority0,
                               subAuthority1, 0, 0, 0, 0, 0, 0, &sid))
    grant = makeGrantAce(sid, accessMask);
  if (sid != NULL) FreeSid(sid);
  return grant;
}

GrantAce *makeAuthenticatedUsersGrant(void) {
  // On NT 4 the grant also carries GENERIC_READ and GENERIC_EXECUTE.
  DWORD mask = InterlockedCompareExchange(&ntFourPlatform, 0, 0) == 1
                   ? READ_EXECUTE_NT4_MASK
                   : READ_EXECUTE_MASK;
  return makeNtAuthorityGrant(1, SECURITY_AUTHENTICATED_USER_RID, 0, mask);
}

GrantAce *makeAdministratorsGrant(void) {
  return makeNtAuthorityGrant(2, SECURITY_BUILTIN_DOMAIN_RID,
                              DOMAIN_ALIAS_RID_ADMINS, FULL_CONTROL_MASK);
}

GrantAce *makeLocalSystemGrant(void) {
  return makeNtAuthorityGrant(1, SECURITY_LOCAL_SYSTEM_RID, 0,
                              FULL_CONTROL_MASK);
}
