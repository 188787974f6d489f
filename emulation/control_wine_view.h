// Wine's view of the volume, beside the platform's own.
#pragma once

#include "emulated_api.h"

namespace emulated {

// Wine's view of links: a link opened with FILE_OPEN_REPARSE_POINT is
// followed to its target and carries no reparse-point attribute, and a
// listing reports the target's identity; a link to a file is listed as a
// plain file, and a link whose target is missing is not listed at all. The
// name a handle reports (NtQueryObject(ObjectNameInformation),
// GetFinalPathNameByHandleW) is made when it is opened, from a path: the
// path it was opened by, or for a name relative to a directory's handle the
// path that handle's name was made from, "\" and the name; every link on
// the way and at its end resolved as the volume stands at the open. It is
// not made again when anything moves later, while the handle stays with its
// object: through a directory moved since its handle was opened, a file's
// name is made from the directory's old path. A path that led to nothing
// gives an empty name (GetFinalPathNameByHandleW: ERROR_PATH_NOT_FOUND). In
// the name the last component loses its trailing dots and spaces, each one
// before it one trailing dot, as Wine reports them ("d..\e .\f. " as
// "d.\e \f"); platformHidesFileLinks is true. Off by default (the
// platform's own view); reset() clears it.
void setWineLinkView(bool on);

}  // namespace emulated
