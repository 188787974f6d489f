// The emulated binding as the library sees it: the platform's operations and
// the C runtime's heap, redirected to the emulation's counted heap, which is
// told the library function each allocation is made in (for the tests that
// judge a failed allocation by where it failed).
//
// Only library sources include this header (through platform.h). It must be
// the last header they include, since it redirects malloc and free.
#pragma once

#include <cstdlib>
#include <cstring>

#include "emulated_api.h"

#define malloc(size) emulatedMallocIn((size), __func__)
#define free emulatedFree
