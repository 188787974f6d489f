#include "walk/own_name.h"

#include "platform/platform.h"

// Characters of room for the top's name at the first query; a longer name
// is read again with the length the platform reports.
#define INITIAL_TOP_NAME 256
#define NAME_HEADER offsetof(FILE_NAME_INFORMATION, FileName)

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

// Reads the name of the open object into names->buffer, which holds bytes
// bytes. Returns the platform's status.
static NTSTATUS queryName(HANDLE object, OwnNames *names, ULONG bytes) {
  IO_STATUS_BLOCK ioStatus;
  memset(&ioStatus, 0, sizeof(ioStatus));
  return NtQueryInformationFile(object, &ioStatus, names->buffer, bytes,
                                FileNameInformation);
}

// The name in names->buffer after a query of bytes bytes that succeeded,
// or null when the length reported does not fit them.
static const FILE_NAME_INFORMATION *nameRead(const OwnNames *names,
                                             ULONG bytes) {
  const FILE_NAME_INFORMATION *information =
      (const FILE_NAME_INFORMATION *)names->buffer;
  if (information->FileNameLength > bytes - NAME_HEADER) return NULL;
  return information;
}

// Reads the top's name into names->top, once more with the length the
// platform asks for when the first room is too small.
static OwnNameVerdict readTopName(HANDLE top, OwnNames *names) {
  ULONG bytes = NAME_HEADER + INITIAL_TOP_NAME * sizeof(WCHAR);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (!reserveBuffer(names, bytes)) return OWN_NAME_NO_MEMORY;
    NTSTATUS status = queryName(top, names, bytes);
    if (status == STATUS_BUFFER_OVERFLOW) {
      ULONG needed =
          ((const FILE_NAME_INFORMATION *)names->buffer)->FileNameLength;
      if (needed <= bytes - NAME_HEADER) return OWN_NAME_OTHER;
      bytes = (ULONG)NAME_HEADER + needed;
      continue;
    }
    const FILE_NAME_INFORMATION *information =
        NT_SUCCESS(status) ? nameRead(names, bytes) : NULL;
    if (information == NULL) return OWN_NAME_OTHER;
    size_t length = information->FileNameLength / sizeof(WCHAR);
    WCHAR *name = (WCHAR *)malloc((length + 1) * sizeof(WCHAR));
    if (name == NULL) return OWN_NAME_NO_MEMORY;
    memcpy(name, information->FileName, length * sizeof(WCHAR));
    name[length] = 0;
    // The root, "\": the names below follow it with no second separator.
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
  if (most > (0xFFFFFFFFu - NAME_HEADER) / sizeof(WCHAR) - 1)
    return OWN_NAME_OTHER;
  ULONG bytes = (ULONG)(NAME_HEADER + (most + 1) * sizeof(WCHAR));
  if (!reserveBuffer(names, bytes)) return OWN_NAME_NO_MEMORY;
  if (queryName(file, names, bytes) != STATUS_SUCCESS) return OWN_NAME_OTHER;
  const FILE_NAME_INFORMATION *information = nameRead(names, bytes);
  if (information == NULL) return OWN_NAME_OTHER;
  return matchesWalk(information->FileName,
                     information->FileNameLength / sizeof(WCHAR), names,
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
