// The C runtime's wide-string functions on UTF-16 text, as the library sees
// them: only wcslen, the one it calls.

#include "emulated_internal.h"

size_t wcslen(const WCHAR *text) {
  size_t length = 0;
  while (text[length] != 0) length++;
  return length;
}
