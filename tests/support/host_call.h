// A call of setPermissions or setPermissionsW made as a host makes it:
// sentinels in both out-variables, so that a variable the call leaves alone is
// told from one it writes, and whatever is handed back copied and then released
// with the emulation's free, as the host releases it.
#pragma once

#include <string>
#include <vector>

namespace host {

// Values no call writes into the out-variables.
extern char **const kArraySentinel;
extern const int kCountSentinel;

// Which out-variables the host passes; the others are null pointers.
enum class Given { Both, ArrayOnly, CountOnly, Neither };

// What one call left.
struct Call {
  int result = -1;
  bool arrayWritten = false;       // the array variable lost its sentinel
  bool countWritten = false;       // the count variable lost its sentinel
  int count = 0;                   // the count written; 0 when it was not
  std::vector<std::string> paths;  // the strings handed back, in order
                                   // (of setPermissionsW: as UTF-8)
  std::vector<std::u16string> widePaths;  // setPermissionsW's, as given
  // Counted heap blocks live right after the call returned, before the
  // release: with a list handed back, the array and its strings.
  long blocksAtReturn = 0;

  // Both variables written: a list was handed back.
  bool handedBack() const { return arrayWritten && countWritten; }
};

// Releases an array of count strings handed back, as the host does: each
// string, then the array, with the emulation's free.
void release(char **array, int count);
void release(char16_t **array, int count);

// Calls setPermissions(path, mode, ...) with sentinels in the variables
// given. The strings are read, and the array and its strings released, only
// when both variables were written (count strings; none for a negative
// count or a null array).
Call call(const char *path, int mode, Given given = Given::Both);
inline Call call(const std::string &path, int mode, Given given = Given::Both) {
  return call(path.c_str(), mode, given);
}

// The same call of setPermissionsW on a UTF-16 path (null when path is
// null). The strings handed back are kept in widePaths, and in paths as
// UTF-8 (an unpaired surrogate in its three-byte form).
Call callWide(const char16_t *path, int mode, Given given = Given::Both);
inline Call callWide(const std::u16string &path, int mode,
                     Given given = Given::Both) {
  return callWide(path.c_str(), mode, given);
}

}  // namespace host
