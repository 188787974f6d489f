// What the files of the emulation share among themselves, in one section per
// file that defines it: the process lock, the faults and races armed on the
// operations, the heap's bookkeeping, the binary layouts of SIDs, ACLs and
// descriptors, names and paths, the volume's records, listings and handles.
// Nothing outside emulation/ includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulated_control.h"

namespace emulated {
namespace detail {

struct Node;

// ------------------------------------------------- emulated_process.cpp

// The one lock that every operation and control function holds while it
// runs. Recursive, since control functions call each other.
std::recursive_mutex &processLock();
typedef std::lock_guard<std::recursive_mutex> Guard;

// A failed call of a Win32 operation that returns a BOOL: sets the thread's
// last error and returns FALSE.
inline BOOL failWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// -------------------------------------------------- emulated_faults.cpp

// Counts a call of op and runs its failCall countdown. Returns true when this
// call must fail, with the armed error in *error.
bool callFails(Op op, DWORD *error);
// callFails for operations that report a failure by their value alone: the
// armed error is set as the thread's last error.
bool callFailsSettingLastError(Op op);
// True when failOnPath armed op for this path (compared as an object when
// both resolve, else as normalized text), with the armed error in *error.
bool pathFails(Op op, const std::u16string &path, DWORD *error);
// True when failOnPath armed op for this object (compared as an object when
// the armed path resolves, else as normalized text of its path).
bool objectFails(Op op, const Node *node, DWORD *error);
// True when failOnPath armed op for some path: a caller whose path costs
// work to build asks this first.
bool pathFaultArmed(Op op);
// Drops every armed fault and zeroes every call counter.
void resetFaults();

// --------------------------------------------------- emulated_races.cpp

struct Listed;

// Runs and drops the beforeOpen action armed for this path, if any.
void runBeforeOpen(const std::u16string &path);
// True when a beforeOpen action is armed for any path.
bool beforeOpenStaged();
// Runs the beforeWineName action staged for path, if any.
void runBeforeWineName(const std::u16string &path);
// Runs and drops the afterListing action armed for this directory, if any.
void runAfterListing(const Node *directory);
// Runs and drops the afterFullPathName action, if one is staged.
void runAfterFullPathName();
// Runs the race a test staged on an entry of directory just listed.
void afterListed(const Node *directory, const Listed &entry);
// Drops every staged action.
void resetRaces();

// ------------------------------------------- emulated_installer.cpp

void resetInstaller();  // no property, no message, no record, no cancel
void resetClock();      // 0, standing still

// ---------------------------------------------------- emulated_heap.cpp

void resetHeap();
// Bytes that may be read from p: up to the end of the counted heap block or
// the SID block that holds p, or SIZE_MAX when p lies in memory the
// emulation does not know (the caller's stack or the test's buffers).
size_t readableBytes(const void *p);
// Stops the process with a message when the caller claims more room at p
// than its heap block has: such a write would corrupt the real heap.
void requireRoom(const void *p, size_t bytes, const char *operation);
// Stops the process with a message about a misuse that would corrupt the
// real platform's heap.
[[noreturn]] void fatal(const char *message, const void *p);
// GetKernelObjectSecurity marks the counted block it filled: a descriptor
// there came from the platform, which returns only the self-relative form.
void markReturnedDescriptor(void *block);
bool isReturnedDescriptor(const void *block);
// SIDs live on the real heap, outside the library's counted blocks, but the
// emulation keeps their bounds so that readableBytes knows them.
void *allocateSidBlock(size_t bytes);
bool releaseSidBlock(void *block);  // false when block is not a live SID

// ------------------------------------------ binary layouts, little-endian

inline WORD read16(const BYTE *p) {
  WORD value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

inline DWORD read32(const BYTE *p) {
  DWORD value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

inline void write16(BYTE *p, WORD value) {
  std::memcpy(p, &value, sizeof(value));
}

inline void write32(BYTE *p, DWORD value) {
  std::memcpy(p, &value, sizeof(value));
}

// ---------------------------------------------------- emulated_sids.cpp

// Length of a SID from its sub-authority count; the SID must have 2 bytes.
inline size_t sidLength(const BYTE *sid) { return 8 + 4 * size_t(sid[1]); }
bool sidFits(const BYTE *sid, size_t room);  // valid, and within room bytes

// ---------------------------------------------------- emulated_acls.cpp

// The ACL header is sound and its AclSize lies within room.
bool aclHeaderFits(const BYTE *acl, size_t room);
// Offset of entry index (or of the end, for index AceCount), every entry
// before it inside the ACL; 0 when an entry leaves the ACL.
size_t entryOffset(const BYTE *acl, size_t index);
// The header, and every entry with the SID it carries, lie within room.
bool aclWellFormed(const BYTE *acl, size_t room);

// --------------------------------------------- emulated_descriptors.cpp

// Self-relative descriptor of the requested parts of security.
std::vector<uint8_t> selfRelative(const Security &security,
                                  SECURITY_INFORMATION requested);
// Reads a self-relative descriptor into parts. False when it is malformed.
bool parseSelfRelative(const std::vector<uint8_t> &bytes, Security *security);
// Applies the DACL of the caller's descriptor (absolute or self-relative,
// checked against the block it lies in) to *security. False with the
// platform's error in *error when it is malformed.
bool applyDacl(const BYTE *descriptor, Security *security, DWORD *error);
// The owner SID the caller's descriptor names, copied; empty when it names
// none. False with the platform's error when the descriptor or the SID is
// malformed.
bool ownerOf(const BYTE *descriptor, std::vector<uint8_t> *owner, DWORD *error);

// ----------------------------------------- emulated_object_security.cpp

void resetWriteLog();

// ----------------------------------------------- emulated_code_pages.cpp

void resetCodePages();  // the default pages, 1252 and 437

// ---------------------------------------------------- emulated_utf8.cpp

inline bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// UTF-8 to UTF-16 as code page 65001 converts: false at the first malformed
// part when strict, else each such part becomes U+FFFD.
bool decodeUtf8(const uint8_t *bytes, size_t count, bool strict,
                std::u16string *out);
// UTF-16 to UTF-8 as code page 65001 converts: false at an unpaired
// surrogate when strict, else it becomes U+FFFD.
bool encodeUtf8(const WCHAR *wide, size_t count, bool strict,
                std::vector<char> *out);

// ------------------------------------------------- emulated_version.cpp

void resetVersion();  // NT 10.0, the query succeeds

// --------------------------------------------------- emulated_names.cpp

// Longest name of one entry, in UTF-16 units.
const size_t kMaxNameLength = 255;
// The character as the volume compares names (upper case).
char16_t fold(char16_t c);
std::u16string foldName(const std::u16string &name);
bool isSeparator(char16_t c);  // "\" or "/"
// Not a control character and none of <>:"|?*.
bool validNameCharacter(char16_t c);
// A name the volume can hold: "f." or "e " only when given literally, as
// the platform's normal path syntax trims them.
bool creatableName(const std::u16string &name, bool literal);

// --------------------------------------------------- emulated_paths.cpp

// A path as components from the root, after "." and ".." are applied and
// doubled separators dropped, as the platform normalizes it.
struct ParsedPath {
  std::vector<std::u16string> components;  // from the root, stored case
  bool trailingSeparator = false;          // the text ended in a separator
};

bool isLiteral(const std::u16string &path);  // "\\?\..."
// Parses path; a relative path is taken against base, or against the
// current directory. False with the platform's error in *error.
bool parsePath(const std::u16string &path,
               const std::vector<std::u16string> &base, ParsedPath *out,
               DWORD *error);
bool parsePath(const std::u16string &path, ParsedPath *out, DWORD *error);
// The path made absolute and normalized, folded for comparison; empty when
// the path is malformed.
std::u16string normalizedKey(const std::u16string &path);
// The path made absolute as GetFullPathNameW does; false for an empty path.
bool fullPath(const std::u16string &path, std::u16string *full,
              size_t *filePart);
// The DOS device the last component of a path names ("NUL", "COM1"...), as
// the platform reaches it outside the volume; false for other paths.
bool deviceName(const std::u16string &path, std::u16string *device);
// Splits path into its parent directory and last name, without resolving;
// false when the last name is not one the volume can hold.
bool splitLast(const std::u16string &path, std::u16string *parent,
               std::u16string *name);
void resetCurrentDirectory();  // the root

// -------------------------------------------------- emulated_volume.cpp

// One name in a directory: what it is called and the object it leads to. A
// file may have several names (hard links); a directory has one.
struct Entry {
  uint64_t serial = 0;              // unique for the life of the process
  std::u16string name;              // as created
  Node *parent = nullptr;           // the directory that holds the name
  std::shared_ptr<Node> object;     // what the name leads to
  bool removeAfterListing = false;  // remove once a listing hands it out
};

// What the handles open on one object take and grant, counted as the
// platform counts them: only handles with a right to read (or execute), to
// write (or append) or to delete take part.
struct ShareAccess {
  unsigned opens = 0;         // handles that take part
  unsigned readers = 0;       // of them, those with a right to read
  unsigned writers = 0;       // ... to write
  unsigned deleters = 0;      // ... to delete
  unsigned sharedRead = 0;    // those that let others read
  unsigned sharedWrite = 0;   // ... write
  unsigned sharedDelete = 0;  // ... delete, rename
};

// One object of the in-memory volume. Entries and open handles share it, so
// an object removed from the volume stays readable while a handle holds it.
struct Node {
  uint64_t id = 0;             // unique for the life of the process
  bool directory = false;      // may hold entries (for a link: its attribute)
  DWORD attributes = 0;        // as GetFileAttributesW reports them
  bool link = false;           // a link: paths through it go to linkTarget
  std::u16string linkTarget;   // absolute, or relative to the link's parent
  std::u16string device;       // a device outside the volume: "NUL", "COM1"..
  std::vector<Entry *> names;  // the entries naming it, oldest first
  bool removed = false;        // its last name is gone
  std::vector<std::unique_ptr<Entry>> children;       // in creation order
  std::unordered_map<std::u16string, Entry *> byKey;  // folded name -> child
  std::vector<std::u16string> listFirst;  // folded names listed first
  Security security;                      // parsed parts, when raw is false
  bool raw = false;                       // rawDescriptor replaces security
  std::vector<uint8_t> rawDescriptor;     // returned verbatim
  size_t padding = 0;                     // unused bytes after the parts
  bool growArmed = false;                 // grow after the next size query
  size_t growBytes = 0;                   // by this many bytes
  bool failEnumerationArmed = false;      // listings of this directory fail
  unsigned failEnumerationAfter = 0;      // after handing out this many
  bool damageNextBatch = false;           // the next batch is damaged, as below
  BatchDamage batchDamage = BatchDamage::NameOverrun;
  ShareAccess share;          // of the handles open on it
  std::vector<uint8_t> data;  // a file's contents (WriteFile, ReadFile)
  size_t durable = 0;         // bytes of data handed to the disk
};

// Resolves a wide path to its object. Links on the way are followed; a link
// named by the last component is followed only when followLast is true.
// Returns null with the platform's error in *error.
Node *resolve(const std::u16string &path, bool followLast, DWORD *error);
// The path Wine's server records for an object opened by path, when the
// object is opened: every link on the way and at its end resolved, the
// names as stored ("C:\d\f"). False when path leads to no object.
bool realPath(const std::u16string &path, std::u16string *real);
// The entry the last component of path names (links before it followed);
// null for the root or a missing entry.
Entry *resolveEntry(const std::u16string &path, DWORD *error);
// The entry a directory holds under this name (case folded).
Entry *childEntry(const Node *directory, const std::u16string &name);
// What the link object names, relative targets taken from directory.
Node *followLink(const Node *link, const Node *directory, DWORD *error);
// Takes the entry out of its directory; its object leaves the volume with
// its last name, and everything below it with it.
void unlinkEntry(Entry *entry);
// The directory holding the object's first name; null for the root and for
// removed objects.
Node *parentOf(const Node *node);
Node *liveNode(uint64_t id);  // the object with this identity, if not removed
std::shared_ptr<Node> sharedNode(Node *node);  // an owner of a live object
std::string absolutePath(const Node *node);    // UTF-8, stored case
std::u16string absoluteWidePath(const Node *node);
// The shared object of a device, its security kept between calls.
Node *deviceNode(const std::u16string &device);
bool wineLinkView();  // setWineLinkView
void resetVolume();   // the root alone
// A new file at path (CreateFileW with CREATE_NEW): null with
// ERROR_FILE_EXISTS when the name is taken (by anything, a link included),
// ERROR_PATH_NOT_FOUND when its directory is missing, ERROR_INVALID_NAME
// for a name the volume cannot hold.
Node *createFileNode(const std::u16string &path, DWORD *error);
DWORD volumeSerial();  // setVolumeSerial

// ------------------------------------------------- emulated_listing.cpp

// One entry as a listing hands it out, copied when the listing starts.
struct Listed {
  std::u16string name;  // stored case
  DWORD attributes;     // at the time of the listing's start
  uint64_t id;          // the object (a link's target in Wine's view); 0 for
                        // "." and ".."
  uint64_t serial;      // the entry, 0 for "." and ".."
};

// The listing in progress through one handle.
struct Listing {
  bool started = false;         // a first batch was asked for
  std::vector<Listed> entries;  // the snapshot taken then
  size_t next = 0;              // index of the next entry to hand out
  bool failArmed = false;       // fails with ERROR_ACCESS_DENIED ...
  unsigned failAfter = 0;       // ... once this many entries were handed out
};

struct Handle;

// The next batch of the listing through handle, into the caller's buffer of
// length bytes, as GetFileInformationByHandleEx hands it out; restart
// starts the listing anew.
BOOL listDirectory(Handle *handle, bool restart, PVOID information,
                   DWORD length);

// ------------------------------------------------- emulated_handles.cpp

// One open handle on an object.
struct Handle {
  std::shared_ptr<Node> object;  // kept alive while the handle is open
  DWORD access = 0;              // granted rights, generic rights mapped
  std::u16string path;           // the path it was opened by, absolute
  std::u16string wineName;       // in Wine's view: the path its name is
                                 // made from, resolved at the open
                                 // ("C:\d\f"); empty when that path led
                                 // to nothing
  uint64_t serial = 0;           // the entry it was opened by, or 0
  DWORD share = 0;               // FILE_SHARE_* it grants other opens
  Listing listing;               // a listing through it
  uint64_t position = 0;         // where the next read or write starts
};

// The open handle of this value; null when there is none.
Handle *findHandle(HANDLE value);
void resetHandles();
// True when the handles open on node let another program delete or rename
// it: each one that takes part in sharing lets others delete. Such a
// program opens the object for delete and shares everything.
bool deleteShared(const Node *node);

}  // namespace detail
}  // namespace emulated
