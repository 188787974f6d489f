// The real binding: the system headers, the C runtime's heap and its wide
// string functions. Nothing is wrapped; the library calls the system directly.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// A wide string literal in the platform's wide character type.
#define WIDE(text) L##text
