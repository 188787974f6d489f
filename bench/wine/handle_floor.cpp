// The handle floor (floor_walk.h): the calls of the walk by handle, made
// the way the library makes them (the same access, share mode, open
// options and listing buffer size), and nothing else: no path text, no
// summary or composition, no heap. Recursive: the trees timed are three
// levels deep.
#include "floor_walk.h"

#include <string.h>
#include <winternl.h>

namespace {

// As the library: the listing is read in batches of this many bytes.
#define LISTING_BUFFER_SIZE 4096
#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)
#define REWRITE_ACCESS \
  (READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES | SYNCHRONIZE)
#define DIRECTORY_ACCESS (FILE_LIST_DIRECTORY | FILE_TRAVERSE)

BYTE readBuffer[FLOOR_READ_BUFFER];

// What an open object is, read as the library reads it: the attributes by
// FileBasicInfo, the file id by FileInternalInformation and, for a file
// only, the link count by FileStandardInfo. No volume query.
struct Identity {
  DWORD attributes;
  ULONGLONG fileId;
  DWORD links;
};

bool queryIdentity(HANDLE object, Identity *identity) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(object, FileBasicInfo, &basic,
                                    sizeof(basic)))
    return false;
  FILE_INTERNAL_INFORMATION internal;
  IO_STATUS_BLOCK ioStatus = {};
  if (NtQueryInformationFile(object, &ioStatus, &internal, sizeof(internal),
                             FileInternalInformation) < 0)
    return false;
  identity->attributes = basic.FileAttributes;
  identity->fileId = (ULONGLONG)internal.IndexNumber.QuadPart;
  identity->links = 1;
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(object, FileStandardInfo, &standard,
                                      sizeof(standard)))
      return false;
    identity->links = standard.NumberOfLinks;
  }
  return true;
}

// Reads the open object's DACL into the fixed buffer and writes the floor's
// descriptor; counts a failure of either.
void rewriteObject(HANDLE object, FloorCounts *counts) {
  counts->objects++;
  DWORD needed = 0;
  if (!GetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION, readBuffer,
                               sizeof(readBuffer), &needed) ||
      !SetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION,
                               floorDescriptor()))
    counts->failed++;
}

HANDLE openEntry(HANDLE directory, const FILE_ID_BOTH_DIR_INFO *record,
                 bool isDirectory) {
  UNICODE_STRING name;
  name.Length = (USHORT)record->FileNameLength;
  name.MaximumLength = (USHORT)record->FileNameLength;
  name.Buffer = (WCHAR *)record->FileName;
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  attributes.RootDirectory = directory;
  attributes.ObjectName = &name;
  IO_STATUS_BLOCK ioStatus = {};
  HANDLE object = NULL;
  NTSTATUS status =
      NtOpenFile(&object, REWRITE_ACCESS | (isDirectory ? DIRECTORY_ACCESS : 0),
                 &attributes, &ioStatus, SHARE_ALL,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                     FILE_OPEN_REPARSE_POINT);
  return status >= 0 && object != NULL ? object : INVALID_HANDLE_VALUE;
}

// Where the platform shows a link to a file as the file (Wine), the
// library reads each file's native name, and the top's once: so does the
// floor, into a fixed buffer, comparing nothing.
bool hidesFileLinks = false;
BYTE nameBuffer[FLOOR_READ_BUFFER];

bool readName(HANDLE object) {
  ULONG needed = 0;
  return NtQueryObject(object, ObjectNameInformation, nameBuffer,
                       sizeof(nameBuffer), &needed) >= 0;
}

// Under Wine the library opens each file by its full native name, the
// top's name and the names listed on the way down, and once more by that
// name to check the object and its name again: so does the floor, with the
// names in a fixed buffer.
WCHAR pathBuffer[32768];
size_t pathLength = 0;

HANDLE openNative(size_t length) {
  UNICODE_STRING name;
  name.Length = (USHORT)(length * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  name.Buffer = pathBuffer;
  OBJECT_ATTRIBUTES attributes = {};
  attributes.Length = sizeof(attributes);
  attributes.ObjectName = &name;
  IO_STATUS_BLOCK ioStatus = {};
  HANDLE object = NULL;
  NTSTATUS status =
      NtOpenFile(&object, REWRITE_ACCESS, &attributes, &ioStatus, SHARE_ALL,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                     FILE_OPEN_REPARSE_POINT);
  return status >= 0 && object != NULL ? object : INVALID_HANDLE_VALUE;
}

// Appends "\" and the record's name to pathBuffer; returns the new length.
size_t appendName(size_t length, const FILE_ID_BOTH_DIR_INFO *record) {
  pathBuffer[length] = '\\';
  memcpy(pathBuffer + length + 1, record->FileName, record->FileNameLength);
  return length + 1 + record->FileNameLength / sizeof(WCHAR);
}

bool isDotEntry(const FILE_ID_BOTH_DIR_INFO *record) {
  const WCHAR *name = record->FileName;
  DWORD length = record->FileNameLength / sizeof(WCHAR);
  return (length == 1 && name[0] == '.') ||
         (length == 2 && name[0] == '.' && name[1] == '.');
}

void floorEntry(HANDLE directory, const FILE_ID_BOTH_DIR_INFO *record,
                FloorCounts *counts);

// The file opened once more by its name: the same identity, its name read.
bool confirm(size_t length, ULONGLONG fileId) {
  HANDLE again = openNative(length);
  if (again == INVALID_HANDLE_VALUE) return false;
  Identity identity;
  bool same = queryIdentity(again, &identity) && identity.fileId == fileId &&
              readName(again);
  CloseHandle(again);
  return same;
}

// Rewrites the open directory, then lists it and handles every entry.
void floorDirectory(HANDLE directory, FloorCounts *counts) {
  rewriteObject(directory, counts);
  alignas(8) BYTE listing[LISTING_BUFFER_SIZE];
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  while (
      GetFileInformationByHandleEx(directory, kind, listing, sizeof(listing))) {
    kind = FileIdBothDirectoryInfo;
    DWORD offset = 0;
    for (;;) {
      const FILE_ID_BOTH_DIR_INFO *record =
          (const FILE_ID_BOTH_DIR_INFO *)(listing + offset);
      if (!isDotEntry(record)) floorEntry(directory, record, counts);
      if (record->NextEntryOffset == 0) break;
      offset += record->NextEntryOffset;
    }
  }
}

void floorEntry(HANDLE directory, const FILE_ID_BOTH_DIR_INFO *record,
                FloorCounts *counts) {
  if (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    counts->failed++;
    return;
  }
  bool listedDirectory = record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  size_t directoryLength = pathLength;
  size_t length = hidesFileLinks ? appendName(directoryLength, record) : 0;
  HANDLE object = hidesFileLinks && !listedDirectory
                      ? openNative(length)
                      : openEntry(directory, record, listedDirectory);
  Identity identity;
  if (object == INVALID_HANDLE_VALUE) {
    counts->failed++;
    return;
  }
  if (!queryIdentity(object, &identity) ||
      (identity.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      identity.fileId != (ULONGLONG)record->FileId.QuadPart) {
    counts->failed++;
  } else if (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    pathLength = length;
    floorDirectory(object, counts);
    pathLength = directoryLength;
  } else if (hidesFileLinks && !readName(object)) {
    counts->failed++;
  } else if (hidesFileLinks && !confirm(length, identity.fileId)) {
    counts->failed++;
  } else {
    rewriteObject(object, counts);
  }
  CloseHandle(object);
}

FloorCounts walkFromTop(const wchar_t *path) {
  FloorCounts counts = {0, 0};
  // Opened as a directory; a file opens with that access too (listing a
  // file's data is reading it), and its identity says what it is.
  HANDLE top =
      CreateFileW(path, REWRITE_ACCESS | DIRECTORY_ACCESS, SHARE_ALL, NULL,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (top == INVALID_HANDLE_VALUE) {
    counts.failed++;
    return counts;
  }
  Identity identity;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  hidesFileLinks =
      ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
  if (!queryIdentity(top, &identity)) {
    counts.failed++;
  } else if (identity.attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (hidesFileLinks) {
      if (!readName(top)) counts.failed++;
      const UNICODE_STRING *name = (const UNICODE_STRING *)nameBuffer;
      pathLength = name->Length / sizeof(WCHAR);
      memcpy(pathBuffer, name->Buffer, name->Length);
      if (pathLength > 0 && pathBuffer[pathLength - 1] == '\\') pathLength--;
    }
    floorDirectory(top, &counts);
  } else {
    rewriteObject(top, &counts);
  }
  CloseHandle(top);
  return counts;
}

}  // namespace

FloorCounts handleFloorWalk(const wchar_t *path) { return walkFromTop(path); }
