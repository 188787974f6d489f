// The test side of the emulated platform: build an in-memory volume, read
// back what was written to it, and make operations or the heap fail.
//
// The emulation holds the operations the library calls (emulated_api.h) and
// nothing more; where the platform takes arguments the library never passes
// (other conversion flags, other parts of a descriptor to write, absolute
// native names), the emulation refuses them rather than guess.
//
// Paths in this interface are UTF-8 and use the platform's syntax: a drive
// letter, "\" separators, or a path relative to the current directory. Names
// compare case-insensitively, as Wine compares them, and keep their case.
//
// Every function here and every emulated operation takes one process-wide
// lock, so several threads may use the volume at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulated_api.h"
#include "emulated_installer.h"

// Further errors the emulation reports, beyond those of emulated_api.h.
#define ERROR_INVALID_FLAGS 1004          // conversion flags not supported
#define ERROR_UNKNOWN_REVISION 1305       // descriptor revision is not 1
#define ERROR_CANT_RESOLVE_FILENAME 1921  // links nested too deep or a cycle
#define ERROR_INVALID_FUNCTION 1          // a device has no such information
#define ERROR_SHARING_VIOLATION 32        // an open handle does not share

// Further native statuses the emulation reports.
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BA)
#define STATUS_FILE_DELETED ((NTSTATUS)0xC0000123)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define STATUS_REPARSE_POINT_NOT_RESOLVED ((NTSTATUS)0xC0000280)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043)

namespace emulated {

// Every emulated operation, for call counting and fault injection.
enum class Op {
  AllocateAndInitializeSid,
  FreeSid,
  GetLengthSid,
  IsValidSid,
  EqualSid,
  GetSecurityDescriptorDacl,
  GetAclInformation,
  GetAce,
  InitializeAcl,
  AddAce,
  InitializeSecurityDescriptor,
  SetSecurityDescriptorDacl,
  MultiByteToWideChar,
  WideCharToMultiByte,
  GetACP,
  GetOEMCP,
  GetFileAttributesW,
  GetVersionExW,
  GetFullPathNameW,
  CreateFileW,
  GetFileInformationByHandleEx,
  GetKernelObjectSecurity,
  SetKernelObjectSecurity,
  OpenFileById,
  GetFinalPathNameByHandleW,
  CloseHandle,
  NtOpenFile,
  NtQueryInformationFile,
  MsiGetPropertyW,
  MsiCreateRecord,
  MsiRecordSetStringW,
  MsiRecordSetInteger,
  MsiProcessMessage,
  MsiCloseHandle,
  NtQueryObject,
  Count  // number of operations, not an operation
};

const char *opName(Op op);

// The security of one object, in parts. SIDs and ACLs are kept in their
// binary layouts. An object whose DACL is absent has daclPresent false; a
// null DACL has daclPresent true and daclNull true.
struct Security {
  std::vector<uint8_t> owner;  // SID bytes; empty for none
  std::vector<uint8_t> group;  // SID bytes; empty for none
  bool saclPresent = false;
  std::vector<uint8_t> sacl;  // ACL bytes when present
  bool daclPresent = false;
  bool daclNull = false;
  std::vector<uint8_t> dacl;  // ACL bytes when present and not null
  WORD extraControl = 0;      // control bits kept beside the present bits
};

// One SetKernelObjectSecurity that reached the volume and succeeded.
struct Write {
  std::string path;    // the path the handle was opened by, made absolute
  std::string target;  // absolute path of the object written, links resolved;
                       // a device is "\\.\NAME"
};

// Volume. reset() empties everything: the volume holds only the root "C:\"
// (a directory), the current directory is "C:\", the version is NT 10.0, the
// code pages are 1252 and 437, no fault is armed, every counter is zero and
// the write log is empty. SIDs from AllocateAndInitializeSid that were not
// freed are released; counted heap blocks from before the reset no longer
// count when they are freed.
//
// As on the platform: the root reports attributes 0x16 (directory, hidden,
// system) and its listing has no "." and ".." entries; a new directory
// reports FILE_ATTRIBUTE_DIRECTORY, a new file FILE_ATTRIBUTE_ARCHIVE, each
// with the extra attributes given; paths accept "/" as well as "\", drop
// doubled separators, "." and "..", and trailing dots and spaces of a name;
// a name holding <>:"|?* or a control character, or longer than 255 UTF-16
// units, is invalid (ERROR_INVALID_NAME); paths have no length limit.
// Names compare by case as Wine's file system compares them in ASCII,
// Latin-1, Latin Extended-A, the unaccented Greek letters (final sigma
// apart) and Cyrillic to U+045F; other characters compare exactly.
// A path "\\?\C:\..." is taken literally, here and by the operations: no
// "." or ".." (ERROR_INVALID_NAME), no trimming, "\" the only separator, an
// empty component invalid; so "f.", "e ", "..." and "NUL" can be created.
// A network share ("\\server\share\...") and the device namespace
// ("\\.\...") other than a device itself name nothing of the volume
// (ERROR_PATH_NOT_FOUND); GetFullPathNameW makes full paths of them as the
// platform does.
// The by-path operations (GetFileAttributesW, CreateFileW) send a path of
// the normal syntax whose last component is a DOS device name (NUL, CON,
// PRN, AUX, COM1-9, LPT1-9, with any extension or trailing spaces) to that
// device, outside the volume,
// whether or not its directory exists: attributes FILE_ATTRIBUTE_ARCHIVE,
// one security per device; so does "\\.\NAME". (Wine differs: a device
// name in a missing directory is ERROR_PATH_NOT_FOUND there, and the
// attributes of "\\.\NUL" fail with ERROR_BAD_DEV_TYPE.) A name opened
// relative to a directory's handle (NtOpenFile) is never a device: "NUL"
// there is an entry of the volume.
// A link is followed at most 32 times while one path is resolved; past that
// the operation fails with ERROR_CANT_RESOLVE_FILENAME. A relative link
// target is taken from the link's directory.
void reset();

// Adds an object below an existing directory. New objects get the default
// security (owner S-1-5-32-544, group S-1-5-18, DACL granting LocalSystem
// 0x001F01FF). Returns false when the parent is missing or the name is taken.
bool addDirectory(const std::string &path, DWORD extraAttributes = 0);
bool addFile(const std::string &path, DWORD extraAttributes = 0);

// Adds a link: an entry with FILE_ATTRIBUTE_REPARSE_POINT (and the directory
// attribute when the target is a directory). Paths that pass through it, and
// security operations on it, act on the target, as on the real platform; its
// own attributes are those of the link. The target may be missing or form a
// cycle.
bool addLink(const std::string &path, const std::string &target,
             bool directory);

// Removes the entry and everything below it, as another program deletes
// them; false, with nothing removed, when a handle open on one of those
// objects does not share delete (see the share modes below).
bool removeEntry(const std::string &path);
bool exists(const std::string &path);
void setCurrentDirectory(const std::string &path);  // need not exist

// Replaces the attributes of the entry itself (a link's own, not followed);
// 0 stands for FILE_ATTRIBUTE_NORMAL. Tests use it to make an entry carry
// the reparse-point attribute after it was listed.
bool setAttributes(const std::string &path, DWORD attributes);

// Security of an object, links followed.
bool setSecurity(const std::string &path, const Security &security);
bool getSecurity(const std::string &path, Security *security);

// The self-relative descriptor of the given parts of security, laid out as
// GetKernelObjectSecurity returns it, and the way back: parseDescriptor reads
// such bytes into parts, false when they are malformed.
std::vector<uint8_t> selfRelativeDescriptor(const Security &security,
                                            SECURITY_INFORMATION parts);
bool parseDescriptor(const std::vector<uint8_t> &bytes, Security *security);

// Makes GetKernelObjectSecurity return these bytes verbatim as the
// descriptor, whatever they hold. SetKernelObjectSecurity replaces them with
// a parsed one. SetKernelObjectSecurity writes the DACL only
// (DACL_SECURITY_INFORMATION; any other part, ERROR_INVALID_PARAMETER), as
// the library does; GetKernelObjectSecurity returns the parts asked for.
// The readers (GetSecurityDescriptorDacl, GetAclInformation, GetAce,
// IsValidSid, EqualSid) check offsets and sizes against the heap block the
// bytes were read into and fail instead of reading past it; a descriptor
// read into a heap block must be self-relative. Within the block,
// GetAclInformation and GetAce check no more than the platform's do: they
// refuse an entry that starts at or past the ACL's end, and hand out one
// that runs past it or is shorter than its header (AclBytesInUse is then at
// most AclSize).
bool setRawDescriptor(const std::string &path,
                      const std::vector<uint8_t> &bytes);

// A listing (GetFileInformationByHandleEx) hands out "." and ".." and then
// the entries in the order of their creation, unless an order is set here:
// names listed first, in the given order, then the rest in creation order.
bool setEnumerationOrder(const std::string &directory,
                         const std::vector<std::string> &names);

// Version query: GetVersionExW reports these (default NT, 10), or fails.
void setVersion(DWORD platformId, DWORD majorVersion, bool fail = false);

// Code pages: the ones CP_ACP and CP_OEMCP stand for, which GetACP and
// GetOEMCP report (default 1252 and 437). Each may be 1252, 437 or 65001
// (UTF-8); false, with nothing changed, for any other. With 65001 the
// conversions follow the platform's rules for UTF-8: MultiByteToWideChar
// takes no flag but MB_ERR_INVALID_CHARS and WideCharToMultiByte none but
// WC_ERR_INVALID_CHARS (ERROR_INVALID_FLAGS otherwise), WideCharToMultiByte
// takes no default character (ERROR_INVALID_PARAMETER), and malformed input
// becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under those
// flags. With 1252 and 437 they take what the library passes: MB_PRECOMPOSED
// (and MB_ERR_INVALID_CHARS, which changes nothing there), WC_COMPOSITECHECK,
// best fit always on and "?" for what has no byte; other flags fail with
// ERROR_INVALID_FLAGS and a default character of the caller's (or its flag)
// with ERROR_INVALID_PARAMETER. A failing GetACP or GetOEMCP (failCall)
// reports 0.
bool setCodePages(UINT acp, UINT oemcp);

// Heap. Counts every block that emulatedMalloc hands out.
// failAllocation(n) makes the nth allocation from now fail (1 = the next
// one); with persistent true, every allocation from then on fails too.
// failAllocation(0) disarms it. emulatedFree of a block emulatedMalloc did
// not hand out stops the process, as would a write past a heap block that
// an operation is told of (a buffer length larger than its block).
void failAllocation(unsigned long nth, bool persistent = false);
unsigned long allocationCount();  // allocations attempted since reset
long liveBlocks();                // blocks allocated and not yet freed
size_t peakBytes();               // most bytes live at once since reset
size_t liveBytes();               // bytes of the live blocks
unsigned long allocationFailuresInjected();  // allocations failed on purpose

// SIDs from AllocateAndInitializeSid live on the platform's own heap, not in
// the counted blocks above; this counts those not yet given to FreeSid.
// FreeSid of anything else stops the process.
long liveSids();

// Operations. failCall(op, n) makes the nth call of op from now fail (1 =
// the next one) with the given error; persistent makes every later call
// fail as well. failOnPath makes every call of op on that path fail.
// failCall(op, 0) disarms the countdown of op. A failing call changes no
// output (a failing size query leaves the needed length alone) and sets the
// error as the thread's last error; FreeSid then keeps the SID (reset()
// releases it). failOnPath applies to GetFileAttributesW (the entry
// itself); for the operations on handles see below.
void failCall(Op op, unsigned long nth, DWORD error = ERROR_ACCESS_DENIED,
              bool persistent = false);
void failOnPath(Op op, const std::string &path,
                DWORD error = ERROR_ACCESS_DENIED);
unsigned long callCount(Op op);         // calls since reset
unsigned long failuresInjected(Op op);  // calls failed by failCall since reset

// Races the tests stage on purpose.
// The descriptor of path grows by extraBytes right after its next size
// query (a GetKernelObjectSecurity call that reports
// ERROR_INSUFFICIENT_BUFFER), so the read that follows gets a buffer that is
// too small. The extra bytes are unused space at the end of the descriptor.
bool growDescriptorAfterSizeQuery(const std::string &path, size_t extraBytes);
// The entry is removed right after a listing hands it out.
bool removeAfterListing(const std::string &path);
// A listing of directory fails with ERROR_ACCESS_DENIED once it has handed
// out this many entries ("." and ".." included).
bool failEnumerationAfter(const std::string &directory, unsigned entries);
// The next batch a listing of directory hands out is damaged, as a broken
// platform could hand it out: the name length of its last record is
// overstated so that the record reaches past the end of the caller's
// buffer. Once; the batches after it are sound.
bool damageNextBatch(const std::string &directory);

// Handles. CreateFileW (by path), NtOpenFile (by a name relative to an open
// directory, or without one by a full native name "\??\C:\d\f", taken as
// it stands; another name without a root is STATUS_OBJECT_PATH_SYNTAX_BAD)
// and OpenFileById open an object of the volume; CreateFileW opens a link
// as itself under FILE_FLAG_OPEN_REPARSE_POINT, which the library never
// passes (tests use it to learn a link's identity), and a directory only
// under FILE_FLAG_BACKUP_SEMANTICS. The handle stays with that object when it
// is renamed, exchanged or replaced by a link (its name may then lead
// elsewhere), and operations on a handle whose object was removed fail
// (ERROR_FILE_NOT_FOUND, or STATUS_FILE_DELETED from the native calls).
// Objects have a 64-bit identity that is never reused: the IndexNumber of
// NtQueryInformationFile(FileInternalInformation), the FileId of a listing
// and of OpenFileById. GetFileInformationByHandleEx reports the attributes
// (FileBasicInfo) and the count of names and the kind (FileStandardInfo;
// a link opened as itself is no directory there), ERROR_BAD_LENGTH for a
// shorter buffer; FileInternalInformation wants its whole record
// (STATUS_INFO_LENGTH_MISMATCH). NtQueryObject(ObjectNameInformation) gives
// the object's native name ("\Device\HarddiskVolume1\d\f", the name the
// handle was opened by while it still names the object; Wine's view:
// "\??\C:\d\f"), terminated, after the record; a buffer too small for the
// whole is STATUS_BUFFER_OVERFLOW with the length needed. Generic rights
// are mapped at the open;
// GetKernelObjectSecurity needs READ_CONTROL, SetKernelObjectSecurity
// WRITE_DAC, a listing FILE_LIST_DIRECTORY (ERROR_ACCESS_DENIED otherwise);
// the other queries need no right. A device's handle has no final path and
// no names (ERROR_INVALID_FUNCTION, STATUS_INVALID_DEVICE_REQUEST), but an
// identity. OpenFileById of an identity no live object has fails with
// ERROR_INVALID_PARAMETER.
// Share modes: each handle keeps the rights it was granted and the share
// mode it was opened with. Only the rights to read data or execute (list,
// traverse), to write or append data and to delete take part: an open that
// asks for one a handle open on the object does not share, or that does not
// share one such a handle holds, fails with ERROR_SHARING_VIOLATION
// (STATUS_SHARING_VIOLATION from NtOpenFile); an open with none of these
// rights is never refused and restricts no one, whatever its share mode. A
// device keeps no share modes.
// failOnPath applies to CreateFileW (the path), NtOpenFile (the root
// directory's path, "\" and the name) and, on the handle's object, to
// OpenFileById, GetFileInformationByHandleEx, Get/SetKernelObjectSecurity,
// GetFinalPathNameByHandleW, NtQueryInformationFile and NtQueryObject. A
// native call
// armed by failCall or failOnPath returns the status of the armed error
// (ERROR_ACCESS_DENIED: STATUS_ACCESS_DENIED, ERROR_TOO_MANY_OPEN_FILES:
// STATUS_TOO_MANY_OPENED_FILES, ERROR_NOT_ENOUGH_MEMORY: STATUS_NO_MEMORY,
// ERROR_FILE_NOT_FOUND: STATUS_OBJECT_NAME_NOT_FOUND, ...; others
// STATUS_UNSUCCESSFUL).
unsigned openHandles();                    // object handles not yet closed
void setHandleLimit(unsigned n);           // opens beyond n open handles fail
                                           // (0: no limit, the default)
uint64_t fileId(const std::string &path);  // 0 when missing; links followed

// Hard links: a second name for an existing file (not a directory); both
// names lead to one object, with one identity and one security, and
// FileStandardInfo counts the names. A link named by existingFile is not
// followed: the new name is a second name of the link.
bool addHardLink(const std::string &path, const std::string &existingFile);

// Renames as another process would: move an entry to a new name (the target
// must not exist), or exchange two entries in one step (each name then leads
// to the other's object). Neither moves a directory below itself, nor an
// object with a handle open on it that does not share delete. Handles on
// objects below a directory renamed do not count (Wine renames the directory
// then, and the walk's own opens of files take no part in sharing).
bool renameEntry(const std::string &from, const std::string &to);
bool exchangeEntries(const std::string &first, const std::string &second);

// Races on demand. The action runs once, inside the operation and before it
// looks the name up: beforeOpen when CreateFileW, NtOpenFile or
// GetFileAttributesW names an entry at that path (for a relative NtOpenFile,
// the root directory's path, "\" and the name); afterListing right after a
// listing of that directory (GetFileInformationByHandleEx) has handed out
// its first batch. Actions may call any control function.
// beforeOpen compares normalized paths (give "\\?\C:\d\f." for the name
// "f."); afterListing takes the directory object the path leads to now.
// Both return false for a malformed path (afterListing: no directory).
bool beforeOpen(const std::string &path, std::function<void()> action);
bool afterListing(const std::string &directory, std::function<void()> action);
// The action runs once, right after the next GetFullPathNameW has made its
// result (output and length) and before it returns, as if another thread
// acted between that call and the caller's next step. An action may stage
// another, so that a test acts after every call. False for an empty action.
bool afterFullPathName(std::function<void()> action);

// Wine's view of links: a link opened with FILE_OPEN_REPARSE_POINT is
// followed to its target and carries no reparse-point attribute, and a
// listing reports the target's identity; a link to a file is listed as a
// plain file, and a link whose target is missing is not listed at all. The
// name a handle reports (NtQueryObject(ObjectNameInformation),
// GetFinalPathNameByHandleW) is made when it is opened, from a path: the
// path it was opened by, or for a name relative to a directory's handle the
// path that handle's name was made from, "\" and the name; every link on
// the way and at its end resolved as the volume stands at the open. It is
// not made again when anything moves later, while the handle stays with its
// object: through a directory moved since its handle was opened, a file's
// name is made from the directory's old path. A path that led to nothing
// gives an empty name (GetFinalPathNameByHandleW: ERROR_PATH_NOT_FOUND). In
// the name the last component loses its trailing dots and spaces, each one
// before it one trailing dot, as Wine reports them ("d..\e .\f. " as
// "d.\e \f"); platformHidesFileLinks is true. Off by default (the
// platform's own view); reset() clears it.
void setWineLinkView(bool on);

// Every successful SetKernelObjectSecurity, in order.
std::vector<Write> writeLog();

// The clock: GetTickCount reports start on its next call and step more on
// each later one (reset: 0 and 0, a clock that stands still).
void setTickCount(DWORD start, DWORD step = 0);

// The installer (emulated_installer.h): one install session, whose handle
// installHandle() gives, with a property table and a log of the messages
// sent to it. reset() empties the table and the log, closes every record
// and disarms the cancel.
//
// As on the platform: MsiGetPropertyW reports a missing property as the
// empty string; given room for fewer characters than the value and its
// terminator, it copies what fits, terminated, and returns ERROR_MORE_DATA,
// with the value's length without the terminator in *valueLength (also its
// report on success). A record has fields 0 to the count it was made with
// (ERROR_INVALID_PARAMETER beyond); an unknown handle is
// ERROR_INVALID_HANDLE, and MsiCreateRecord fails with 0. MsiProcessMessage
// takes the session's handle and a record, and returns IDOK, IDCANCEL once
// the installer is cancelled, and -1 when it fails (failCall) or is given a
// handle it does not know. A failing operation changes nothing.
MSIHANDLE installHandle();
void setProperty(const std::string &name, const std::string &value);  // UTF-8

// One message MsiProcessMessage took, in the order they came.
struct Message {
  INSTALLMESSAGE kind;              // INSTALLMESSAGE_INFO, ...
  std::vector<std::string> fields;  // field 0 on, UTF-8; an integer in
                                    // decimal, an empty field ""
  std::string text;  // field 0 as a template: "[N]" replaced by field N,
                     // "[\c]" by c, "[NAME]" by the property's value;
                     // "" when field 0 is empty. Not emulated: the
                     // platform's "{...}" groups, and Wine's formatting of
                     // the text of the other fields again.
};
std::vector<Message> messages();

// The installer is cancelled at the nth message from now (1 = the next
// one): that message and every later one get IDCANCEL. 0 disarms it.
void cancelAtMessage(unsigned long nth);

unsigned openRecords();  // records made and not yet closed

// UTF-8 <-> UTF-16, for tests that build wide paths. An unpaired surrogate
// travels in its three-byte form (WTF-8); other malformed UTF-8 becomes
// U+FFFD.
std::u16string widen(const std::string &utf8);
std::string narrow(const std::u16string &utf16);

}  // namespace emulated
