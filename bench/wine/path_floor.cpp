#include "floor_walk.h"

#include <wchar.h>

namespace {

// The descriptor and its DACL, built once: the 8-byte ACL header and three
// grants of 20, 24 and 20 bytes, exactly the size the library gives it.
BYTE floorAcl[8 + 20 + 24 + 20];
SECURITY_DESCRIPTOR floorDescriptor;

// Large enough for any descriptor Wine reports; the read goes here instead
// of a fresh heap block, so the floor spends nothing on memory.
BYTE readBuffer[64 * 1024];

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

void floorObject(const wchar_t *path, FloorCounts *counts) {
  counts->objects++;
  DWORD needed = 0;
  GetFileSecurityW(path, DACL_SECURITY_INFORMATION, NULL, 0, &needed);
  if (needed == 0 || needed > sizeof(readBuffer) ||
      !GetFileSecurityW(path, DACL_SECURITY_INFORMATION, readBuffer, needed,
                        &needed) ||
      !SetFileSecurityW(path, DACL_SECURITY_INFORMATION, &floorDescriptor))
    counts->failed++;
}

void floorTree(const wchar_t *directory, FloorCounts *counts) {
  floorObject(directory, counts);

  size_t length = wcslen(directory);
  if (length > MAX_PATH - 3) return;
  wchar_t pattern[MAX_PATH];
  wcscpy(pattern, directory);
  wcscat(pattern, L"\\*");

  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(pattern, &entry);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    const wchar_t *name = entry.cFileName;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) continue;
    if (length + 1 + wcslen(name) > MAX_PATH - 1) continue;
    wchar_t child[MAX_PATH];
    wcscpy(child, directory);
    wcscat(child, L"\\");
    wcscat(child, name);
    DWORD attributes = GetFileAttributesW(child);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      counts->failed++;
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      floorTree(child, counts);
    } else {
      floorObject(child, counts);
    }
  } while (FindNextFileW(find, &entry) == TRUE);
  FindClose(find);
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
         InitializeSecurityDescriptor(&floorDescriptor,
                                      SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&floorDescriptor, TRUE, (PACL)floorAcl,
                                   FALSE);
}

FloorCounts floorWalk(const wchar_t *path) {
  FloorCounts counts = {0, 0};
  DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    counts.failed++;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    floorTree(path, &counts);
  } else {
    floorObject(path, &counts);
  }
  return counts;
}
