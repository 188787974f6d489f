// The system around the volume: the version the platform reports, its code
// pages, its clock, and UTF-8 <-> UTF-16 for tests that build wide paths.
#pragma once

#include <string>

#include "control_codes.h"

namespace emulated {

// Version query: GetVersionExW reports these (default NT, 10), or fails.
void setVersion(DWORD platformId, DWORD majorVersion, bool fail = false);

// Code pages: the ones CP_ACP and CP_OEMCP stand for, which GetACP and
// GetOEMCP report (default 1252 and 437). Each may be 1252, 437 or 65001
// (UTF-8); false, with nothing changed, for any other. With 65001 the
// conversions follow the platform's rules for UTF-8: MultiByteToWideChar
// takes no flag but MB_ERR_INVALID_CHARS and WideCharToMultiByte none but
// WC_ERR_INVALID_CHARS (ERROR_INVALID_FLAGS otherwise), WideCharToMultiByte
// takes no default character (ERROR_INVALID_PARAMETER), and malformed input
// becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under those
// flags. With 1252 and 437 they take what the library passes: MB_PRECOMPOSED
// (and MB_ERR_INVALID_CHARS, which changes nothing there), WC_COMPOSITECHECK,
// best fit always on and "?" for what has no byte; other flags fail with
// ERROR_INVALID_FLAGS and a default character of the caller's (or its flag)
// with ERROR_INVALID_PARAMETER. A failing GetACP or GetOEMCP (failCall)
// reports 0.
bool setCodePages(UINT acp, UINT oemcp);

// The clock: GetTickCount reports start on its next call and step more on
// each later one, and each message the installer takes (MsiProcessMessage)
// moves it on by perMessage, as the time the installer spends on it (reset:
// 0, 0 and 0, a clock that stands still).
void setTickCount(DWORD start, DWORD step = 0, DWORD perMessage = 0);

// UTF-8 <-> UTF-16, for tests that build wide paths. An unpaired surrogate
// travels in its three-byte form (WTF-8); other malformed UTF-8 becomes
// U+FFFD.
std::u16string widen(const std::string &utf8);
std::string narrow(const std::u16string &utf16);

}  // namespace emulated
