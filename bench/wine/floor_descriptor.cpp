#include "floor_walk.h"

namespace {

// The DACL: the 8-byte ACL header and three grants of 20, 24 and 20 bytes,
// exactly the size the library gives it.
BYTE floorAcl[8 + 20 + 24 + 20];
SECURITY_DESCRIPTOR descriptor;

bool addGrant(BYTE subCount, DWORD sub0, DWORD sub1, DWORD mask) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = NULL;
  if (!AllocateAndInitializeSid(&nt, subCount, sub0, sub1, 0, 0, 0, 0, 0, 0,
                                &sid))
    return false;
  BOOL added = AddAccessAllowedAceEx((PACL)floorAcl, ACL_REVISION,
                                     OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                     mask, sid);
  FreeSid(sid);
  return added != FALSE;
}

}  // namespace

bool buildFloorDescriptor(void) {
  // Rule-set order: Authenticated Users, Administrators, LocalSystem; the
  // LocalSystem grant limited by the 0x001F01FF Wine reports for it.
  return InitializeAcl((PACL)floorAcl, sizeof(floorAcl), ACL_REVISION) &&
         addGrant(1, SECURITY_AUTHENTICATED_USER_RID, 0, 0x001200A9) &&
         addGrant(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                  0x101F01FF) &&
         addGrant(1, SECURITY_LOCAL_SYSTEM_RID, 0, 0x001F01FF) &&
         InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, (PACL)floorAcl, FALSE);
}

PSECURITY_DESCRIPTOR floorDescriptor(void) { return &descriptor; }
