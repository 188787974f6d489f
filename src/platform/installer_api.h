// The installer's operations (msi.dll) that the custom action calls, under
// their platform names: the session's properties, records, and messages to
// the installer's log and progress dialog. Only the custom action includes
// this header; setperm.dll never reaches the installer.
#pragma once

#ifdef _WIN32
#include "win32/win32_installer.h"
#else
#include "emulated_installer.h"
#endif
