// The library's one door to the operating system. Every security, file,
// version, code-page, string and heap operation the library uses is reached
// through the names declared here, which are the platform's own. The Windows
// build binds them to the real system; the Linux host build binds them to an
// in-memory emulation that the tests can inspect and make fail.
//
// Library sources include this header after all others.
#pragma once

#ifdef _WIN32
#include "win32/win32_platform.h"
#else
#include "emulated_platform.h"
#endif
