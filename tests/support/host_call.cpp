/*
 * Calls the library's two entry points with sentinels planted in the out-variables, then records
 * the result, the variables that changed and the live block count. When a list came back, its
 * strings are copied into the Call before release() frees them. call() and callWide() differ in
 * the entry point and in how they copy a string.
 */
#include "host_call.h"

#include <cstdint>

#include "emulated_control.h"
#include "setperm.h"

namespace host {

char **const kArraySentinel = reinterpret_cast<char **>(uintptr_t{0x5E7BAD0});
const int kCountSentinel = -4242;

// The strings go first, because the array holds the pointers to them.
void release(char **array, int count) {
  for (int index = 0; index < count; index++) emulatedFree(array[index]);
  emulatedFree(array);
}

void release(char16_t **array, int count) {
  for (int index = 0; index < count; index++) emulatedFree(array[index]);
  emulatedFree(array);
}

namespace {

// Calls `entry` as a host does, with sentinels in the variables it was
// given, and hands what it handed back, if anything, to `collect` before
// releasing it.
template <typename Char, typename Entry, typename Collect>
Call callEntry(Entry entry, const Char *path, int mode, Given given,
               Collect collect) {
  Char **const sentinel = reinterpret_cast<Char **>(kArraySentinel);
  Char **array = sentinel;
  int count = kCountSentinel;
  bool arrayGiven = given == Given::Both || given == Given::ArrayOnly;
  bool countGiven = given == Given::Both || given == Given::CountOnly;
  Call call;
  call.result = entry(path, mode, arrayGiven ? &array : nullptr,
                      countGiven ? &count : nullptr);
  call.blocksAtReturn = emulated::liveBlocks();
  call.arrayWritten = array != sentinel;
  call.countWritten = count != kCountSentinel;
  if (call.countWritten) call.count = count;
  // A null array or a negative count ends here with nothing read or released. A count of 0 with a
  // non-null array goes on, and release() still frees the array.
  if (!call.handedBack() || array == nullptr || count < 0) return call;
  for (int index = 0; index < count; index++) collect(call, array[index]);
  release(array, count);
  return call;
}

}  // namespace

Call call(const char *path, int mode, Given given) {
  return callEntry(setPermissions, path, mode, given,
                   [](Call &call, const char *text) {
                     // A std::string cannot be built from a null pointer, so a null entry becomes
                     // visible text.
                     call.paths.push_back(text != nullptr ? text : "<null>");
                   });
}

Call callWide(const char16_t *path, int mode, Given given) {
  return callEntry(setPermissionsW, path, mode, given,
                   [](Call &call, const char16_t *entry) {
                     std::u16string text = entry != nullptr ? entry : u"<null>";
                     call.widePaths.push_back(text);
                     call.paths.push_back(emulated::narrow(text));
                   });
}

}  // namespace host
