// The real installer binding: the system's msi.dll headers. Nothing is
// wrapped; the custom action calls the installer directly.
#pragma once

#include "win32_platform.h"

#include <msi.h>
#include <msiquery.h>
