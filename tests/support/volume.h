// What a test reads back from the emulated volume, in the notation of
// sddl.h, so that a failure shows it as a table row writes it.
#pragma once

#include <string>
#include <vector>

// The security of an object (links followed), all its parts; "<no object
// PATH>" when there is none.
std::string securityOf(const std::string &path);

// Its DACL part alone: "D:..." or, for an absent DACL, "".
std::string daclOf(const std::string &path);

// The objects written so far (the write log's targets), in order.
std::vector<std::string> writtenTargets();
