#include "walk/own_name.h"

#include "walk/object_handle.h"

#include "platform/platform.h"

// Characters of room for the top's name at the first query; a longer name
// is read again with the length the platform reports.
#define INITIAL_TOP_NAME 256
// Bytes of the buffer a directory above the top is listed into, a batch at
// a time: room for at least one entry with the longest name.
#define ANCESTOR_LISTING 4096
// A native name counts its length in bytes, in 16 bits.
#define MOST_NATIVE_CHARACTERS (0xFFFF / sizeof(WCHAR))

// Makes room for bytes in names->buffer.
static bool reserveBuffer(OwnNames *names, ULONG bytes) {
  if (bytes <= names->bufferBytes) return true;
  BYTE *buffer = (BYTE *)malloc(bytes);
  if (buffer == NULL) return false;
  if (names->buffer != NULL) free(names->buffer);
  names->buffer = buffer;
  names->bufferBytes = bytes;
  return true;
}

// Reads the native name of the open object into names->buffer, of which
// bytes bytes are used. Returns it, or null when the platform does not
// give it whole within them (*needed then holds the length the platform
// asked for, or 0).
static const UNICODE_STRING *queryName(HANDLE object, OwnNames *names,
                                       ULONG bytes, ULONG *needed) {
  *needed = 0;
  NTSTATUS status = NtQueryObject(object, ObjectNameInformation, names->buffer,
                                  bytes, needed);
  if (status != STATUS_SUCCESS) return NULL;
  const UNICODE_STRING *name =
      &((const OBJECT_NAME_INFORMATION *)names->buffer)->Name;
  // The text lies in the buffer, after the record.
  const BYTE *text = (const BYTE *)name->Buffer;
  const BYTE *first = names->buffer + sizeof(OBJECT_NAME_INFORMATION);
  if (text < first || text > names->buffer + bytes ||
      name->Length > (size_t)(names->buffer + bytes - text))
    return NULL;
  return name;
}

// Reads the top's name into names->top, once more with the length the
// platform asks for when the first room is too small.
static OwnNameVerdict readTopName(HANDLE top, OwnNames *names) {
  ULONG bytes =
      sizeof(OBJECT_NAME_INFORMATION) + INITIAL_TOP_NAME * sizeof(WCHAR);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!reserveBuffer(names, bytes)) return OWN_NAME_NO_MEMORY;
    ULONG needed = 0;
    const UNICODE_STRING *read = queryName(top, names, bytes, &needed);
    if (read == NULL) {
      if (needed <= bytes) return OWN_NAME_OTHER;
      bytes = needed;
      continue;
    }
    size_t length = read->Length / sizeof(WCHAR);
    WCHAR *name = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
    if (name == NULL) return OWN_NAME_NO_MEMORY;
    memcpy(name, read->Buffer, length * sizeof(WCHAR));
    name[length] = 0;
    // A drive's root ends in "\": the names below follow it with no second
    // separator.
    if (length > 0 && name[length - 1] == '\\') length--;
    names->top = name;
    names->topLength = length;
    return OWN_NAME;
  }
  return OWN_NAME_OTHER;
}

// True when reported (reportedLength characters) is name, or name with some
// of its trailing dots and spaces left out. Wine reports names so ("d.\e \f."
// as "d\e \f"), and the file it opened by the whole name is the right one;
// both spellings name entries of the same directory of the tree.
static bool sameName(const WCHAR *reported, size_t reportedLength,
                     const WCHAR *name, size_t nameLength) {
  if (reportedLength == 0 || reportedLength > nameLength) return false;
  if (memcmp(reported, name, reportedLength * sizeof(WCHAR)) != 0) return false;
  for (size_t index = reportedLength; index < nameLength; index++) {
    if (name[index] != '.' && name[index] != ' ') return false;
  }
  return true;
}

// True when reported is the top's name followed by the names of relative,
// each after one separator. The top's name is compared exactly: a link to a
// neighbour of the top ("t " beside "t") lies outside the tree.
static bool matchesWalk(const WCHAR *reported, size_t reportedLength,
                        const OwnNames *names, const WCHAR *relative,
                        size_t length) {
  if (reportedLength < names->topLength ||
      memcmp(reported, names->top, names->topLength * sizeof(WCHAR)) != 0)
    return false;
  size_t at = names->topLength;
  size_t start = length > 0 && relative[0] == '\\' ? 1 : 0;
  for (;;) {
    size_t end = start;
    while (end < length && relative[end] != '\\') end++;
    if (at >= reportedLength || reported[at] != '\\') return false;
    at++;
    size_t reportedEnd = at;
    while (reportedEnd < reportedLength && reported[reportedEnd] != '\\')
      reportedEnd++;
    if (!sameName(reported + at, reportedEnd - at, relative + start,
                  end - start))
      return false;
    at = reportedEnd;
    if (end >= length) break;
    start = end + 1;
  }
  return at == reportedLength;
}

// Makes room for characters in names->path, its text kept.
static bool reserveNamePath(OwnNames *names, size_t characters) {
  if (characters <= names->pathCapacity) return true;
  size_t capacity = names->pathCapacity * 2;
  if (capacity < characters) capacity = characters;
  if (capacity < 256) capacity = 256;
  WCHAR *path = (WCHAR *)malloc(capacity * sizeof(WCHAR));
  if (path == NULL) return false;
  if (names->path != NULL) {
    memcpy(path, names->path, names->pathCapacity * sizeof(WCHAR));
    free(names->path);
  }
  names->path = path;
  names->pathCapacity = capacity;
  return true;
}

// Characters of name without its trailing dots and spaces.
static size_t trimmedLength(const WCHAR *name, size_t length) {
  while (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' '))
    length--;
  return length;
}

// True when the two names are the same up to trailing dots and spaces, case
// included: such names may report the same name under Wine.
static bool sameUpToDotsAndSpaces(const WCHAR *first, size_t firstLength,
                                  const WCHAR *second, size_t secondLength) {
  firstLength = trimmedLength(first, firstLength);
  secondLength = trimmedLength(second, secondLength);
  return firstLength == secondLength &&
         memcmp(first, second, firstLength * sizeof(WCHAR)) == 0;
}

// Lists the directory whose native name is the first names->pathLength
// characters of names->path and looks for the entries named component up
// to trailing dots and spaces. Appends "\" and the entry's listed name to
// names->path when there is exactly one, and it is no link. Returns
// OWN_NAME then, OWN_NAME_OTHER when there are none or several, or when the
// directory cannot be listed.
static OwnNameVerdict findComponent(OwnNames *names, const WCHAR *component,
                                    size_t componentLength) {
  if (!reserveBuffer(names, ANCESTOR_LISTING)) return OWN_NAME_NO_MEMORY;
  // A drive's root is named with its separator.
  names->path[names->pathLength] = '\\';
  HANDLE directory =
      openNativeName(names->path, names->pathLength + 1, true, false);
  if (directory == INVALID_HANDLE_VALUE) return OWN_NAME_OTHER;
  OwnNameVerdict verdict = OWN_NAME_OTHER;
  size_t found = 0;
  const WCHAR *name = NULL;
  size_t nameLength = 0;
  bool nameIsLink = false;
  WCHAR *kept = NULL;  // the name found, copied out of the batch
  bool restart = true;
  const size_t header = offsetof(FILE_ID_BOTH_DIR_INFO, FileName);
  for (;;) {
    if (!GetFileInformationByHandleEx(
            directory,
            restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
            names->buffer, ANCESTOR_LISTING)) {
      DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES ||
          (restart && error == ERROR_FILE_NOT_FOUND))
        verdict = OWN_NAME;
      break;
    }
    restart = false;
    bool damaged = false;
    for (size_t at = 0;;) {
      const FILE_ID_BOTH_DIR_INFO *record =
          (const FILE_ID_BOTH_DIR_INFO *)(names->buffer + at);
      if (at + header > ANCESTOR_LISTING ||
          at + header + record->FileNameLength > ANCESTOR_LISTING) {
        damaged = true;
        break;
      }
      if (sameUpToDotsAndSpaces(record->FileName,
                                record->FileNameLength / sizeof(WCHAR),
                                component, componentLength)) {
        found++;
        if (found == 1) {
          nameLength = record->FileNameLength / sizeof(WCHAR);
          kept = (WCHAR *)malloc((nameLength + 1) * sizeof(WCHAR));
          if (kept == NULL) {
            verdict = OWN_NAME_NO_MEMORY;
            damaged = true;
            break;
          }
          memcpy(kept, record->FileName, nameLength * sizeof(WCHAR));
          name = kept;
          nameIsLink =
              (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        }
      }
      DWORD step = record->NextEntryOffset;
      if (step == 0 || at + step >= ANCESTOR_LISTING) break;
      at += step;
    }
    if (damaged) break;
  }
  CloseHandle(directory);
  if (verdict == OWN_NAME && (found != 1 || nameIsLink))
    verdict = OWN_NAME_OTHER;
  if (verdict == OWN_NAME) {
    size_t length = names->pathLength + 1 + nameLength;
    if (length > MOST_NATIVE_CHARACTERS) {
      verdict = OWN_NAME_OTHER;
    } else if (!reserveNamePath(names, length + 1)) {
      verdict = OWN_NAME_NO_MEMORY;
    } else {
      names->path[names->pathLength] = '\\';
      memcpy(names->path + names->pathLength + 1, name,
             nameLength * sizeof(WCHAR));
      names->pathLength = length;
    }
  }
  if (kept != NULL) free(kept);
  return verdict;
}

// Fills names->path with the top's native name as listed from its drive's
// root down, after the name the top's handle reports ("\??\C:\app\t", whose
// names Wine reports with trailing dots left out): in each directory above
// the top, the one entry named as the next name up to trailing dots and
// spaces. The name so found must still lead to the top. Returns
// OWN_NAME_OTHER when any of this fails.
static OwnNameVerdict findTopPath(HANDLE top, OwnNames *names) {
  const WCHAR *name = names->top;
  size_t length = names->topLength;
  // "\??\" and a drive letter's name: the scan is bounded by the drive.
  if (length < 6 || name[0] != '\\' || name[1] != '?' || name[2] != '?' ||
      name[3] != '\\' || name[5] != ':' || (length > 6 && name[6] != '\\'))
    return OWN_NAME_OTHER;
  if (!reserveNamePath(names, length + 2)) return OWN_NAME_NO_MEMORY;
  memcpy(names->path, name, 6 * sizeof(WCHAR));
  names->pathLength = 6;
  size_t start = 7;
  while (start < length) {
    size_t end = start;
    while (end < length && name[end] != '\\') end++;
    OwnNameVerdict verdict = findComponent(names, name + start, end - start);
    if (verdict != OWN_NAME) return verdict;
    start = end + 1;
  }
  // The top itself, by the name found: the same object as the handle's.
  if (!reserveNamePath(names, names->pathLength + 2)) return OWN_NAME_NO_MEMORY;
  size_t topLength = names->pathLength;
  if (topLength == 6) names->path[topLength++] = '\\';
  HANDLE found = openNativeName(names->path, topLength, true, false);
  if (found == INVALID_HANDLE_VALUE) return OWN_NAME_OTHER;
  ObjectIdentity foundIdentity, topIdentity;
  bool same = queryIdentity(found, &foundIdentity) &&
              queryIdentity(top, &topIdentity) &&
              foundIdentity.fileId == topIdentity.fileId;
  CloseHandle(found);
  return same ? OWN_NAME : OWN_NAME_OTHER;
}

// Reads the top's names once per call. Any failure but a lack of memory
// leaves the names undecided: no file below the top is opened then.
static OwnNameVerdict prepareOwnNames(HANDLE top, OwnNames *names) {
  if (names->prepared) return OWN_NAME;
  OwnNameVerdict verdict =
      names->top == NULL ? readTopName(top, names) : OWN_NAME;
  if (verdict == OWN_NAME) verdict = findTopPath(top, names);
  if (verdict == OWN_NAME_NO_MEMORY) return verdict;
  names->prepared = true;
  names->undecided = verdict != OWN_NAME;
  return OWN_NAME;
}

OwnNameVerdict openOwnFile(HANDLE top, OwnNames *names, const WCHAR *relative,
                           size_t length, bool rewrite, HANDLE *file,
                           DWORD *error) {
  *file = INVALID_HANDLE_VALUE;
  if (error != NULL) *error = 0;
  if (prepareOwnNames(top, names) == OWN_NAME_NO_MEMORY)
    return OWN_NAME_NO_MEMORY;
  if (names->undecided) return OWN_NAME_OTHER;
  size_t start = length > 0 && relative[0] == '\\' ? 1 : 0;
  size_t total = names->pathLength + 1 + (length - start);
  if (total > MOST_NATIVE_CHARACTERS) return OWN_NAME_OTHER;
  if (!reserveNamePath(names, total + 1)) return OWN_NAME_NO_MEMORY;
  names->path[names->pathLength] = '\\';
  memcpy(names->path + names->pathLength + 1, relative + start,
         (length - start) * sizeof(WCHAR));
  *file = openNativeName(names->path, total, false, rewrite, error);
  return *file == INVALID_HANDLE_VALUE ? OWN_NAME_OTHER : OWN_NAME;
}

OwnNameVerdict checkOwnName(HANDLE file, HANDLE top, OwnNames *names,
                            const WCHAR *relative, size_t length) {
  if (names->top == NULL) {
    OwnNameVerdict verdict = readTopName(top, names);
    if (verdict != OWN_NAME) return verdict;
  }
  // A name that matches is no longer than the top's and the walk's names
  // together, so one query suffices: a name that does not fit is another.
  size_t most = names->topLength + 1 + length;
  if (most >
      (0xFFFFFFFFu - sizeof(OBJECT_NAME_INFORMATION)) / sizeof(WCHAR) - 1)
    return OWN_NAME_OTHER;
  ULONG bytes =
      (ULONG)(sizeof(OBJECT_NAME_INFORMATION) + (most + 1) * sizeof(WCHAR));
  if (!reserveBuffer(names, bytes)) return OWN_NAME_NO_MEMORY;
  ULONG needed = 0;
  const UNICODE_STRING *name = queryName(file, names, bytes, &needed);
  if (name == NULL) return OWN_NAME_OTHER;
  return matchesWalk(name->Buffer, name->Length / sizeof(WCHAR), names,
                     relative, length)
             ? OWN_NAME
             : OWN_NAME_OTHER;
}

OwnNameVerdict confirmOwnFile(HANDLE top, OwnNames *names,
                              const WCHAR *relative, size_t length,
                              ULONGLONG fileId) {
  HANDLE again = INVALID_HANDLE_VALUE;
  OwnNameVerdict verdict =
      openOwnFile(top, names, relative, length, false, &again, NULL);
  if (verdict != OWN_NAME) return verdict;
  ObjectIdentity identity;
  if (!queryIdentity(again, &identity) || identity.fileId != fileId) {
    verdict = OWN_NAME_OTHER;
  } else {
    verdict = checkOwnName(again, top, names, relative, length);
  }
  CloseHandle(again);
  return verdict;
}

void freeOwnNames(OwnNames *names) {
  if (names->top != NULL) free(names->top);
  if (names->path != NULL) free(names->path);
  if (names->buffer != NULL) free(names->buffer);
  names->prepared = false;
  names->undecided = false;
  names->top = NULL;
  names->topLength = 0;
  names->path = NULL;
  names->pathLength = 0;
  names->pathCapacity = 0;
  names->buffer = NULL;
  names->bufferBytes = 0;
}
