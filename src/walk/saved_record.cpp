#include "walk/saved_record.h"

#include "setperm.h"
#include "rules/grant_ace.h"

#include "platform/platform.h"

#define FRAME_OBJECT 1
#define FRAME_END 2
#define OBJECT_FIXED 24   // object payload before its path
#define END_PAYLOAD 12    // end payload
#define FRAME_OVERHEAD 8  // length before, checksum after
// A longer top or relative path than the platform's paths can hold, or a
// DACL longer than an ACL can be, is damage.
#define MAX_PATH_UNITS 32767u
#define MAX_DACL_BYTES 65535u
// The DACL's control bits a restore writes back.
#define DACL_CONTROL_BITS                                           \
  (SE_DACL_DEFAULTED | SE_DACL_AUTO_INHERITED | SE_DACL_PROTECTED | \
   0x0100 /* SE_DACL_AUTO_INHERIT_REQ */)
#define READ_CHUNK 65536u

static const BYTE recordMagic[8] = {'S', 'E', 'T', 'P', 'E', 'R', 'M', 0x1A};

// ---------------------------------------------------------------- bytes

static void put16(BYTE *p, WORD value) {
  p[0] = (BYTE)value;
  p[1] = (BYTE)(value >> 8);
}

static void put32(BYTE *p, DWORD value) {
  for (int i = 0; i < 4; i++) p[i] = (BYTE)(value >> (8 * i));
}

static void put64(BYTE *p, ULONGLONG value) {
  for (int i = 0; i < 8; i++) p[i] = (BYTE)(value >> (8 * i));
}

static WORD get16(const BYTE *p) { return (WORD)(p[0] | (p[1] << 8)); }

static DWORD get32(const BYTE *p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) |
         ((DWORD)p[3] << 24);
}

static ULONGLONG get64(const BYTE *p) {
  return (ULONGLONG)get32(p) | ((ULONGLONG)get32(p + 4) << 32);
}

// CRC-32 (the polynomial of zip and PNG), bitwise: a frame is a few hundred
// bytes, next to two system calls.
static DWORD crc32Update(DWORD crc, const BYTE *bytes, size_t length) {
  crc = ~crc;
  for (size_t i = 0; i < length; i++) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; bit++)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

static void putText(BYTE *p, const WCHAR *text, size_t length) {
  for (size_t i = 0; i < length; i++) put16(p + 2 * i, (WORD)text[i]);
}

// ------------------------------------------------------------- identity

bool queryRecordIdentity(HANDLE object, RecordIdentity *identity) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(object, &information)) return false;
  identity->volumeSerial = information.dwVolumeSerialNumber;
  identity->fileId =
      ((ULONGLONG)information.nFileIndexHigh << 32) | information.nFileIndexLow;
  return true;
}

// ---------------------------------------------------------------- SIDs

// True when the platform is Wine: every program runs as one Unix user
// there, and a file's owner and DACL are read from its Unix owner and mode.
static bool platformIsWine(void) {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
#else
  return false;
#endif
}

// The SIDs trusted with a record: Administrators and LocalSystem, and under
// Wine the process's own user. Null entries could not be made.
struct TrustedSids {
  PSID administrators;
  PSID localSystem;
  BYTE *user;  // heap copy of the token's user SID, under Wine only
};

// A new SID of Administrators (FreeSid releases it), or NULL.
static PSID newAdministratorsSid(void) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID sid = NULL;
  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &sid))
    return NULL;
  return sid;
}

static bool makeTrustedSids(TrustedSids *sids, bool wine) {
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  sids->localSystem = NULL;
  sids->user = NULL;
  sids->administrators = newAdministratorsSid();
  if (!AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0,
                                0, 0, 0, 0, 0, 0, &sids->localSystem))
    sids->localSystem = NULL;
  if (sids->administrators == NULL || sids->localSystem == NULL) return false;
  if (!wine) return true;
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  BYTE *user = NULL;
  GetTokenInformation(token, TokenUser, NULL, 0, &needed);
  if (needed >= sizeof(TOKEN_USER)) user = (BYTE *)malloc(needed);
  if (user != NULL &&
      !GetTokenInformation(token, TokenUser, user, needed, &needed)) {
    free(user);
    user = NULL;
  }
  CloseHandle(token);
  sids->user = user;
  return user != NULL;
}

static PSID trustedUser(const TrustedSids *sids) {
  return sids->user == NULL ? NULL : ((TOKEN_USER *)sids->user)->User.Sid;
}

static void freeTrustedSids(TrustedSids *sids) {
  if (sids->administrators != NULL) FreeSid(sids->administrators);
  if (sids->localSystem != NULL) FreeSid(sids->localSystem);
  if (sids->user != NULL) free(sids->user);
}

static bool isTrusted(const TrustedSids *sids, PSID sid, bool owner) {
  PSID user = trustedUser(sids);
  // Under Wine the owner is the file's Unix owner: only the process's own
  // user is trusted with it.
  if (user != NULL && owner) return EqualSid(sid, user) != 0;
  if (user != NULL && EqualSid(sid, user)) return true;
  return EqualSid(sid, sids->administrators) ||
         EqualSid(sid, sids->localSystem);
}

// ---------------------------------------------------------------- write

// Rights that let an account change what the record says, or give itself
// the right to.
#define RECORD_WRITE_RIGHTS                                       \
  (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | \
   GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED)

// A copy of the grant for the record's own DACL, inherited by nothing.
static bool addRecordGrant(PACL acl, GrantAce *grant) {
  if (grant == NULL) return false;
  grant->Header.AceFlags = 0;
  grant->Mask = FILE_ALL_ACCESS;
  bool added =
      AddAce(acl, ACL_REVISION, MAXDWORD, grant, grant->Header.AceSize) != 0;
  free(grant);
  return added;
}

// Creates the record file: new, owned by Administrators, its DACL
// protected and granting Administrators and LocalSystem alone. The owner is
// named, not left to the token: an administrator's token may make its user
// the owner of what it creates, and a restore refuses such a record; a
// token that cannot give the file to Administrators (one not elevated)
// fails here, with ERROR_INVALID_OWNER, before any DACL is written.
// Returns the handle, or INVALID_HANDLE_VALUE with *result set.
static HANDLE createRecordFile(LPCWSTR recordPath, int *result) {
  HANDLE file = INVALID_HANDLE_VALUE;
  PSID administrators = NULL;
  DWORD aclSize = sizeof(ACL) + 2 * (8 + 8 + 4 * 2);
  PACL acl = (PACL)malloc(aclSize);
  PSECURITY_DESCRIPTOR descriptor = malloc(SECURITY_DESCRIPTOR_MIN_LENGTH);
  SECURITY_ATTRIBUTES attributes;
  *result = SETPERM_NO_MEMORY;
  if (acl == NULL || descriptor == NULL) goto end;
  *result = SETPERM_RECORD_FAILED;
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) goto end;
  if (!addRecordGrant(acl, makeAdministratorsGrant()) ||
      !addRecordGrant(acl, makeLocalSystemGrant()))
    goto end;
  administrators = newAdministratorsSid();
  if (administrators == NULL) goto end;
  if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(descriptor, administrators, FALSE) ||
      !SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED,
                                    SE_DACL_PROTECTED))
    goto end;
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;
  // Nobody else may open it while it is written.
  file = CreateFileW(recordPath, GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, NULL);
  if (file != INVALID_HANDLE_VALUE) *result = SETPERM_OK;

end:
  if (administrators != NULL) FreeSid(administrators);
  if (acl != NULL) free(acl);
  if (descriptor != NULL) free(descriptor);
  return file;
}

// Makes room for a frame of size bytes.
static bool reserveFrame(RecordWriter *writer, size_t size) {
  if (size <= writer->frameCapacity) return true;
  size_t capacity = writer->frameCapacity * 2;
  if (capacity < size) capacity = size;
  if (capacity < 512) capacity = 512;
  BYTE *frame = (BYTE *)malloc(capacity);
  if (frame == NULL) return false;
  if (writer->frame != NULL) free(writer->frame);
  writer->frame = frame;
  writer->frameCapacity = (DWORD)capacity;
  return true;
}

// Writes size bytes of writer->frame in one call, which has returned (all
// of them handed to the file system) or failed when this returns.
static bool writeAll(HANDLE file, const BYTE *bytes, size_t size) {
  while (size > 0) {
    DWORD written = 0;
    if (!WriteFile(file, bytes, (DWORD)size, &written, NULL) || written == 0)
      return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Frames the payload at writer->frame + 4 and writes it.
static bool writeFrame(RecordWriter *writer, DWORD payloadLength) {
  BYTE *frame = writer->frame;
  put32(frame, payloadLength);
  put32(frame + 4 + payloadLength,
        crc32Update(0, frame, 4 + (size_t)payloadLength));
  return writeAll(writer->file, frame, payloadLength + FRAME_OVERHEAD);
}

int createRecord(RecordWriter *writer, LPCWSTR recordPath, LPCWSTR topPath,
                 int mode, const RecordIdentity *top) {
  memset(writer, 0, sizeof(*writer));
  writer->file = INVALID_HANDLE_VALUE;
  size_t topLength = wcslen(topPath);
  if (topLength > MAX_PATH_UNITS) return SETPERM_RECORD_FAILED;
  size_t size = RECORD_HEADER_SIZE + 2 * topLength;
  if (!reserveFrame(writer, size)) return SETPERM_NO_MEMORY;
  int result = SETPERM_OK;
  writer->file = createRecordFile(recordPath, &result);
  if (writer->file == INVALID_HANDLE_VALUE) {
    abandonRecord(writer);
    return result;
  }
  BYTE *header = writer->frame;
  memcpy(header, recordMagic, 8);
  put32(header + 8, RECORD_VERSION);
  put32(header + 12, (DWORD)mode);
  put32(header + 16, top->volumeSerial);
  put32(header + 20, 0);
  put64(header + 24, top->fileId);
  put32(header + 32, (DWORD)topLength);
  putText(header + RECORD_HEADER_SIZE, topPath, topLength);
  DWORD crc = crc32Update(0, header, 36);
  crc = crc32Update(crc, header + RECORD_HEADER_SIZE, 2 * topLength);
  put32(header + 36, crc);
  if (!writeAll(writer->file, header, size)) {
    abandonRecord(writer);
    return SETPERM_RECORD_FAILED;
  }
  writer->lastFlush = GetTickCount();
  return SETPERM_OK;
}

int appendRecord(RecordWriter *writer, const WCHAR *relative,
                 size_t relativeLength, ULONGLONG fileId,
                 PSECURITY_DESCRIPTOR descriptor, BOOL daclPresent, PACL dacl) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(descriptor, &control, &revision))
    return SETPERM_RECORD_FAILED;
  BYTE state = !daclPresent ? 0 : dacl == NULL ? 1 : 2;
  DWORD daclLength = state == 2 ? dacl->AclSize : 0;
  if (relativeLength > MAX_PATH_UNITS) return SETPERM_RECORD_FAILED;
  DWORD payload = OBJECT_FIXED + 2 * (DWORD)relativeLength + daclLength;
  if (!reserveFrame(writer, (size_t)payload + FRAME_OVERHEAD))
    return SETPERM_NO_MEMORY;
  BYTE *p = writer->frame + 4;
  p[0] = FRAME_OBJECT;
  p[1] = state;
  put16(p + 2, (WORD)(control & DACL_CONTROL_BITS));
  put32(p + 4, writer->sequence);
  put64(p + 8, fileId);
  put32(p + 16, (DWORD)relativeLength);
  put32(p + 20, daclLength);
  putText(p + OBJECT_FIXED, relative, relativeLength);
  if (daclLength != 0)
    memcpy(p + OBJECT_FIXED + 2 * relativeLength, dacl, daclLength);
  if (!writeFrame(writer, payload)) return SETPERM_RECORD_FAILED;
  writer->sequence++;
  DWORD now = GetTickCount();
  if (++writer->sinceFlush >= RECORD_FLUSH_INTERVAL ||
      now - writer->lastFlush >= RECORD_FLUSH_MILLISECONDS) {
    if (!FlushFileBuffers(writer->file)) return SETPERM_RECORD_FAILED;
    writer->sinceFlush = 0;
    writer->lastFlush = now;
  }
  return SETPERM_OK;
}

int finishRecord(RecordWriter *writer) {
  int result = SETPERM_RECORD_FAILED;
  if (reserveFrame(writer, END_PAYLOAD + FRAME_OVERHEAD)) {
    BYTE *p = writer->frame + 4;
    memset(p, 0, END_PAYLOAD);
    p[0] = FRAME_END;
    put32(p + 4, writer->sequence);
    if (writeFrame(writer, END_PAYLOAD) && FlushFileBuffers(writer->file))
      result = SETPERM_OK;
  }
  if (!CloseHandle(writer->file)) result = SETPERM_RECORD_FAILED;
  writer->file = INVALID_HANDLE_VALUE;
  abandonRecord(writer);
  return result;
}

void abandonRecord(RecordWriter *writer) {
  if (writer->file != INVALID_HANDLE_VALUE && writer->file != NULL) {
    FlushFileBuffers(writer->file);
    CloseHandle(writer->file);
  }
  writer->file = INVALID_HANDLE_VALUE;
  if (writer->frame != NULL) free(writer->frame);
  writer->frame = NULL;
  writer->frameCapacity = 0;
}

// ----------------------------------------------------------------- trust

// Reads the owner and DACL of the open record and judges them. Returns
// RECORD_ACCEPTED, a refusal, or RECORD_UNREADABLE with *error set;
// *noMemory when memory ran out.
static RecordRefusal judgeRecordFile(HANDLE file, DWORD *error,
                                     bool *noMemory) {
  RecordRefusal verdict = RECORD_UNREADABLE;
  BYTE *descriptor = NULL;
  DWORD needed = 0;
  PSID owner = NULL;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = NULL;
  ACL_SIZE_INFORMATION size;
  TrustedSids sids;
  bool wine = platformIsWine();
  bool sidsMade = makeTrustedSids(&sids, wine);
  *noMemory = false;
  if (!sidsMade) {
    *error = GetLastError();
    goto end;
  }
  GetKernelObjectSecurity(
      file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, NULL, 0,
      &needed);
  if (needed == 0) {
    *error = GetLastError();
    goto end;
  }
  descriptor = (BYTE *)malloc(needed);
  if (descriptor == NULL) {
    *noMemory = true;
    goto end;
  }
  if (!GetKernelObjectSecurity(
          file, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          descriptor, needed, &needed) ||
      !GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    *error = GetLastError();
    goto end;
  }
  if (owner == NULL || !isTrusted(&sids, owner, true)) {
    verdict = RECORD_UNTRUSTED_OWNER;
    goto end;
  }
  // No DACL, or a null one, lets everyone write.
  verdict = RECORD_WRITABLE;
  if (!present || dacl == NULL) goto end;
  if (!GetAclInformation(dacl, &size, sizeof(size), AclSizeInformation))
    goto end;
  for (DWORD index = 0; index < size.AceCount; index++) {
    ACE_HEADER *ace = NULL;
    if (!GetAce(dacl, index, (PVOID *)&ace)) goto end;
    if (ace->AceFlags & INHERIT_ONLY_ACE) continue;
    BYTE type = ace->AceType;
    if (type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE)
      continue;
    if (type != ACCESS_ALLOWED_ACE_TYPE) {
      // An allow entry of a kind this check does not read (object and
      // callback entries): refused whatever it grants.
      if (type == SYSTEM_AUDIT_ACE_TYPE) continue;
      goto end;
    }
    ACCESS_ALLOWED_ACE *allowed = (ACCESS_ALLOWED_ACE *)ace;
    if (!(allowed->Mask & RECORD_WRITE_RIGHTS)) continue;
    if (!isTrusted(&sids, (PSID)&allowed->SidStart, false)) goto end;
  }
  verdict = RECORD_ACCEPTED;

end:
  if (descriptor != NULL) free(descriptor);
  freeTrustedSids(&sids);
  return verdict;
}

// ------------------------------------------------------------------ read

// Reads the whole open file into a heap block.
static int readWhole(HANDLE file, BYTE **bytes, DWORD *size, DWORD *error) {
  BYTE *block = NULL;
  size_t capacity = 0;
  size_t length = 0;
  for (;;) {
    if (capacity - length < READ_CHUNK) {
      size_t grown = capacity == 0 ? READ_CHUNK : capacity * 2;
      if (grown > 0x7FFFFFFFu) {
        if (block != NULL) free(block);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return SETPERM_RECORD_REFUSED;
      }
      BYTE *larger = (BYTE *)malloc(grown);
      if (larger == NULL) {
        if (block != NULL) free(block);
        return SETPERM_NO_MEMORY;
      }
      if (block != NULL) {
        memcpy(larger, block, length);
        free(block);
      }
      block = larger;
      capacity = grown;
    }
    DWORD read = 0;
    if (!ReadFile(file, block + length, (DWORD)(capacity - length), &read,
                  NULL)) {
      *error = GetLastError();
      free(block);
      return SETPERM_RECORD_REFUSED;
    }
    if (read == 0) break;
    length += read;
  }
  *bytes = block;
  *size = (DWORD)length;
  return SETPERM_OK;
}

// True when the relative path names an object below the top: "" (the top)
// or names joined by "\", none empty, "." or "..", none holding a
// separator, a drive's colon or a terminator.
static bool relativePathIsSound(const WCHAR *path, DWORD length) {
  DWORD start = 0;
  if (length == 0) return true;
  for (DWORD i = 0; i <= length; i++) {
    if (i < length && path[i] != '\\') {
      WCHAR c = path[i];
      if (c == 0 || c == '/' || c == ':') return false;
      continue;
    }
    DWORD nameLength = i - start;
    if (nameLength == 0) return false;
    if (nameLength <= 2 && path[start] == '.' &&
        (nameLength == 1 || path[start + 1] == '.'))
      return false;
    start = i + 1;
  }
  return true;
}

// The sort of the index by identity: a heap sort, in place, no recursion.
static void siftDown(DWORD *order, const RecordObject *objects, size_t root,
                     size_t count) {
  for (;;) {
    size_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count &&
        objects[order[child + 1]].fileId > objects[order[child]].fileId)
      child++;
    if (objects[order[root]].fileId >= objects[order[child]].fileId) return;
    DWORD swap = order[root];
    order[root] = order[child];
    order[child] = swap;
    root = child;
  }
}

static void sortById(DWORD *order, const RecordObject *objects, size_t count) {
  for (size_t i = count / 2; i-- > 0;) siftDown(order, objects, i, count);
  for (size_t end = count; end-- > 1;) {
    DWORD swap = order[0];
    order[0] = order[end];
    order[end] = swap;
    siftDown(order, objects, 0, end);
  }
}

// Checks the header and every frame of the bytes and fills the objects.
static RecordRefusal parseRecord(LoadedRecord *record, bool acceptTruncated,
                                 bool *noMemory) {
  const BYTE *bytes = record->bytes;
  DWORD size = record->size;
  *noMemory = false;
  if (size < RECORD_HEADER_SIZE || memcmp(bytes, recordMagic, 8) != 0)
    return RECORD_DAMAGED;
  if (get32(bytes + 8) != RECORD_VERSION) return RECORD_UNKNOWN_VERSION;
  DWORD topLength = get32(bytes + 32);
  if (topLength == 0 || topLength > MAX_PATH_UNITS ||
      RECORD_HEADER_SIZE + 2 * (size_t)topLength > size)
    return RECORD_DAMAGED;
  DWORD crc = crc32Update(0, bytes, 36);
  crc = crc32Update(crc, bytes + RECORD_HEADER_SIZE, 2 * (size_t)topLength);
  if (crc != get32(bytes + 36)) return RECORD_DAMAGED;
  record->mode = (int)get32(bytes + 12);
  record->top.volumeSerial = get32(bytes + 16);
  record->top.fileId = get64(bytes + 24);
  record->topPath = (WCHAR *)malloc(((size_t)topLength + 1) * sizeof(WCHAR));
  if (record->topPath == NULL) {
    *noMemory = true;
    return RECORD_DAMAGED;
  }
  for (DWORD i = 0; i < topLength; i++) {
    record->topPath[i] = (WCHAR)get16(bytes + RECORD_HEADER_SIZE + 2 * i);
    if (record->topPath[i] == 0) return RECORD_DAMAGED;
  }
  record->topPath[topLength] = 0;

  // Two passes: count the object frames and the path units, then fill.
  size_t start = RECORD_HEADER_SIZE + 2 * (size_t)topLength;
  DWORD count = 0;
  size_t pathUnits = 0;
  bool ended = false;
  size_t offset = start;
  while (offset < size) {
    if (ended) return RECORD_DAMAGED;  // bytes after the end frame
    if (size - offset < FRAME_OVERHEAD ||
        get32(bytes + offset) > size - offset - FRAME_OVERHEAD) {
      if (!acceptTruncated) return RECORD_TRUNCATED;
      record->truncated = true;
      break;
    }
    DWORD length = get32(bytes + offset);
    const BYTE *p = bytes + offset + 4;
    if (crc32Update(0, bytes + offset, 4 + (size_t)length) != get32(p + length))
      return RECORD_DAMAGED;
    if (length >= 1 && p[0] == FRAME_END) {
      if (length != END_PAYLOAD || get32(p + 4) != count) return RECORD_DAMAGED;
      ended = true;
    } else if (length >= OBJECT_FIXED && p[0] == FRAME_OBJECT) {
      DWORD pathLength = get32(p + 16);
      DWORD daclLength = get32(p + 20);
      BYTE state = p[1];
      if (get32(p + 4) != count || pathLength > MAX_PATH_UNITS ||
          daclLength > MAX_DACL_BYTES || state > 2 ||
          (state != 2 && daclLength != 0) ||
          length != OBJECT_FIXED + 2 * pathLength + daclLength)
        return RECORD_DAMAGED;
      if (state == 2) {
        const BYTE *acl = p + OBJECT_FIXED + 2 * pathLength;
        if (daclLength < sizeof(ACL) || get16(acl + 2) != daclLength ||
            (acl[0] != ACL_REVISION && acl[0] != ACL_REVISION_DS))
          return RECORD_DAMAGED;
      }
      count++;
      pathUnits += pathLength;
    } else {
      return RECORD_DAMAGED;
    }
    offset += FRAME_OVERHEAD + (size_t)length;
  }
  if (!ended) {
    if (!acceptTruncated) return RECORD_TRUNCATED;
    record->truncated = true;
  }

  record->objects =
      (RecordObject *)malloc((count == 0 ? 1 : count) * sizeof(RecordObject));
  record->byId = (DWORD *)malloc((count == 0 ? 1 : count) * sizeof(DWORD));
  record->paths =
      (WCHAR *)malloc((pathUnits == 0 ? 1 : pathUnits) * sizeof(WCHAR));
  if (record->objects == NULL || record->byId == NULL ||
      record->paths == NULL) {
    *noMemory = true;
    return RECORD_DAMAGED;
  }
  WCHAR *text = record->paths;
  offset = start;
  for (DWORD index = 0; index < count;) {
    DWORD length = get32(bytes + offset);
    const BYTE *p = bytes + offset + 4;
    offset += FRAME_OVERHEAD + (size_t)length;
    if (p[0] != FRAME_OBJECT) continue;
    RecordObject *object = &record->objects[index];
    object->daclState = p[1];
    object->control = (WORD)(get16(p + 2) & DACL_CONTROL_BITS);
    object->fileId = get64(p + 8);
    object->pathLength = get32(p + 16);
    object->daclLength = get32(p + 20);
    for (DWORD i = 0; i < object->pathLength; i++)
      text[i] = (WCHAR)get16(p + OBJECT_FIXED + 2 * i);
    object->path = text;
    text += object->pathLength;
    object->dacl = p + OBJECT_FIXED + 2 * object->pathLength;
    object->state = RESTORE_PENDING;
    if (!relativePathIsSound(object->path, object->pathLength))
      return RECORD_BAD_PATH;
    // The path "" is the top's, and only the top's.
    if ((object->pathLength == 0) != (object->fileId == record->top.fileId))
      return RECORD_DAMAGED;
    record->byId[index] = index;
    index++;
  }
  record->count = count;
  sortById(record->byId, record->objects, count);
  for (DWORD i = 1; i < count; i++) {
    if (record->objects[record->byId[i]].fileId ==
        record->objects[record->byId[i - 1]].fileId)
      return RECORD_DUPLICATE;
  }
  return RECORD_ACCEPTED;
}

int loadRecord(LPCWSTR recordPath, bool acceptTruncated, LoadedRecord *record,
               RecordRefusal *refusal, DWORD *error) {
  memset(record, 0, sizeof(*record));
  *refusal = RECORD_ACCEPTED;
  *error = ERROR_SUCCESS;
  // Nobody may write the file while it is judged and read: the handle
  // shares reading alone, and both steps go through it.
  HANDLE file =
      CreateFileW(recordPath, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                  NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    *refusal = RECORD_UNREADABLE;
    return SETPERM_RECORD_REFUSED;
  }
  bool noMemory = false;
  int result = SETPERM_OK;
  *refusal = judgeRecordFile(file, error, &noMemory);
  if (noMemory) {
    result = SETPERM_NO_MEMORY;
  } else if (*refusal != RECORD_ACCEPTED) {
    result = SETPERM_RECORD_REFUSED;
  } else {
    result = readWhole(file, &record->bytes, &record->size, error);
    if (result == SETPERM_RECORD_REFUSED) *refusal = RECORD_UNREADABLE;
  }
  CloseHandle(file);
  if (result == SETPERM_OK) {
    *refusal = parseRecord(record, acceptTruncated, &noMemory);
    if (noMemory)
      result = SETPERM_NO_MEMORY;
    else if (*refusal != RECORD_ACCEPTED)
      result = SETPERM_RECORD_REFUSED;
  }
  if (result != SETPERM_OK) freeLoadedRecord(record);
  if (result == SETPERM_NO_MEMORY) *refusal = RECORD_ACCEPTED;
  return result;
}

RecordObject *findRecordObject(const LoadedRecord *record, ULONGLONG fileId) {
  size_t low = 0;
  size_t high = record->count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    RecordObject *object = &record->objects[record->byId[middle]];
    if (object->fileId == fileId) return object;
    if (object->fileId < fileId)
      low = middle + 1;
    else
      high = middle;
  }
  return NULL;
}

void freeLoadedRecord(LoadedRecord *record) {
  if (record->bytes != NULL) free(record->bytes);
  if (record->topPath != NULL) free(record->topPath);
  if (record->objects != NULL) free(record->objects);
  if (record->byId != NULL) free(record->byId);
  if (record->paths != NULL) free(record->paths);
  memset(record, 0, sizeof(*record));
}

const char *recordRefusalText(RecordRefusal refusal) {
  switch (refusal) {
    case RECORD_ACCEPTED:
      return "accepted";
    case RECORD_UNREADABLE:
      return "the record cannot be opened or read";
    case RECORD_UNTRUSTED_OWNER:
      return "the record's owner is not trusted (Administrators or "
             "LocalSystem; under Wine, this process's own user)";
    case RECORD_WRITABLE:
      return "the record's DACL lets an account other than Administrators "
             "and LocalSystem write it";
    case RECORD_DAMAGED:
      return "the record is damaged (a checksum, a length or a field is "
             "wrong)";
    case RECORD_TRUNCATED:
      return "the record ends before its end mark (truncated)";
    case RECORD_UNKNOWN_VERSION:
      return "the record is of a format version this program does not read";
    case RECORD_BAD_PATH:
      return "the record names a path that is absolute or leaves the top";
    case RECORD_DUPLICATE:
      return "the record names one object, or one path, twice";
    case RECORD_OTHER_TOP:
      return "the record's top is another object now";
  }
  return "refused";
}
