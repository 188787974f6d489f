// The flags of the two conversions at the library's edge: the host's path
// arrives in the ANSI code page, failed paths leave in the OEM code page.
#pragma once

#include "platform/platform_api.h"

// The flags to convert in codePage (CP_ACP or CP_OEMCP) with: flags as
// given, or none when the platform's page for it is UTF-8 (65001, which a
// host's manifest can select). The platform refuses MB_PRECOMPOSED and
// WC_COMPOSITECHECK there with ERROR_INVALID_FLAGS, and UTF-8 needs neither:
// it holds every character as it is, composed or not.
DWORD conversionFlags(UINT codePage, DWORD flags);
