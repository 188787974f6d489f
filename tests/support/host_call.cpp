#include "host_call.h"

#include <cstdint>

#include "emulated_control.h"
#include "setperm.h"

namespace host {

char **const kArraySentinel = reinterpret_cast<char **>(uintptr_t{0x5E7BAD0});
const int kCountSentinel = -4242;

void release(char **array, int count) {
  for (int index = 0; index < count; index++) emulatedFree(array[index]);
  emulatedFree(array);
}

void release(char16_t **array, int count) {
  for (int index = 0; index < count; index++) emulatedFree(array[index]);
  emulatedFree(array);
}

Call call(const char *path, int mode, Given given) {
  char **array = kArraySentinel;
  int count = kCountSentinel;
  bool arrayGiven = given == Given::Both || given == Given::ArrayOnly;
  bool countGiven = given == Given::Both || given == Given::CountOnly;
  Call call;
  call.result = setPermissions(path, mode, arrayGiven ? &array : nullptr,
                               countGiven ? &count : nullptr);
  call.blocksAtReturn = emulated::liveBlocks();
  call.arrayWritten = array != kArraySentinel;
  call.countWritten = count != kCountSentinel;
  if (call.countWritten) call.count = count;
  if (!call.handedBack() || array == nullptr || count < 0) return call;
  for (int index = 0; index < count; index++)
    call.paths.push_back(array[index] != nullptr ? array[index] : "<null>");
  release(array, count);
  return call;
}

Call callWide(const char16_t *path, int mode, Given given) {
  char16_t **const sentinel = reinterpret_cast<char16_t **>(kArraySentinel);
  char16_t **array = sentinel;
  int count = kCountSentinel;
  bool arrayGiven = given == Given::Both || given == Given::ArrayOnly;
  bool countGiven = given == Given::Both || given == Given::CountOnly;
  Call call;
  call.result = setPermissionsW(path, mode, arrayGiven ? &array : nullptr,
                                countGiven ? &count : nullptr);
  call.blocksAtReturn = emulated::liveBlocks();
  call.arrayWritten = array != sentinel;
  call.countWritten = count != kCountSentinel;
  if (call.countWritten) call.count = count;
  if (!call.handedBack() || array == nullptr || count < 0) return call;
  for (int index = 0; index < count; index++) {
    std::u16string text = array[index] != nullptr ? array[index] : u"<null>";
    call.widePaths.push_back(text);
    call.paths.push_back(emulated::narrow(text));
  }
  release(array, count);
  return call;
}

}  // namespace host
