// The real binding: the system headers, the C runtime's heap and its wide
// string functions. Nothing is wrapped; the library calls the system directly.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// A wide string literal in the platform's wide character type.
#define WIDE(text) L##text

// Native status codes the library tells apart; the system headers give them
// only to programs that include the native headers instead of windows.h.
#ifndef STATUS_SUCCESS
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif
#ifndef STATUS_BUFFER_OVERFLOW
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#endif
#ifndef STATUS_BUFFER_TOO_SMALL
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#endif
#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)
#endif
#ifndef FILE_NON_DIRECTORY_FILE
#define FILE_NON_DIRECTORY_FILE 0x00000040
#endif

// The names of a file, as NtQueryInformationFile(FileHardLinkInformation)
// returns them: the directory holding each name, by identity, and the name.
typedef struct _FILE_LINK_ENTRY_INFORMATION {
  ULONG NextEntryOffset;  // bytes to the next entry, 0 in the last
  LONGLONG ParentFileId;
  ULONG FileNameLength;  // in characters, no terminator
  WCHAR FileName[1];
} FILE_LINK_ENTRY_INFORMATION, *PFILE_LINK_ENTRY_INFORMATION;

typedef struct _FILE_LINKS_INFORMATION {
  ULONG BytesNeeded;
  ULONG EntriesReturned;
  FILE_LINK_ENTRY_INFORMATION Entry;
} FILE_LINKS_INFORMATION, *PFILE_LINKS_INFORMATION;

// True when the platform shows a symbolic link to a file as the file itself:
// listed, opened and identified as its target, with no reparse-point
// attribute. Wine on a Unix file system does so, and its ntdll exports
// wine_get_version; Windows shows every link as one. Looked up once per
// process: 0 until then, 1 when links show, 2 when file links are hidden.
// Threads that race on the first call look up the same answer.
inline bool platformHidesFileLinks(void) {
  static LONG volatile hidden = 0;
  LONG known = InterlockedCompareExchange(&hidden, 0, 0);
  if (known == 0) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    known = ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL
                ? 2
                : 1;
    InterlockedExchange(&hidden, known);
  }
  return known == 2;
}
