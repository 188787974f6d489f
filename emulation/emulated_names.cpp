// Names of the volume's entries: the characters and lengths a name may have,
// and how two names compare. Names compare case-insensitively by the fold
// below and keep the case they were created with.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

// Upper case as the volume compares names, as Wine's file system compares
// them (measured character by character): ASCII, Latin-1, Latin Extended-A,
// the unaccented Greek letters (final sigma stays apart, as under Wine) and
// Cyrillic up to U+045F. Wine also pairs the accented and archaic Greek
// letters; those stay apart here.
char16_t fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) ||
      (c >= 0x14A && c <= 0x177)) {
    return c & ~1;  // pairs of capital (even) and small (odd)
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1) ? c : c - 1;  // pairs of capital (odd) and small (even)
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::u16string foldName(const std::u16string &name) {
  std::u16string key(name);
  for (char16_t &c : key) c = fold(c);
  return key;
}

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool validNameCharacter(char16_t c) {
  return c >= 0x20 &&
         std::u16string(u"<>:\"|?*").find(c) == std::u16string::npos;
}

bool creatableName(const std::u16string &name, bool literal) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name == u"." || name == u"..") return false;
  if (!literal && (name.back() == u'.' || name.back() == u' ')) return false;
  for (char16_t c : name) {
    if (!validNameCharacter(c) || isSeparator(c)) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace emulated
