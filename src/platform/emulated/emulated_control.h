// The test side of the emulated platform: build an in-memory volume, read
// back what was written to it, and make operations or the heap fail.
//
// Paths in this interface are UTF-8 and use the platform's syntax: a drive
// letter, "\" separators, or a path relative to the current directory. Names
// compare case-insensitively and keep their case.
//
// Every function here and every emulated operation takes one process-wide
// lock, so several threads may use the volume at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulated_api.h"

namespace emulated {

// Every emulated operation, for call counting and fault injection.
enum class Op {
  AllocateAndInitializeSid,
  FreeSid,
  GetLengthSid,
  IsValidSid,
  EqualSid,
  GetFileSecurityW,
  SetFileSecurityW,
  GetSecurityDescriptorDacl,
  GetAclInformation,
  GetAce,
  InitializeAcl,
  AddAce,
  InitializeSecurityDescriptor,
  SetSecurityDescriptorDacl,
  MultiByteToWideChar,
  WideCharToMultiByte,
  GetFileAttributesW,
  GetVersionExW,
  FindFirstFileW,
  FindNextFileW,
  FindClose,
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

// One SetFileSecurityW that reached the volume and succeeded.
struct Write {
  std::string path;    // as the caller passed it
  std::string target;  // absolute path of the object written, links resolved
};

// Volume. reset() empties everything: the volume holds only the root "C:\"
// (a directory), the current directory is "C:\", the version is NT 10.0, no
// fault is armed, every counter is zero and the write log is empty.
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

bool removeEntry(const std::string &path);  // and everything below it
bool exists(const std::string &path);
void setCurrentDirectory(const std::string &path);
bool setAttributes(const std::string &path, DWORD attributes);

// Security of an object, links followed.
bool setSecurity(const std::string &path, const Security &security);
bool getSecurity(const std::string &path, Security *security);

// Makes GetFileSecurityW return these bytes verbatim as the descriptor,
// whatever they hold. SetFileSecurityW replaces them with a parsed one.
bool setRawDescriptor(const std::string &path,
                      const std::vector<uint8_t> &bytes);

// Entries are listed after "." and ".." in the order of their creation,
// unless an order is set here: names listed first, in the given order, then
// the rest in creation order.
bool setEnumerationOrder(const std::string &directory,
                         const std::vector<std::string> &names);

// Version query: GetVersionExW reports these (default NT, 10), or fails.
void setVersion(DWORD platformId, DWORD majorVersion, bool fail = false);

// Heap. Counts every block that emulatedMalloc hands out.
// failAllocation(n) makes the nth allocation from now fail (1 = the next
// one); with persistent true, every allocation from then on fails too.
void failAllocation(unsigned long nth, bool persistent = false);
unsigned long allocationCount();  // allocations attempted since reset
long liveBlocks();                // blocks allocated and not yet freed
size_t peakBytes();               // most bytes live at once since reset

// Operations. failCall(op, n) makes the nth call of op from now fail (1 =
// the next one) with the given error; persistent makes every later call
// fail as well. failOnPath makes every call of op on that path fail (for
// FindFirstFileW the directory whose pattern is passed). A failing
// GetFileSecurityW size query leaves the needed length at 0.
void failCall(Op op, unsigned long nth, DWORD error = ERROR_ACCESS_DENIED,
              bool persistent = false);
void failOnPath(Op op, const std::string &path,
                DWORD error = ERROR_ACCESS_DENIED);
unsigned long callCount(Op op);  // calls since reset

// Races the tests stage on purpose.
// The descriptor of path grows by extraBytes right after its next size
// query, so the read that follows gets a buffer that is too small.
bool growDescriptorAfterSizeQuery(const std::string &path, size_t extraBytes);
// The entry is removed right after an enumeration lists it.
bool removeAfterListing(const std::string &path);
// The enumeration of directory fails with ERROR_ACCESS_DENIED once it has
// listed this many entries ("." and ".." included).
bool failEnumerationAfter(const std::string &directory, unsigned entries);

unsigned openEnumerations();  // FindFirstFileW handles not yet closed

// Every successful SetFileSecurityW, in order.
std::vector<Write> writeLog();

// UTF-8 <-> UTF-16, for tests that build wide paths.
std::u16string widen(const std::string &utf8);
std::string narrow(const std::u16string &utf16);

}  // namespace emulated
