#include "walk/own_name.h"

#include "platform/platform.h"

// Characters of room for the top's name at the first query; a longer name
// is read again with the length the platform reports.
#define INITIAL_TOP_NAME 256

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

void freeOwnNames(OwnNames *names) {
  if (names->top != NULL) free(names->top);
  if (names->buffer != NULL) free(names->buffer);
  names->top = NULL;
  names->topLength = 0;
  names->buffer = NULL;
  names->bufferBytes = 0;
}
