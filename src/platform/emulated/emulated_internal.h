// What the files of the emulation share among themselves: the process lock,
// the per-operation fault countdowns, the bounds of the blocks it knows, and
// the in-memory volume's records. Nothing outside src/platform/emulated
// includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "emulated_control.h"

namespace emulated {
namespace detail {

// The one lock that every operation and control function holds while it
// runs. Recursive, since control functions call each other.
std::recursive_mutex &processLock();
typedef std::lock_guard<std::recursive_mutex> Guard;

// Counts a call of op and runs its failCall countdown. Returns true when this
// call must fail, with the armed error in *error.
bool callFails(Op op, DWORD *error);

// True when failOnPath armed op for this path (compared as an object when
// both resolve, else as normalized text), with the armed error in *error.
bool pathFails(Op op, const std::u16string &path, DWORD *error);

// Drops every armed fault and zeroes every call counter.
void resetFaults();

// Restores the default code pages (emulated_text.cpp).
void resetCodePages();

// Heap bookkeeping (emulated_heap.cpp).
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
// GetKernelObjectSecurity marks the counted block it filled: a descriptor there
// came from the platform, which returns only the self-relative form.
void markReturnedDescriptor(void *block);
bool isReturnedDescriptor(const void *block);
// SIDs live on the real heap, outside the library's counted blocks, but the
// emulation keeps their bounds so that readableBytes knows them.
void *allocateSidBlock(size_t bytes);
bool releaseSidBlock(void *block);  // false when block is not a live SID

// Binary layouts (emulated_security.cpp).
bool sidFits(const BYTE *sid, size_t room);  // valid, and within room bytes
bool aclWellFormed(const BYTE *acl, size_t room);
// Self-relative descriptor of the requested parts of security.
std::vector<uint8_t> selfRelative(const Security &security,
                                  SECURITY_INFORMATION requested);
// Reads a self-relative descriptor of size bytes into parts. False when it is
// malformed.
bool parseSelfRelative(const std::vector<uint8_t> &bytes, Security *security);
void resetSecurityState();

struct Node;

// One name in a directory: what it is called and the object it leads to. A
// file may have several names (hard links); a directory has one.
struct Entry {
  uint64_t serial = 0;              // unique for the life of the process
  std::u16string name;              // as created
  Node *parent = nullptr;           // the directory that holds the name
  std::shared_ptr<Node> object;     // what the name leads to
  bool removeAfterListing = false;  // remove once an enumeration lists it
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
  bool failEnumerationArmed = false;      // enumerations of this directory fail
  unsigned failEnumerationAfter = 0;      // after listing this many entries
};

// One entry as a listing hands it out, copied when the listing starts.
struct Listed {
  std::u16string name;  // stored case
  DWORD attributes;     // at the time of the listing's start
  uint64_t id;          // the object (a link's target in Wine's view); 0 for
                        // "." and ".."
  uint64_t serial;      // the entry, 0 for "." and ".."
};

// Resolves a wide path to its object. Links on the way are followed; a link
// named by the last component is followed only when followLast is true.
// Returns null with the platform's error in *error. A path "\\?\C:\..."
// is taken literally: no "." or "..", no trimming, "\" the only separator.
Node *resolve(const std::u16string &path, bool followLast, DWORD *error);
// The entry the last component of path names (links before it followed);
// null for the root or a missing entry.
Entry *resolveEntry(const std::u16string &path, DWORD *error);
// The entry a directory holds under exactly this name (case folded).
Entry *childEntry(const Node *directory, const std::u16string &name);
// What the link object names, relative targets taken from directory.
Node *followLink(const Node *link, const Node *directory, DWORD *error);
// The directory holding the object's first name; null for the root and for
// removed objects.
Node *parentOf(const Node *node);
Node *liveNode(uint64_t id);  // the object with this identity, if not removed
std::shared_ptr<Node> sharedNode(Node *node);  // an owner of a live object
std::string absolutePath(const Node *node);    // UTF-8, stored case
std::u16string absoluteWidePath(const Node *node);
// The path made absolute and normalized, folded for comparison; empty when
// the path is malformed.
std::u16string normalizedKey(const std::u16string &path);
// The path made absolute as GetFullPathNameW does; false for an empty path.
bool fullPath(const std::u16string &path, std::u16string *full,
              size_t *filePart);
// The DOS device the last component of a path names ("NUL", "COM1"...), as
// the platform reaches it outside the volume; false for other paths.
bool deviceName(const std::u16string &path, std::u16string *device);
// The shared object of a device, its security kept between calls.
Node *deviceNode(const std::u16string &device);
// ".", ".." (not at the root) and the entries of a directory, in the order
// FindFirstFileW lists them, in the platform's or Wine's view of links.
std::vector<Listed> listingOf(const Node *directory);
// Runs the race a test staged on an entry of directory just listed.
void afterListed(const Node *directory, const Listed &entry);
// A value for a new handle, unique among find and object handles.
uintptr_t newHandleValue();
bool wineLinkView();
// Runs and drops the beforeOpen action armed for this path, if any.
void runBeforeOpen(const std::u16string &path);
// Runs and drops the afterListing action armed for this directory, if any.
void runAfterListing(const Node *directory);

// Handles (emulated_handles.cpp). The object of an open handle, with the
// access granted; null when the value is no object handle.
struct OpenObject {
  Node *node;           // the object, alive while the handle is open
  DWORD access;         // granted rights, generic rights mapped
  std::u16string path;  // the path it was opened by, made absolute
  uint64_t serial;      // the entry it was opened by, or 0
};
bool openObject(HANDLE handle, OpenObject *object);
void resetHandles();

// True when failOnPath armed op for this object (compared as an object when
// the armed path resolves, else as normalized text of its path).
bool objectFails(Op op, const Node *node, DWORD *error);
// The native status of a platform error, for the native operations.
NTSTATUS statusOf(DWORD error);

}  // namespace detail
}  // namespace emulated
