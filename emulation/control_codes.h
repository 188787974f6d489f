// The errors and native statuses the emulation reports beyond those of
// emulated_api.h (the library's own), for tests that check them.
#pragma once

#include "emulated_api.h"

// Further errors the emulation reports, beyond those of emulated_api.h.
#define ERROR_INVALID_FLAGS 1004          // conversion flags not supported
#define ERROR_UNKNOWN_REVISION 1305       // descriptor revision is not 1
#define ERROR_CANT_RESOLVE_FILENAME 1921  // links nested too deep or a cycle

// Further native statuses the emulation reports.
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)
#define STATUS_FILE_IS_A_DIRECTORY ((NTSTATUS)0xC00000BA)
#define STATUS_FILE_DELETED ((NTSTATUS)0xC0000123)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define STATUS_REPARSE_POINT_NOT_RESOLVED ((NTSTATUS)0xC0000280)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043)
