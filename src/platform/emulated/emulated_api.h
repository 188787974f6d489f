// Types, constants and operations of the emulated platform, under the
// platform's own names and in its published binary layouts. Wide text is
// UTF-16 (WCHAR is 16 bits here, unlike the host's wchar_t).
//
// This header is safe to include from tests: it does not redirect the heap.
// The library reaches it through platform.h, which also does.
#pragma once

#include <cstddef>
#include <cstdint>

// Lets code written against the Windows security, file and text calls build on a host whose
// integers and wide characters differ in width. To change a DACL, a caller gets a file's
// descriptor with GetFileSecurityW, finds the list with GetSecurityDescriptorDacl and walks it
// with GetAce. It then fills a new list through InitializeAcl and AddAce and attaches it to an
// absolute descriptor for SetFileSecurityW. A call reports failure in its return value and the
// reason through GetLastError, which must be read before another call replaces it.
typedef uint8_t BYTE;
typedef uint16_t WORD;
// Fixed at 32 bits because unsigned long, the platform's own choice, has 64 on many Unix hosts and
// would shift the fields of the structures below.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int BOOL;
typedef unsigned int UINT;
typedef char CHAR;
typedef char16_t WCHAR;
typedef void *PVOID;
typedef void *HANDLE;
typedef BOOL *LPBOOL;
typedef DWORD *LPDWORD;
typedef DWORD *PDWORD;
typedef CHAR *LPSTR;
typedef const CHAR *LPCSTR;
typedef WCHAR *LPWSTR;
typedef const WCHAR *LPCWSTR;
typedef PVOID PSID;

#define TRUE 1
#define FALSE 0
#define MAXDWORD 0xFFFFFFFFu
#define MAX_PATH 260
// All bits set, not null: a null test on the result of FindFirstFileW would miss its failure.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
// Compare with this before testing single bits: it has them all set, so 0xFFFFFFFF &
// FILE_ATTRIBUTE_DIRECTORY gives 0x10 and a missing path would pass for a directory.
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)

// Pasting needs a literal as the argument, since a macro name is not expanded next to ##. In a
// split literal only the first piece gets the prefix, and the rest join it: u"a" "b" is u"ab".
#define WIDE(text) u##text

// Error codes the emulation reports through GetLastError.
#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_NO_MORE_FILES 18
#define ERROR_INVALID_PARAMETER 87
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_INVALID_ACL 1336
#define ERROR_INVALID_SID 1337
#define ERROR_INVALID_SECURITY_DESCR 1338
#define ERROR_ALLOTTED_SPACE_EXCEEDED 1344

// File attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

// Code pages and conversion flags.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
#define WC_COMPOSITECHECK 0x00000200

// Version query.
#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

// Security identifiers.
typedef struct _SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  // Declared with one element but holding SubAuthorityCount of them, so sizeof(SID) is not a SID's
  // length. That is 8 + 4 * count: 16 bytes for the administrators group (32, 544).
  DWORD SubAuthority[1];
} SID;

#define SID_REVISION 1
#define SID_MAX_SUB_AUTHORITIES 15
#define SECURITY_NT_AUTHORITY \
  {                           \
    { 0, 0, 0, 0, 0, 5 }      \
  }
#define SECURITY_LOCAL_SYSTEM_RID 18
#define SECURITY_AUTHENTICATED_USER_RID 11
#define SECURITY_BUILTIN_DOMAIN_RID 32
#define DOMAIN_ALIAS_RID_ADMINS 544

// Access control entries and lists.
typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  // Bytes of the whole entry, header and SID included; the next entry starts this far on.
  WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

typedef DWORD ACCESS_MASK;

typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  // The first four bytes of the SID, which is stored in place: its address is the PSID. An entry's
  // size is therefore sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + the SID's length, 12 - 4 + 16 =
  // 24 for a SID of two subauthorities.
  DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

typedef struct _ACCESS_DENIED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
} ACCESS_DENIED_ACE, *PACCESS_DENIED_ACE;

typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  // The list's full room, unused bytes included, and at most 65535 because it is a WORD.
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef struct _ACL_SIZE_INFORMATION {
  DWORD AceCount;
  DWORD AclBytesInUse;
  DWORD AclBytesFree;
} ACL_SIZE_INFORMATION, *PACL_SIZE_INFORMATION;

typedef enum _ACL_INFORMATION_CLASS {
  AclRevisionInformation = 1,
  AclSizeInformation = 2
} ACL_INFORMATION_CLASS;

#define ACL_REVISION 2
// Object entries need this revision, so a list copied from one that holds them cannot drop to
// ACL_REVISION.
#define ACL_REVISION_DS 4
#define MIN_ACL_REVISION 2
#define MAX_ACL_REVISION 4

#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define ACCESS_DENIED_ACE_TYPE 0x1
#define SYSTEM_AUDIT_ACE_TYPE 0x2
#define ACCESS_ALLOWED_OBJECT_ACE_TYPE 0x5
#define ACCESS_DENIED_OBJECT_ACE_TYPE 0x6
#define ACCESS_ALLOWED_CALLBACK_ACE_TYPE 0x9

#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
// The entry is only for children to inherit and grants or denies nothing on the object that
// carries it.
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10

// These flags tell which GUIDs precede the SID of an object entry: it starts at byte 12 with
// neither, 28 with one and 44 with both, so SidStart does not find it.
#define ACE_OBJECT_TYPE_PRESENT 0x1
#define ACE_INHERITED_OBJECT_TYPE_PRESENT 0x2

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
// STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF, the last being the file-specific rights.
#define FILE_ALL_ACCESS 0x001F01FFu

// Security descriptors. The absolute form holds pointers and is 40 bytes on
// a 64-bit platform; the self-relative form holds offsets from its start.
typedef WORD SECURITY_DESCRIPTOR_CONTROL;
typedef DWORD SECURITY_INFORMATION;
typedef PVOID PSECURITY_DESCRIPTOR;

typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
} SECURITY_DESCRIPTOR;

// Offsets count from the descriptor's first byte, and 0 means the part is absent. The block can be
// copied whole, unlike the absolute form, whose pointers need their targets kept alive.
typedef struct _SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
} SECURITY_DESCRIPTOR_RELATIVE;

#define SECURITY_DESCRIPTOR_REVISION 1
#define SECURITY_DESCRIPTOR_MIN_LENGTH (sizeof(SECURITY_DESCRIPTOR))

#define SE_OWNER_DEFAULTED 0x0001
#define SE_GROUP_DEFAULTED 0x0002
// Without this bit the Dacl field means nothing. With it, a null Dacl grants everyone full access,
// while a list of no entries grants nobody any.
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_SACL_PRESENT 0x0010
#define SE_SACL_DEFAULTED 0x0020
#define SE_DACL_AUTO_INHERITED 0x0400
#define SE_SACL_AUTO_INHERITED 0x0800
#define SE_DACL_PROTECTED 0x1000
#define SE_SACL_PROTECTED 0x2000
#define SE_SELF_RELATIVE 0x8000

#define OWNER_SECURITY_INFORMATION 0x00000001
#define GROUP_SECURITY_INFORMATION 0x00000002
#define DACL_SECURITY_INFORMATION 0x00000004
#define SACL_SECURITY_INFORMATION 0x00000008

// Directory enumeration.
typedef struct _FILETIME {
  // The low half comes first and the structure is aligned to 4 bytes, so join the halves by
  // shifting, as setRunValue does, rather than casting to a 64-bit pointer.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// Version query.
typedef struct _OSVERSIONINFOW {
  // The caller sets this to the structure's size before GetVersionExW, which uses it to tell the
  // structure's version.
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *LPOSVERSIONINFOW;

// Security-descriptor operations.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3,
                              DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID *sid);
PVOID FreeSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
BOOL GetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION requested,
                      PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD lengthNeeded);
BOOL SetFileSecurityW(LPCWSTR fileName, SECURITY_INFORMATION information,
                      PSECURITY_DESCRIPTOR descriptor);
// The list returned lies inside the descriptor: it is not freed by itself and lasts no longer.
// When daclPresent comes back FALSE, dacl is not set.
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                               LPBOOL daclPresent, PACL *dacl,
                               LPBOOL daclDefaulted);
BOOL GetAclInformation(PACL acl, PVOID information, DWORD length,
                       ACL_INFORMATION_CLASS informationClass);
BOOL GetAce(PACL acl, DWORD index, PVOID *ace);
BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
// A startIndex of MAXDWORD appends. The list does not grow, so InitializeAcl must have been given
// room for every entry to come.
BOOL AddAce(PACL acl, DWORD revision, DWORD startIndex, PVOID aceList,
            DWORD aceListLength);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                  DWORD revision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                               BOOL daclPresent, PACL dacl, BOOL daclDefaulted);

// File-system, version and code-page operations.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                        int multiByteLength, LPWSTR wide, int wideLength);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide,
                        int wideLength, LPSTR multiByte, int multiByteLength,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar);
UINT GetACP(void);
UINT GetOEMCP(void);
DWORD GetFileAttributesW(LPCWSTR fileName);
DWORD GetLastError(void);
void SetLastError(DWORD error);
BOOL GetVersionExW(LPOSVERSIONINFOW information);
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW findData);
// FALSE also ends a complete listing; only ERROR_NO_MORE_FILES tells that from a failure midway.
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData);
BOOL FindClose(HANDLE find);

// Interlocked access to a 32-bit value.
LONG InterlockedExchange(LONG volatile *target, LONG value);
// Returns the value found before the call; the exchange took place exactly when that equals
// comparand.
LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange,
                                LONG comparand);

// The C runtime's wide-string functions, on UTF-16 text.
WCHAR *wcscpy(WCHAR *destination, const WCHAR *source);
WCHAR *wcscat(WCHAR *destination, const WCHAR *source);
int wcscmp(const WCHAR *left, const WCHAR *right);
// Counts 16-bit units without the terminator, so a character beyond U+FFFF counts as two.
size_t wcslen(const WCHAR *text);

// The C runtime's heap as the library sees it. Blocks are counted, and the
// tests can make the Nth allocation fail (see emulated_control.h).
void *emulatedMalloc(size_t size);
void emulatedFree(void *block);
