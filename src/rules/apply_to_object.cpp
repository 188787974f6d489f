#include "rules/apply_to_object.h"

#include "setperm.h"
#include "rules/sid_summary.h"

#include "platform/platform.h"

// The header and mask of every ACE, and the fixed part of a SID (revision,
// count, authority) ahead of its sub-authorities.
#define ACE_FIXED_SIZE 8
#define SID_FIXED_SIZE 8
// The header of a self-relative descriptor: revision, control and the
// offsets of owner, group, SACL and DACL.
#define SELF_RELATIVE_HEADER 20
// The smallest block the descriptor buffer grows to: room for the DACLs of
// most objects, so that the buffer rarely grows twice.
#define MIN_DESCRIPTOR_BUFFER 1024

// True when the ACL lies inside the descriptor buffer, at an address its
// 16-bit fields can be read at (the ACL record's own alignment, 2 bytes). A
// damaged descriptor whose ACL starts at an odd offset is refused rather
// than read misaligned.
static bool aclFitsBuffer(const ACL *acl, const BYTE *buffer, DWORD length) {
  const BYTE *start = (const BYTE *)acl;
  if (start < buffer || start > buffer + length) return false;
  if ((uintptr_t)start % alignof(ACL) != 0) return false;
  size_t room = (size_t)(buffer + length - start);
  return room >= sizeof(ACL) && acl->AclSize <= room;
}

// True when the ACE, and the SID that the summary will read from it, lie
// inside both the ACE's own size and the ACL. The platform hands out well-
// formed DACLs; this keeps a damaged one from being read past its end.
static bool aceIsWellFormed(ACE_HEADER *ace, const ACL *acl) {
  const BYTE *start = (const BYTE *)ace;
  const BYTE *aclEnd = (const BYTE *)acl + acl->AclSize;
  if (start < (const BYTE *)acl + sizeof(ACL) || start > aclEnd) return false;
  // An entry behind one of odd size cannot be read as an ACE.
  if ((uintptr_t)start % alignof(ACE_HEADER) != 0) return false;
  size_t room = (size_t)(aclEnd - start);
  if (room < ACE_FIXED_SIZE) return false;
  size_t size = ace->AceSize;
  if (size < ACE_FIXED_SIZE || size > room) return false;

  bool objectAce = ace->AceType == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
                   ace->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                   ace->AceType == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
  if (objectAce && size < ACE_FIXED_SIZE + sizeof(DWORD)) return false;
  size_t sidOffset = (size_t)((const BYTE *)aceSid(ace) - start);
  if (sidOffset + SID_FIXED_SIZE > size) return false;
  BYTE subAuthorities = start[sidOffset + 1];
  return sidOffset + SID_FIXED_SIZE + 4 * (size_t)subAuthorities <= size;
}

void freeDescriptorBuffer(DescriptorBuffer *buffer) {
  if (buffer->bytes != NULL) free(buffer->bytes);
  buffer->bytes = NULL;
  buffer->size = 0;
}

// Replaces the buffer's block with one of at least needed bytes. The old
// contents are not kept: the read that follows fills the new block.
static bool growDescriptorBuffer(DescriptorBuffer *buffer, DWORD needed) {
  DWORD size = needed < MIN_DESCRIPTOR_BUFFER ? MIN_DESCRIPTOR_BUFFER : needed;
  BYTE *bytes = (BYTE *)malloc(size);
  if (bytes == NULL) return false;
  freeDescriptorBuffer(buffer);
  buffer->bytes = bytes;
  buffer->size = size;
  return true;
}

// Reads the DACL part of the object's descriptor into the call's buffer and
// stores the descriptor's length. One read when it fits; otherwise the
// buffer grows to the length the platform asks for and the read is made
// once more. Returns SETPERM_OK, SETPERM_FAILED when the descriptor cannot
// be read (or grew again between the two reads) with *error set to the
// platform's error (0 when the read succeeded but gave no usable length),
// or SETPERM_NO_MEMORY.
static int readDescriptor(HANDLE object, DescriptorBuffer *buffer,
                          DWORD *length, DWORD *error) {
  for (int attempt = 0;; attempt++) {
    DWORD needed = 0;
    if (buffer->size > 0 &&
        GetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION,
                                buffer->bytes, buffer->size, &needed)) {
      // The platform reports the descriptor's length with the read; without
      // it, bytes an earlier object left in the buffer could be taken for
      // this one's.
      if (needed == 0 || needed > buffer->size) {
        *error = 0;
        return SETPERM_FAILED;
      }
      *length = needed;
      return SETPERM_OK;
    }
    *error = GetLastError();
    if (attempt == 1) return SETPERM_FAILED;  // grew again since the first
    if (buffer->size == 0) {
      GetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION, NULL, 0,
                              &needed);
      *error = GetLastError();
    }
    if (needed <= buffer->size) return SETPERM_FAILED;
    if (!growDescriptorBuffer(buffer, needed)) return SETPERM_NO_MEMORY;
  }
}

int applyToObject(HANDLE object, LPCWSTR widePath, GrantAce *const *ruleSet,
                  DWORD count, DescriptorBuffer *buffer,
                  FailedPath **failedPaths, const WriteHook *hook) {
  int result = SETPERM_OK;
  DWORD length = 0;
  BYTE *descriptor = NULL;
  SidSummaryEntry *summary = NULL;
  AceArray aceArray = NULL;
  DWORD aceCount = 0;
  BOOL daclPresent = FALSE;
  BOOL daclDefaulted = FALSE;
  PACL dacl = NULL;
  ACL_SIZE_INFORMATION sizeInformation;

  // Why the object is left alone should it fail: a DACL the library cannot
  // read unless the platform refused a call.
  LeftAloneReason reason = LEFT_BAD_DACL;
  DWORD error = 0;

  result = readDescriptor(object, buffer, &length, &error);
  if (result == SETPERM_NO_MEMORY) goto end;
  if (result == SETPERM_FAILED) {
    if (error != 0) reason = LEFT_REFUSED;
    goto objectFailed;
  }
  descriptor = buffer->bytes;
  // The buffer may hold an earlier object's bytes behind this descriptor; a
  // descriptor too short for its own header would have its DACL offset
  // read from them.
  if (length < SELF_RELATIVE_HEADER) goto objectFailed;
  if (!GetSecurityDescriptorDacl(descriptor, &daclPresent, &dacl,
                                 &daclDefaulted))
    goto objectFailed;

  if (daclPresent && dacl != NULL && !aclFitsBuffer(dacl, descriptor, length))
    goto objectFailed;
  if (hook != NULL) {
    // Before the summary folds the entries in the buffer.
    result =
        hook->afterRead(hook->context, descriptor, length, daclPresent, dacl);
    if (result != SETPERM_OK) goto end;
  }

  // No DACL and a null DACL alike leave the summary empty: every grant is
  // then written whole.
  if (daclPresent && dacl != NULL) {
    if (!GetAclInformation(dacl, &sizeInformation, sizeof(sizeInformation),
                           AclSizeInformation))
      goto objectFailed;
    for (DWORD index = 0; index < sizeInformation.AceCount; index++) {
      PVOID ace = NULL;
      if (!GetAce(dacl, index, &ace)) goto objectFailed;
      if (!aceIsWellFormed((ACE_HEADER *)ace, dacl)) goto objectFailed;
      SidSummaryEntry *folded = summarizeAce(summary, (ACE_HEADER *)ace);
      if (folded == NULL) {
        // A DACL built from part of the summary would grant too much.
        result = SETPERM_NO_MEMORY;
        goto end;
      }
      summary = folded;
    }
  }

  aceArray = composeRules(summary, ruleSet, count, &aceCount);
  if (aceArray == NULL) {
    // Out of memory while composing: stop like every other lack of memory,
    // with nothing written and nothing recorded.
    result = SETPERM_NO_MEMORY;
    goto end;
  }
  if (hook != NULL) {
    int verdict = hook->beforeWrite(hook->context, aceArray, aceCount);
    if (verdict != SETPERM_OK) {
      result = verdict == WRITE_HOOK_SKIP ? SETPERM_OK : verdict;
      goto end;
    }
  }
  if (writeDacl(aceArray, aceCount, object)) {
    result = SETPERM_OK;
    goto end;
  }
  reason = LEFT_REFUSED;
  error = GetLastError();

objectFailed:
  result = recordFailedPath(failedPaths, widePath, reason, error);

end:
  // The descriptor stays in the call's buffer for the next object.
  freeAceArray(aceArray, aceCount);
  freeSidSummary(summary);
  return result;
}

bool writeDacl(AceArray aceArray, DWORD count, HANDLE object) {
  DWORD aclSize = sizeof(ACL);
  for (DWORD index = 0; index < count; index++)
    aclSize += aceArray[index]->Header.AceSize;

  PACL acl = (PACL)malloc(aclSize);
  if (acl == NULL) return false;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  bool written = false;

  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) goto end;
  for (DWORD index = 0; index < count; index++) {
    if (!AddAce(acl, ACL_REVISION, MAXDWORD, aceArray[index],
                aceArray[index]->Header.AceSize))
      goto end;
  }

  // An absolute descriptor that refers to the ACL, which must therefore
  // outlive the set call. Its control word says DACL present and nothing
  // else, so the new DACL is neither protected nor marked auto-inherited;
  // the object's owner, group and SACL stay as they are because the set
  // call names the DACL alone. The call goes to this one object: unlike the
  // higher-level security calls it neither reads the parent nor marks the
  // entries inherited.
  descriptor = malloc(SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (descriptor == NULL) goto end;
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION))
    goto end;
  if (!SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) goto end;
  written = SetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION,
                                    descriptor) != 0;

end:
  free(acl);
  if (descriptor != NULL) free(descriptor);
  return written;
}
