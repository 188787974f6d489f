// The volume and its names: build the in-memory tree, open it as the
// platform's handles do, and move or remove its entries as another program
// would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control_codes.h"

namespace emulated {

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

// A listing (GetFileInformationByHandleEx) hands out "." and ".." and then
// the entries in the order of their creation, unless an order is set here:
// names listed first, in the given order, then the rest in creation order.
bool setEnumerationOrder(const std::string &directory,
                         const std::vector<std::string> &names);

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
// failOnPath (control_faults.h) applies to CreateFileW (the path),
// NtOpenFile (the root directory's path, "\" and the name) and, on the
// handle's object, to OpenFileById, GetFileInformationByHandleEx,
// Get/SetKernelObjectSecurity, GetFinalPathNameByHandleW,
// NtQueryInformationFile and NtQueryObject. A native call armed by failCall
// or failOnPath returns the status of the armed error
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

}  // namespace emulated
