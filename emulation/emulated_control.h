// The test side of the emulated platform: build an in-memory volume, read
// back what was written to it, and make operations or the heap fail.
//
// The emulation holds the operations the library calls (emulated_api.h) and
// nothing more; where the platform takes arguments the library never passes
// (other conversion flags, other parts of a descriptor to write, absolute
// native names), the emulation refuses them rather than guess.
//
// Paths in this interface are UTF-8 and use the platform's syntax: a drive
// letter, "\" separators, or a path relative to the current directory. Names
// compare case-insensitively, as Wine compares them, and keep their case.
//
// Every function here and every emulated operation takes one process-wide
// lock, so several threads may use the volume at once.
//
// One header per concern: control_volume.h (the volume, its names and
// handles), control_security.h, control_faults.h (operations and the heap),
// control_races.h (races and hooks), control_wine_view.h, control_system.h
// (version, code pages, clock, UTF-8), control_installer.h, and
// control_codes.h (further errors and statuses), control_files.h (the
// contents of files, the volume's serial number). This header includes them
// all, for tests that want the whole of it.
#pragma once

#include "control_codes.h"
#include "control_faults.h"
#include "control_files.h"
#include "control_installer.h"
#include "control_races.h"
#include "control_security.h"
#include "control_system.h"
#include "control_volume.h"
#include "control_wine_view.h"
