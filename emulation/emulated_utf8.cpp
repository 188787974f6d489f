// UTF-8, by two sets of rules. Code page 65001 of the conversions
// (decodeUtf8 and encodeUtf8) follows the platform: malformed input becomes
// U+FFFD, or fails the call under the strict flags. The control interface's
// widen and narrow carry an unpaired surrogate in its three-byte form
// (WTF-8) instead, so that tests can build and read back any name a volume
// may hold.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

// UTF-8 to UTF-16: each maximal part of a malformed sequence (a stray or
// impossible byte, an overlong form, an encoded surrogate, a value past
// U+10FFFF, a sequence cut short) becomes one U+FFFD, as Unicode recommends.
// Wine counts the parts of some of these differently; the tests pin only
// cases where the two agree. Returns false at the first such part when
// strict.
bool decodeUtf8(const uint8_t *bytes, size_t count, bool strict,
                std::u16string *out) {
  size_t i = 0;
  while (i < count) {
    uint8_t lead = bytes[i];
    if (lead < 0x80) {
      *out += char16_t(lead);
      i++;
      continue;
    }
    size_t extra = lead >= 0xC2 && lead <= 0xDF   ? 1
                   : lead >= 0xE0 && lead <= 0xEF ? 2
                   : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                  : 0;
    // The second byte's range rules out overlong forms, surrogates and
    // values past U+10FFFF; later bytes are plain continuation bytes.
    uint8_t low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    uint8_t high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    uint32_t code = lead & (0x3F >> extra);
    size_t taken = 1;
    while (extra != 0 && taken <= extra && i + taken < count) {
      uint8_t next = bytes[i + taken];
      bool fits = taken == 1 ? next >= low && next <= high
                             : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      code = (code << 6) | (next & 0x3F);
      taken++;
    }
    if (extra == 0 || taken <= extra) {
      if (strict) return false;
      *out += char16_t(0xFFFD);
      i += taken;
      continue;
    }
    i += taken;
    if (code >= 0x10000) {
      code -= 0x10000;
      *out += char16_t(0xD800 + (code >> 10));
      *out += char16_t(0xDC00 + (code & 0x3FF));
    } else {
      *out += char16_t(code);
    }
  }
  return true;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD, or stops the
// conversion (false) when strict.
bool encodeUtf8(const WCHAR *wide, size_t count, bool strict,
                std::vector<char> *out) {
  for (size_t i = 0; i < count; i++) {
    uint32_t code = wide[i];
    if (isHighSurrogate(wide[i]) && i + 1 < count &&
        isLowSurrogate(wide[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      i++;
    } else if (isHighSurrogate(wide[i]) || isLowSurrogate(wide[i])) {
      if (strict) return false;
      code = 0xFFFD;
    }
    if (code < 0x80) {
      out->push_back(char(code));
    } else if (code < 0x800) {
      out->push_back(char(0xC0 | (code >> 6)));
      out->push_back(char(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(char(0xE0 | (code >> 12)));
      out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(char(0x80 | (code & 0x3F)));
    } else {
      out->push_back(char(0xF0 | (code >> 18)));
      out->push_back(char(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(char(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(char(0x80 | (code & 0x3F)));
    }
  }
  return true;
}

}  // namespace detail

// UTF-8 to UTF-16. Encoded surrogates (as WTF-8 writes them) come back as
// the unpaired units they stand for; any other malformed byte becomes
// U+FFFD.
std::u16string widen(const std::string &utf8) {
  std::u16string out;
  size_t i = 0;
  size_t size = utf8.size();
  while (i < size) {
    uint8_t lead = static_cast<uint8_t>(utf8[i]);
    size_t extra = lead < 0x80             ? 0
                   : (lead & 0xE0) == 0xC0 ? 1
                   : (lead & 0xF0) == 0xE0 ? 2
                   : (lead & 0xF8) == 0xF0 ? 3
                                           : 4;
    uint32_t code = extra == 0   ? lead
                    : extra == 1 ? lead & 0x1F
                    : extra == 2 ? lead & 0x0F
                                 : lead & 0x07;
    bool valid = extra < 4 && i + extra < size;
    for (size_t k = 1; valid && k <= extra; k++) {
      uint8_t next = static_cast<uint8_t>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    static const uint32_t minimum[4] = {0, 0x80, 0x800, 0x10000};
    valid = valid && code >= minimum[extra] && code <= 0x10FFFF;
    if (!valid) {
      out += char16_t(0xFFFD);
      i++;
      continue;
    }
    i += extra + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      out += char16_t(0xD800 + (code >> 10));
      out += char16_t(0xDC00 + (code & 0x3FF));
    } else {
      out += char16_t(code);
    }
  }
  return out;
}

// UTF-16 to UTF-8; an unpaired surrogate is written in its three-byte form,
// so that widen gives it back.
std::string narrow(const std::u16string &utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); i++) {
    uint32_t code = utf16[i];
    if (detail::isHighSurrogate(char16_t(code)) && i + 1 < utf16.size() &&
        detail::isLowSurrogate(utf16[i + 1])) {
      code = 0x10000 + ((code - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      i++;
    }
    if (code < 0x80) {
      out += char(code);
    } else if (code < 0x800) {
      out += char(0xC0 | (code >> 6));
      out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += char(0xE0 | (code >> 12));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    } else {
      out += char(0xF0 | (code >> 18));
      out += char(0x80 | ((code >> 12) & 0x3F));
      out += char(0x80 | ((code >> 6) & 0x3F));
      out += char(0x80 | (code & 0x3F));
    }
  }
  return out;
}

}  // namespace emulated
