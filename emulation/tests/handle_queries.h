// What the emulation's tests ask of an open handle, as the walk asks it.
#pragma once

#include <cstdint>

#include "emulated_control.h"

// The identity of the handle's object (FileInternalInformation) in *index,
// and the status of the query.
inline NTSTATUS queryIndex(HANDLE h, uint64_t *index) {
  FILE_INTERNAL_INFORMATION internal = {};
  IO_STATUS_BLOCK status = {};
  NTSTATUS result = NtQueryInformationFile(
      h, &status, &internal, sizeof(internal), FileInternalInformation);
  *index = uint64_t(internal.IndexNumber.QuadPart);
  return result;
}
