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
// GetFileSecurityW marks the counted block it filled: a descriptor there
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

// One object of the in-memory volume.
struct Node {
  uint64_t id = 0;            // unique for the life of the process
  std::u16string name;        // as created; empty for the root
  Node *parent = nullptr;     // null for the root
  bool directory = false;     // may hold entries (for a link: its attribute)
  DWORD attributes = 0;       // as GetFileAttributesW reports them
  bool link = false;          // a link: paths through it go to linkTarget
  std::u16string linkTarget;  // absolute, or relative to the link's parent
  std::vector<std::unique_ptr<Node>> children;       // in creation order
  std::unordered_map<std::u16string, Node *> byKey;  // folded name -> child
  std::vector<std::u16string> listFirst;  // folded names listed first
  Security security;                      // parsed parts, when raw is false
  bool raw = false;                       // rawDescriptor replaces security
  std::vector<uint8_t> rawDescriptor;     // returned verbatim
  size_t padding = 0;                     // unused bytes after the parts
  bool growArmed = false;                 // grow after the next size query
  size_t growBytes = 0;                   // by this many bytes
  bool removeAfterListing = false;        // remove once an enumeration lists it
  bool failEnumerationArmed = false;      // enumerations of this directory fail
  unsigned failEnumerationAfter = 0;      // after listing this many entries
};

// Resolves a wide path to its object. Links on the way are followed; a link
// named by the last component is followed only when followLast is true.
// Returns null with the platform's error in *error.
Node *resolve(const std::u16string &path, bool followLast, DWORD *error);
std::string absolutePath(const Node *node);  // UTF-8, stored case
// The path made absolute and normalized, folded for comparison; empty when
// the path is malformed.
std::u16string normalizedKey(const std::u16string &path);
// Wide text of a NUL-terminated string.
std::u16string wideText(const WCHAR *text);

}  // namespace detail
}  // namespace emulated
