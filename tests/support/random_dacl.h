// Random DACLs in the tests' notation, for the tests that compare what a
// call writes over any old DACL with an independent reference: the host
// tests over the emulated volume, the Windows test on the real DLL.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace deniedrows {

// The entries of a random DACL, without "D:": up to 12 of the allow, deny,
// object, callback (allowed, denied, denied-object) and audit types, for the
// three rule accounts and others, with masks among them 0, GENERIC_ALL and
// GENERIC_ALL with more. Without withDenies the deny types (conditional ones
// too) are drawn as allows.
inline std::string randomDacl(std::mt19937 *random, bool withDenies) {
  static const char kGuid[] = "bf967aba-0de6-11d0-a285-00aa003049e2";
  static const char *const kTypes[] = {"A",  "A",  "D",  "D",  "OA",
                                       "OD", "XA", "XD", "ZD", "AU"};
  static const char *const kSids[] = {
      "SY", "BA", "AU", "SY", "BA", "AU", "WD", "BU", "S-1-5-21-1-2-3-1000"};
  static const uint32_t kMasks[] = {
      0,          0x10000000, 0x10000001, 0x001F01FF, 0x001200A9,
      0x00120089, 0x101F01FF, 0x00010000, 0x00000002, 0x00000001,
      0x80000000, 0x001200A8, 0x00000020, 0xFFFFFFFF};
  auto pick = [random](size_t count) {
    return std::uniform_int_distribution<size_t>(0, count - 1)(*random);
  };
  std::string text;
  size_t count = pick(13);
  for (size_t index = 0; index < count; index++) {
    std::string type = kTypes[pick(sizeof(kTypes) / sizeof(kTypes[0]))];
    if (!withDenies && (type == "D" || type == "OD")) type = "A";
    if (!withDenies && type == "XD") type = "XA";
    if (!withDenies && type == "ZD") type = "OA";
    uint32_t mask = pick(4) == 0
                        ? uint32_t((*random)())
                        : kMasks[pick(sizeof(kMasks) / sizeof(kMasks[0]))];
    std::string guids = ";;";
    if (type == "OA" || type == "OD" || type == "ZD") {
      size_t which = pick(4);
      guids = std::string(which & 1 ? kGuid : "") + ";" +
              (which & 2 ? kGuid : "") + ";";
    }
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%X", unsigned(mask));
    text += "(" + type + ";" + (pick(3) == 0 ? "ID" : "") + ";" + hex + ";" +
            guids + kSids[pick(sizeof(kSids) / sizeof(kSids[0]))] + ")";
  }
  return text;
}

}  // namespace deniedrows
