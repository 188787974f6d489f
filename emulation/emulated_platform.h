// The emulated binding as the library sees it: the platform's operations and
// the C runtime's heap, redirected to the emulation's counted heap.
//
// Only library sources include this header (through platform.h). It must be
// the last header they include, since it redirects malloc and free.
#pragma once

#include <cstdlib>
#include <cstring>

#include "emulated_api.h"

#define malloc emulatedMalloc
#define free emulatedFree
