// The platform probe of each request, and the one piece of process-wide
// state: whether the platform is NT 4.
#pragma once

#include "platform/platform_api.h"

// 0 when the library is loaded; set to 1 by the first request that finds an
// NT 4 platform, and never cleared. Read and written with interlocked
// operations, since hosts may call from several threads.
extern LONG volatile ntFourPlatform;

// Returns 1 when the request may go on, 0 when the platform is not of the NT
// family (or its version cannot be read). Sets ntFourPlatform on NT 4.
int probePlatform(LPCWSTR widePath);
