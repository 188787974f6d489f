// Wine's view of the volume, beside the platform's own.
#pragma once

#include "emulated_api.h"

namespace emulated {

// Wine's view of links: a link opened with FILE_OPEN_REPARSE_POINT is
// followed to its target and carries no reparse-point attribute, and a
// listing reports the target's identity; a link to a file is listed as a
// plain file. A handle opened through a link names its target
// (NtQueryObject(ObjectNameInformation), GetFinalPathNameByHandleW),
// and names in those paths lose their trailing dots, the last one its
// trailing spaces too, as Wine reports them; platformHidesFileLinks is
// true. Off by default (the platform's own view); reset() clears it.
void setWineLinkView(bool on);

}  // namespace emulated
