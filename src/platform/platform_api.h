// The platform's types, constants and operations, without the heap
// redirection of platform.h. Headers of the library include this one, so
// that tests can include them too.
#pragma once

#ifdef _WIN32
#include "win32/win32_platform.h"
#else
#include "emulated_api.h"
#endif
