// The platform's code pages: 1252 and 437, which CP_ACP and CP_OEMCP stand
// for by default, and 65001 (UTF-8, whose rules are in emulated_utf8.cpp).
// For 1252 and 437 WideCharToMultiByte composes a letter and a combining
// mark where the page holds the result, and falls back on the platform's
// best fit for a character the page lacks. Also GetACP, GetOEMCP and the
// choice of pages (setCodePages).

#include "emulated_internal.h"

namespace {

using namespace emulated::detail;

// Code page 437, bytes 0x80 to 0xFF. Bytes below 0x80 are ASCII (the control
// bytes included, as the conversion treats them without glyph characters).
const char16_t kOem437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 0x88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 0x98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // 0xA8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // 0xB8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // 0xC8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // 0xD8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // 0xE8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // 0xF8
};

// Code page 1252, bytes 0x80 to 0x9F; bytes 0xA0 to 0xFF are Latin-1. The
// five bytes the code page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D)
// stand for the C1 controls of the same value, as on the platform.
const char16_t kAnsi1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
};

// A base letter and a combining mark, and the precomposed character they
// make. Only the marks and letters that the two code pages can hold.
struct Composition {
  char16_t base;      // ASCII letter
  char16_t mark;      // combining mark
  char16_t composed;  // precomposed character
};

const Composition kCompositions[] = {
    {u'A', 0x0300, 0x00C0}, {u'A', 0x0301, 0x00C1}, {u'A', 0x0302, 0x00C2},
    {u'A', 0x0303, 0x00C3}, {u'A', 0x0308, 0x00C4}, {u'A', 0x030A, 0x00C5},
    {u'C', 0x0327, 0x00C7}, {u'E', 0x0300, 0x00C8}, {u'E', 0x0301, 0x00C9},
    {u'E', 0x0302, 0x00CA}, {u'E', 0x0308, 0x00CB}, {u'I', 0x0300, 0x00CC},
    {u'I', 0x0301, 0x00CD}, {u'I', 0x0302, 0x00CE}, {u'I', 0x0308, 0x00CF},
    {u'N', 0x0303, 0x00D1}, {u'O', 0x0300, 0x00D2}, {u'O', 0x0301, 0x00D3},
    {u'O', 0x0302, 0x00D4}, {u'O', 0x0303, 0x00D5}, {u'O', 0x0308, 0x00D6},
    {u'U', 0x0300, 0x00D9}, {u'U', 0x0301, 0x00DA}, {u'U', 0x0302, 0x00DB},
    {u'U', 0x0308, 0x00DC}, {u'Y', 0x0301, 0x00DD}, {u'a', 0x0300, 0x00E0},
    {u'a', 0x0301, 0x00E1}, {u'a', 0x0302, 0x00E2}, {u'a', 0x0303, 0x00E3},
    {u'a', 0x0308, 0x00E4}, {u'a', 0x030A, 0x00E5}, {u'c', 0x0327, 0x00E7},
    {u'e', 0x0300, 0x00E8}, {u'e', 0x0301, 0x00E9}, {u'e', 0x0302, 0x00EA},
    {u'e', 0x0308, 0x00EB}, {u'i', 0x0300, 0x00EC}, {u'i', 0x0301, 0x00ED},
    {u'i', 0x0302, 0x00EE}, {u'i', 0x0308, 0x00EF}, {u'n', 0x0303, 0x00F1},
    {u'o', 0x0300, 0x00F2}, {u'o', 0x0301, 0x00F3}, {u'o', 0x0302, 0x00F4},
    {u'o', 0x0303, 0x00F5}, {u'o', 0x0308, 0x00F6}, {u'u', 0x0300, 0x00F9},
    {u'u', 0x0301, 0x00FA}, {u'u', 0x0302, 0x00FB}, {u'u', 0x0308, 0x00FC},
    {u'y', 0x0301, 0x00FD}, {u'y', 0x0308, 0x00FF}, {u'Y', 0x0308, 0x0178},
    {u'S', 0x030C, 0x0160}, {u's', 0x030C, 0x0161}, {u'Z', 0x030C, 0x017D},
    {u'z', 0x030C, 0x017E},
};

// Best-fit mapping for characters a code page lacks, as the platform does it
// for code page 437. Every precomposed letter of kCompositions falls back to
// its base letter, and Latin Extended-A has a table of its own below; the
// rows here add the rest, combining marks on their own included. To extend,
// add a row: the character and the byte it becomes.
struct BestFit {
  char16_t character;  // not in the code page
  uint8_t byte;        // what the platform writes instead
};

const BestFit kBestFit[] = {
    {0x00A4, 0x0F},  // currency sign
    {0x00A6, 0xDD},  // broken bar
    {0x00A7, 0x15},  // section sign
    {0x00A8, '"'},   // diaeresis
    {0x00A9, 'c'},   // copyright sign
    {0x00AD, '-'},   // soft hyphen
    {0x00AE, 'r'},   // registered sign
    {0x00AF, '_'},   // macron
    {0x00B3, '3'},   // superscript three
    {0x00B4, '\''},  // acute accent
    {0x00B6, 0x14},  // pilcrow sign
    {0x00B8, ','},   // cedilla
    {0x00B9, '1'},   // superscript one
    {0x00BE, '_'},   // vulgar fraction three quarters
    {0x00D0, 'D'},   // latin capital letter eth
    {0x00D7, 'x'},   // multiplication sign
    {0x00D8, 'O'},   // latin capital letter o with stroke
    {0x00DE, '_'},   // latin capital letter thorn
    {0x00F0, 'd'},   // latin small letter eth
    {0x00F8, 'o'},   // latin small letter o with stroke
    {0x00FE, '_'},   // latin small letter thorn
    {0x02C6, '^'},   // modifier letter circumflex accent
    {0x02DC, '~'},   // small tilde
    {0x0300, '`'},   // combining grave accent
    {0x0301, '\''},  // combining acute accent
    {0x0302, '^'},   // combining circumflex accent
    {0x0303, '~'},   // combining tilde
    {0x0304, 0xC4},  // combining macron
    {0x0308, '"'},   // combining diaeresis
    {0x030A, 0xF8},  // combining ring above
    {0x0327, ','},   // combining cedilla
    {0x2013, '-'},   // en dash
    {0x2014, '-'},   // em dash
    {0x2018, '`'},   // left single quotation mark
    {0x2019, '\''},  // right single quotation mark
    {0x201A, ','},   // single low-9 quotation mark
    {0x201C, '"'},   // left double quotation mark
    {0x201D, '"'},   // right double quotation mark
    {0x201E, ','},   // double low-9 quotation mark
    {0x2020, '+'},   // dagger
    {0x2022, 0x07},  // bullet
    {0x2026, '.'},   // horizontal ellipsis
    {0x2030, '%'},   // per mille sign
    {0x2039, '<'},   // single left-pointing angle quotation mark
    {0x203A, '>'},   // single right-pointing angle quotation mark
    {0x2122, 'T'},   // trade mark sign
};

// Best fit for Latin Extended-A, U+0100 to U+017F, one character each, as
// the platform does it for code page 437: a letter with a mark becomes its
// base letter, the ligature OE its first letter. A space stands for none
// here: Y with diaeresis falls back through kCompositions, and IJ, kra, L
// with middle dot, n preceded by apostrophe, eng and long s have no best fit
// (they become "?").
const char kLatinExtendedABestFit[] =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGg"   // U+0100
    "GgGgHhHhIiIiIiIiIi  JjKk LlLlLl "   // U+0120
    " LlNnNnNn   OoOoOoOoRrRrRrSsSsSs"   // U+0140
    "SsTtTtTtUuUuUuUuUuUuWwYy ZzZzZz ";  // U+0160

// One of the code pages, by the numbers the conversions accept.
enum class CodePage { Ansi1252, Oem437, Utf8, None };

// The pages CP_ACP and CP_OEMCP stand for (setCodePages).
struct CodePages {
  UINT acp = 1252;   // GetACP
  UINT oemcp = 437;  // GetOEMCP
};

CodePages &codePages() {
  // Never destroyed, so that no operation outlives its state at exit.
  static CodePages *pages = new CodePages();
  return *pages;
}

CodePage codePageOf(UINT codePage) {
  if (codePage == CP_ACP) codePage = codePages().acp;
  if (codePage == CP_OEMCP) codePage = codePages().oemcp;
  switch (codePage) {
    case 1252:
      return CodePage::Ansi1252;
    case 437:
      return CodePage::Oem437;
    case CP_UTF8:
      return CodePage::Utf8;
    default:
      return CodePage::None;
  }
}

char16_t decode(CodePage page, uint8_t byte) {
  if (byte < 0x80) return byte;
  if (page == CodePage::Oem437) return kOem437[byte - 0x80];
  return byte < 0xA0 ? kAnsi1252[byte - 0x80] : byte;
}

// The byte the code page has for c itself, without best fit.
bool encodeDirect(CodePage page, char16_t c, uint8_t *byte) {
  if (c < 0x80) {
    *byte = static_cast<uint8_t>(c);
    return true;
  }
  const char16_t *table = page == CodePage::Oem437 ? kOem437 : kAnsi1252;
  size_t entries = page == CodePage::Oem437 ? 128 : 32;
  if (page == CodePage::Ansi1252 && c >= 0xA0 && c <= 0xFF) {
    *byte = static_cast<uint8_t>(c);
    return true;
  }
  for (size_t i = 0; i < entries; i++) {
    if (table[i] == c) {
      *byte = static_cast<uint8_t>(0x80 + i);
      return true;
    }
  }
  return false;
}

bool encodeBestFit(char16_t c, uint8_t *byte) {
  for (const Composition &row : kCompositions) {
    if (row.composed == c) {
      *byte = static_cast<uint8_t>(row.base);
      return true;
    }
  }
  if (c >= 0x0100 && c <= 0x017F && kLatinExtendedABestFit[c - 0x0100] != ' ') {
    *byte = static_cast<uint8_t>(kLatinExtendedABestFit[c - 0x0100]);
    return true;
  }
  for (const BestFit &row : kBestFit) {
    if (row.character == c) {
      *byte = row.byte;
      return true;
    }
  }
  return false;
}

// A mark that WC_COMPOSITECHECK may join with the letter before it.
bool isCombiningMark(char16_t c) { return c >= 0x0300 && c <= 0x036F; }

// The precomposed character of a letter and a mark; 0 for none.
char16_t compose(char16_t base, char16_t mark) {
  for (const Composition &row : kCompositions) {
    if (row.base == base && row.mark == mark) return row.composed;
  }
  return 0;
}

// A failed conversion or code-page query: sets the last error, returns 0.
int failText(DWORD error) {
  SetLastError(error);
  return 0;
}

// The end of WideCharToMultiByte: the length alone, or the bytes into the
// caller's buffer, the part that fits written before it fails.
int copyOut(const std::vector<char> &out, LPSTR multiByte,
            int multiByteLength) {
  if (multiByteLength == 0) return static_cast<int>(out.size());
  requireRoom(multiByte, size_t(multiByteLength), "WideCharToMultiByte");
  size_t fits = out.size() < size_t(multiByteLength) ? out.size()
                                                     : size_t(multiByteLength);
  std::memcpy(multiByte, out.data(), fits);
  if (fits < out.size()) return failText(ERROR_INSUFFICIENT_BUFFER);
  return static_cast<int>(out.size());
}

}  // namespace

using emulated::Op;
using namespace emulated::detail;

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                        int multiByteLength, LPWSTR wide, int wideLength) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::MultiByteToWideChar, &error)) return failText(error);
  CodePage page = codePageOf(codePage);
  if (page == CodePage::None) return failText(ERROR_INVALID_PARAMETER);
  // UTF-8 refuses MB_PRECOMPOSED, as the platform documents.
  DWORD allowed = page == CodePage::Utf8
                      ? DWORD(MB_ERR_INVALID_CHARS)
                      : DWORD(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS);
  if (flags & ~allowed) return failText(ERROR_INVALID_FLAGS);
  if (multiByte == nullptr || multiByteLength == 0 || multiByteLength < -1 ||
      wideLength < 0 || (wide == nullptr && wideLength != 0)) {
    return failText(ERROR_INVALID_PARAMETER);
  }
  size_t count = multiByteLength == -1 ? std::strlen(multiByte) + 1
                                       : size_t(multiByteLength);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(multiByte);
  std::u16string out;
  if (page == CodePage::Utf8) {
    if (!decodeUtf8(bytes, count, (flags & MB_ERR_INVALID_CHARS) != 0, &out))
      return failText(ERROR_NO_UNICODE_TRANSLATION);
  } else {
    for (size_t i = 0; i < count; i++) out += decode(page, bytes[i]);
  }
  if (wideLength == 0) return static_cast<int>(out.size());
  requireRoom(wide, size_t(wideLength) * sizeof(WCHAR), "MultiByteToWideChar");
  for (size_t i = 0; i < out.size(); i++) {
    // Like the platform, the part that fits is written before it fails.
    if (i >= size_t(wideLength)) return failText(ERROR_INSUFFICIENT_BUFFER);
    wide[i] = out[i];
  }
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide,
                        int wideLength, LPSTR multiByte, int multiByteLength,
                        LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::WideCharToMultiByte, &error)) return failText(error);
  CodePage page = codePageOf(codePage);
  if (page == CodePage::None) return failText(ERROR_INVALID_PARAMETER);
  // UTF-8 refuses WC_COMPOSITECHECK and the other mapping flags, and has
  // no default character, as the platform documents. The legacy pages take
  // more flags and a default character of the caller's on the platform; the
  // emulation models what the library passes them: WC_COMPOSITECHECK, best
  // fit, and "?" for what has no byte.
  DWORD allowed = page == CodePage::Utf8 ? DWORD(WC_ERR_INVALID_CHARS)
                                         : DWORD(WC_COMPOSITECHECK);
  if (flags & ~allowed) return failText(ERROR_INVALID_FLAGS);
  if (wide == nullptr || wideLength == 0 || wideLength < -1 ||
      multiByteLength < 0 || (multiByte == nullptr && multiByteLength != 0) ||
      defaultChar != nullptr || usedDefaultChar != nullptr) {
    return failText(ERROR_INVALID_PARAMETER);
  }
  size_t count = wideLength == -1 ? wcslen(wide) + 1 : size_t(wideLength);
  if (page == CodePage::Utf8) {
    std::vector<char> out;
    if (!encodeUtf8(wide, count, (flags & WC_ERR_INVALID_CHARS) != 0, &out))
      return failText(ERROR_NO_UNICODE_TRANSLATION);
    return copyOut(out, multiByte, multiByteLength);
  }
  const char fallback = '?';
  std::vector<char> out;
  out.reserve(count);
  for (size_t i = 0; i < count;) {
    char16_t c = wide[i];
    if (isHighSurrogate(c) || isLowSurrogate(c)) {
      // Neither code page holds a character outside the BMP; a pair
      // becomes one default character, and so does an unpaired half.
      bool pair =
          isHighSurrogate(c) && i + 1 < count && isLowSurrogate(wide[i + 1]);
      out.push_back(fallback);
      i += pair ? 2 : 1;
      continue;
    }
    uint8_t byte;
    if ((flags & WC_COMPOSITECHECK) && i + 1 < count &&
        isCombiningMark(wide[i + 1])) {
      // The precomposed character is used when the code page can write it,
      // best fit included: "o" and a tilde become the best fit of o-tilde.
      // Otherwise the two are converted one by one.
      char16_t composed = compose(c, wide[i + 1]);
      if (composed != 0 && (encodeDirect(page, composed, &byte) ||
                            encodeBestFit(composed, &byte))) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    bool written = encodeDirect(page, c, &byte) || encodeBestFit(c, &byte);
    out.push_back(written ? static_cast<char>(byte) : fallback);
    i++;
  }
  return copyOut(out, multiByte, multiByteLength);
}

UINT GetACP(void) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetACP, &error)) return failText(error);
  return codePages().acp;
}

UINT GetOEMCP(void) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetOEMCP, &error)) return failText(error);
  return codePages().oemcp;
}

namespace emulated {

bool setCodePages(UINT acp, UINT oemcp) {
  Guard guard(processLock());
  auto known = [](UINT page) {
    return page == 1252 || page == 437 || page == CP_UTF8;
  };
  if (!known(acp) || !known(oemcp)) return false;
  codePages().acp = acp;
  codePages().oemcp = oemcp;
  return true;
}

namespace detail {
void resetCodePages() { codePages() = CodePages(); }
}  // namespace detail

}  // namespace emulated
