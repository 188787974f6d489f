// Faults on demand: every emulated operation by name, the counted heap with
// its allocation countdown, and the countdowns and path faults that make
// operations fail.
#pragma once

#include <cstddef>
#include <string>

#include "control_codes.h"

namespace emulated {

// Every emulated operation, for call counting and fault injection.
enum class Op {
  AllocateAndInitializeSid,
  FreeSid,
  GetLengthSid,
  IsValidSid,
  EqualSid,
  GetSecurityDescriptorDacl,
  GetAclInformation,
  GetAce,
  InitializeAcl,
  AddAce,
  InitializeSecurityDescriptor,
  SetSecurityDescriptorDacl,
  MultiByteToWideChar,
  WideCharToMultiByte,
  GetACP,
  GetOEMCP,
  GetFileAttributesW,
  GetVersionExW,
  GetFullPathNameW,
  CreateFileW,
  GetFileInformationByHandleEx,
  GetKernelObjectSecurity,
  SetKernelObjectSecurity,
  OpenFileById,
  GetFinalPathNameByHandleW,
  CloseHandle,
  NtOpenFile,
  NtQueryInformationFile,
  MsiGetPropertyW,
  MsiCreateRecord,
  MsiRecordSetStringW,
  MsiRecordSetInteger,
  MsiProcessMessage,
  MsiCloseHandle,
  NtQueryObject,
  WriteFile,
  ReadFile,
  FlushFileBuffers,
  GetFileInformationByHandle,
  GetSecurityDescriptorControl,
  SetSecurityDescriptorControl,
  GetSecurityDescriptorOwner,
  OpenProcessToken,
  GetTokenInformation,
  DeleteFileW,
  MsiSetPropertyW,
  SetSecurityDescriptorOwner,
  Count  // number of operations, not an operation
};

const char *opName(Op op);

// Heap. Counts every block that emulatedMalloc hands out.
// failAllocation(n) makes the nth allocation from now fail (1 = the next
// one); with persistent true, every allocation from then on fails too.
// failAllocation(0) disarms it. emulatedFree of a block emulatedMalloc did
// not hand out stops the process, as would a write past a heap block that
// an operation is told of (a buffer length larger than its block).
void failAllocation(unsigned long nth, bool persistent = false);
unsigned long allocationCount();  // allocations attempted since reset
long liveBlocks();                // blocks allocated and not yet freed
size_t peakBytes();               // most bytes live at once since reset
size_t liveBytes();               // bytes of the live blocks
unsigned long allocationFailuresInjected();  // allocations failed on purpose
// The library function whose allocation failAllocation failed first since
// it was armed (the function's own name, as the compiler spells it); "" for
// none, or for an allocation made outside the library.
std::string firstAllocationFailedIn();

// SIDs from AllocateAndInitializeSid live on the platform's own heap, not in
// the counted blocks above; this counts those not yet given to FreeSid.
// FreeSid of anything else stops the process.
long liveSids();

// Operations. failCall(op, n) makes the nth call of op from now fail (1 =
// the next one) with the given error; persistent makes every later call
// fail as well. failOnPath makes every call of op on that path fail.
// failCall(op, 0) disarms the countdown of op. A failing call changes no
// output (a failing size query leaves the needed length alone) and sets the
// error as the thread's last error; FreeSid then keeps the SID (reset()
// releases it). failOnPath applies to GetFileAttributesW (the entry
// itself); for the operations on handles see control_volume.h.
void failCall(Op op, unsigned long nth, DWORD error = ERROR_ACCESS_DENIED,
              bool persistent = false);
void failOnPath(Op op, const std::string &path,
                DWORD error = ERROR_ACCESS_DENIED);
unsigned long callCount(Op op);         // calls since reset
unsigned long failuresInjected(Op op);  // calls failed by failCall since reset

}  // namespace emulated
