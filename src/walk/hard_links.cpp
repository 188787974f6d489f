#include "walk/hard_links.h"

#include "platform/platform.h"

// First size of the buffer the names are read into: room for a few names.
#define INITIAL_LINKS_BUFFER 1024
#define FINAL_PATH_FLAGS (FILE_NAME_NORMALIZED | VOLUME_NAME_NT)

// The path of the open object on its volume, in a heap block, or null when
// memory runs out (*noMemory set) or the platform cannot say.
static WCHAR *finalPathOf(HANDLE object, bool *noMemory) {
  DWORD length = GetFinalPathNameByHandleW(object, NULL, 0, FINAL_PATH_FLAGS);
  if (length == 0) return NULL;
  WCHAR *path = (WCHAR *)malloc((size_t)length * sizeof(WCHAR));
  if (path == NULL) {
    *noMemory = true;
    return NULL;
  }
  DWORD written =
      GetFinalPathNameByHandleW(object, path, length, FINAL_PATH_FLAGS);
  if (written == 0 || written >= length) {
    free(path);
    return NULL;
  }
  return path;
}

// True when path is root or lies below it.
static bool pathWithin(const WCHAR *path, const WCHAR *root) {
  size_t rootLength = wcslen(root);
  if (wcslen(path) < rootLength) return false;
  for (size_t i = 0; i < rootLength; i++) {
    if (path[i] != root[i]) return false;
  }
  WCHAR next = path[rootLength];
  return next == 0 || next == '\\' ||
         (rootLength > 0 && root[rootLength - 1] == '\\');
}

// True when the directory with this identity lies in the tree.
static NamesVerdict directoryInside(LONGLONG directoryId, TreeRoot *root) {
  FILE_ID_DESCRIPTOR descriptor;
  memset(&descriptor, 0, sizeof(descriptor));
  descriptor.dwSize = sizeof(descriptor);
  descriptor.Type = FileIdType;
  descriptor.FileId.QuadPart = directoryId;
  HANDLE directory =
      OpenFileById(root->top, &descriptor, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                   FILE_FLAG_BACKUP_SEMANTICS);
  if (directory == INVALID_HANDLE_VALUE) return NAMES_UNKNOWN;
  bool noMemory = false;
  WCHAR *path = finalPathOf(directory, &noMemory);
  CloseHandle(directory);
  if (noMemory) return NAMES_NO_MEMORY;
  if (path == NULL) return NAMES_UNKNOWN;
  bool inside = pathWithin(path, root->finalPath);
  free(path);
  return inside ? NAMES_INSIDE : NAMES_OUTSIDE;
}

NamesVerdict namesInsideTree(HANDLE file, TreeRoot *root) {
  NamesVerdict verdict = NAMES_UNKNOWN;
  ULONG size = INITIAL_LINKS_BUFFER;
  BYTE *buffer = NULL;
  NTSTATUS status = STATUS_SUCCESS;
  const FILE_LINK_ENTRY_INFORMATION *entry = NULL;

  if (root->finalPath == NULL) {
    bool noMemory = false;
    root->finalPath = finalPathOf(root->top, &noMemory);
    if (noMemory) return NAMES_NO_MEMORY;
    if (root->finalPath == NULL) return NAMES_UNKNOWN;
  }

  // Once more with the size the platform asks for, should a file have more
  // names than the first buffer holds.
  for (int attempt = 0; attempt < 2; attempt++) {
    buffer = (BYTE *)malloc(size);
    if (buffer == NULL) return NAMES_NO_MEMORY;
    IO_STATUS_BLOCK ioStatus;
    memset(&ioStatus, 0, sizeof(ioStatus));
    status = NtQueryInformationFile(file, &ioStatus, buffer, size,
                                    FileHardLinkInformation);
    if (status != STATUS_BUFFER_OVERFLOW) break;
    ULONG needed = ((FILE_LINKS_INFORMATION *)buffer)->BytesNeeded;
    free(buffer);
    buffer = NULL;
    if (needed <= size) break;
    size = needed;
  }
  // Names that cannot be listed are unknown, and the file is left alone.
  if (buffer == NULL || !NT_SUCCESS(status)) goto end;

  {
    const FILE_LINKS_INFORMATION *links = (FILE_LINKS_INFORMATION *)buffer;
    if (links->EntriesReturned == 0) goto end;
    entry = &links->Entry;
    ULONG offset = (ULONG)((const BYTE *)entry - buffer);
    for (ULONG index = 0; index < links->EntriesReturned; index++) {
      if (offset + sizeof(FILE_LINK_ENTRY_INFORMATION) > size) {
        verdict = NAMES_UNKNOWN;
        goto end;
      }
      entry = (const FILE_LINK_ENTRY_INFORMATION *)(buffer + offset);
      if (offset + offsetof(FILE_LINK_ENTRY_INFORMATION, FileName) +
              (size_t)entry->FileNameLength * sizeof(WCHAR) >
          size) {
        verdict = NAMES_UNKNOWN;
        goto end;
      }
      verdict = directoryInside(entry->ParentFileId, root);
      if (verdict != NAMES_INSIDE) goto end;
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }

end:
  if (buffer != NULL) free(buffer);
  return verdict;
}
