// Races: what another program does to the volume in the middle of an
// operation, staged at a fixed point (a size query, a listing) or run as
// a hook before an open, after a listing or after a full path is made.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "emulated_api.h"

namespace emulated {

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
// platform could hand it out. Once; the batches after it are sound.
enum class BatchDamage {
  NameOverrun,     // the last record's name length reaches past the buffer
  NextPastBuffer,  // the next-to-last record's NextEntryOffset points just
                   // past the end of the buffer
  NextWrapsAround  // that offset is so large that added to the record's own
                   // it wraps around to the start of the buffer
};
bool damageNextBatch(const std::string &directory,
                     BatchDamage damage = BatchDamage::NameOverrun);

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
// In Wine's view, an open by a full native name ("\\?\C:\d\f" for
// "\??\C:\d\f") resolves its object, and then, in a second resolution of
// the same path, the path its name is made from: the action runs once,
// between the two, as a process that renames at that moment.
bool beforeWineName(const std::string &path, std::function<void()> action);
bool afterListing(const std::string &directory, std::function<void()> action);
// The action runs once, right after the next GetFullPathNameW has made its
// result (output and length) and before it returns, as if another thread
// acted between that call and the caller's next step. An action may stage
// another, so that a test acts after every call. False for an empty action.
bool afterFullPathName(std::function<void()> action);

}  // namespace emulated
