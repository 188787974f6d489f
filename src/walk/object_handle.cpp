#include "walk/object_handle.h"

#include "platform/platform.h"

// Others may go on reading, writing and deleting the object while it is
// open; the walk holds it only to read and write its DACL.
#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)

static DWORD accessFor(bool directory, bool rewrite) {
  DWORD access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (rewrite) access |= READ_CONTROL | WRITE_DAC;
  if (directory) access |= FILE_LIST_DIRECTORY | FILE_TRAVERSE;
  return access;
}

HANDLE openTopObject(LPCWSTR fullPath, bool directory, bool rewrite) {
  return CreateFileW(fullPath, accessFor(directory, rewrite), SHARE_ALL, NULL,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
}

// Opens name (nameBytes bytes) relative to root, or a full native name
// when root is null, the object itself and not what it may link to.
static HANDLE openByName(HANDLE root, const WCHAR *name, DWORD nameBytes,
                         bool isDirectory, bool rewrite, DWORD *error) {
  UNICODE_STRING objectName;
  objectName.Length = (USHORT)nameBytes;
  objectName.MaximumLength = (USHORT)nameBytes;
  objectName.Buffer = (WCHAR *)name;
  OBJECT_ATTRIBUTES attributes;
  memset(&attributes, 0, sizeof(attributes));
  attributes.Length = sizeof(attributes);
  attributes.RootDirectory = root;
  attributes.ObjectName = &objectName;

  IO_STATUS_BLOCK ioStatus;
  memset(&ioStatus, 0, sizeof(ioStatus));
  HANDLE object = NULL;
  NTSTATUS status =
      NtOpenFile(&object, accessFor(isDirectory, rewrite), &attributes,
                 &ioStatus, SHARE_ALL,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                     FILE_OPEN_REPARSE_POINT);
  if (!NT_SUCCESS(status) || object == NULL) {
    if (error != NULL)
      *error = NT_SUCCESS(status) ? ERROR_INVALID_HANDLE
                                  : RtlNtStatusToDosError(status);
    return INVALID_HANDLE_VALUE;
  }
  return object;
}

HANDLE openEntry(HANDLE directory, const WCHAR *name, DWORD nameBytes,
                 bool isDirectory, bool rewrite, DWORD *error) {
  // Relative to the directory's handle, the name is looked up as it is:
  // no device names, no dots or spaces dropped, no "..", no length limit,
  // and the same directory even if its path now leads elsewhere. Case is
  // compared exactly, so a directory that tells case apart cannot hand us
  // a neighbour of the entry listed.
  return openByName(directory, name, nameBytes, isDirectory, rewrite, error);
}

HANDLE openNativeName(const WCHAR *name, size_t length, bool isDirectory,
                      bool rewrite, DWORD *error) {
  // A native name's length is counted in bytes, in 16 bits.
  if (length == 0 || length > 0xFFFF / sizeof(WCHAR)) {
    if (error != NULL) *error = ERROR_FILENAME_EXCED_RANGE;
    return INVALID_HANDLE_VALUE;
  }
  return openByName(NULL, name, (DWORD)(length * sizeof(WCHAR)), isDirectory,
                    rewrite, error);
}

// Reads one record of information about the open object; on failure
// stores the platform's error in *error (when not null).
static bool queryObject(HANDLE object, PVOID information, ULONG length,
                        FILE_INFORMATION_CLASS informationClass, DWORD *error) {
  IO_STATUS_BLOCK ioStatus;
  memset(&ioStatus, 0, sizeof(ioStatus));
  NTSTATUS status = NtQueryInformationFile(object, &ioStatus, information,
                                           length, informationClass);
  if (NT_SUCCESS(status)) return true;
  if (error != NULL) *error = RtlNtStatusToDosError(status);
  return false;
}

bool queryIdentity(HANDLE object, ObjectIdentity *identity, DWORD *error) {
  FILE_BASIC_INFORMATION basic;
  FILE_INTERNAL_INFORMATION internal;
  if (!queryObject(object, &basic, sizeof(basic), FileBasicInformation,
                   error) ||
      !queryObject(object, &internal, sizeof(internal), FileInternalInformation,
                   error))
    return false;
  identity->attributes = basic.FileAttributes;
  identity->fileId = (ULONGLONG)internal.IndexNumber.QuadPart;
  identity->links = 1;
  // Only a file can have several names.
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    FILE_STANDARD_INFORMATION standard;
    if (!queryObject(object, &standard, sizeof(standard),
                     FileStandardInformation, error))
      return false;
    identity->links = standard.NumberOfLinks;
  }
  return true;
}
