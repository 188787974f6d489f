// Hex text of bytes and numbers, for the tests of both builds: the host
// tests over the emulation and the Windows test programs (mingw-w64), which
// write and read the same data files and command lines. Header-only and
// plain C++, so that either side includes it without the other's platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace hex {

// Two lowercase hex digits per byte, the separator between bytes:
// bytes("\xE9" "A", 2, " ") is "e9 41".
inline std::string bytes(const void *data, size_t size,
                         const char *separator = "") {
  static const char digits[] = "0123456789abcdef";
  const unsigned char *at = static_cast<const unsigned char *>(data);
  std::string out;
  for (size_t index = 0; index < size; index++) {
    if (index != 0) out += separator;
    out += digits[at[index] >> 4];
    out += digits[at[index] & 0xF];
  }
  return out;
}

inline std::string bytes(const std::string &data, const char *separator = "") {
  return bytes(data.data(), data.size(), separator);
}

inline std::string bytes(const std::vector<uint8_t> &data,
                         const char *separator = "") {
  return bytes(data.data(), data.size(), separator);
}

// The text with its hex letters in uppercase.
inline std::string upper(std::string text) {
  for (char &c : text)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The value of one hex digit, or -1 for any other character.
inline int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that pairs of hex digits spell, without separators ("e941");
// false, with *out unspecified, when text is anything else.
inline bool parseBytes(const std::string &text, std::string *out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t index = 0; index < text.size(); index += 2) {
    int high = digit(text[index]), low = digit(text[index + 1]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high << 4 | low);
  }
  return true;
}

// Numbers as lowercase hex of at least width digits, space-separated:
// list({0xE9, 0x301}, 4) is "00e9 0301".
inline std::string list(const std::vector<unsigned> &values, int width) {
  std::string out;
  char item[16];
  for (unsigned value : values) {
    std::snprintf(item, sizeof item, "%0*x", width, value);
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

// Space-separated hex numbers ("00e9 0301"), each at most limit; false, with
// *values unspecified, for an empty list or anything else.
inline bool parseList(const std::string &text, std::vector<unsigned> *values,
                      unsigned limit = 0xFFFF) {
  values->clear();
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      at++;
      continue;
    }
    unsigned long value = 0;
    size_t start = at;
    for (; at < text.size() && text[at] != ' '; at++) {
      int next = digit(text[at]);
      if (next < 0) return false;
      value = value * 16 + static_cast<unsigned>(next);
      if (value > limit) return false;
    }
    if (at == start) return false;
    values->push_back(static_cast<unsigned>(value));
  }
  return !values->empty();
}

// A 32-bit value as "0x" and uppercase digits without leading zeros, as the
// tests' DACL notation writes masks: number(0x1F01FF) is "0x1F01FF".
inline std::string number(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

}  // namespace hex
