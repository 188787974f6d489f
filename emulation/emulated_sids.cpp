// Security identifiers in their published layout: a revision, a count of
// sub-authorities, a six-byte authority and the sub-authorities. Those that
// AllocateAndInitializeSid hands out live on the platform's heap until
// FreeSid; the readers check a SID against the block it lies in.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

// Builds SIDs in heap blocks, then measures, checks, compares and frees them. Each entry point
// takes the process lock and lets an injected failure end the call before it looks at its
// arguments. IsValidSid and EqualSid share one test, which wants 8 bytes of room before it reads
// the revision and count, and then room for the whole length that the count implies.
bool sidFits(const BYTE *sid, size_t room) {
  return sid != nullptr && room >= 8 && sid[0] == SID_REVISION &&
         sid[1] <= SID_MAX_SUB_AUTHORITIES && room >= sidLength(sid);
}

}  // namespace detail
}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count,
                              DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3,
                              DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7,
                              PSID *sid) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::AllocateAndInitializeSid, &error)) return failWith(error);
  if (authority == nullptr || sid == nullptr) {
    return failWith(ERROR_INVALID_PARAMETER);
  }
  // This bound also keeps the loop below inside subs, which holds eight values.
  if (count == 0 || count > 8) return failWith(ERROR_INVALID_SID);
  // Eight fixed bytes precede the sub-authorities of four bytes each, so a count of 2 takes 8 + 4
  // * 2 = 16 bytes.
  BYTE *block = static_cast<BYTE *>(allocateSidBlock(8 + 4 * size_t(count)));
  if (block == nullptr) return failWith(ERROR_NOT_ENOUGH_MEMORY);
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  block[0] = SID_REVISION;
  block[1] = count;
  std::memcpy(block + 2, authority->Value, 6);
  for (BYTE i = 0; i < count; i++) write32(block + 8 + 4 * i, subs[i]);
  *sid = block;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  Guard guard(processLock());
  // A failing call keeps the SID; reset() releases it.
  if (callFailsSettingLastError(Op::FreeSid)) return sid;
  // Null counts as freed: a null result means success, and a failure hands the SID back.
  if (sid == nullptr) return nullptr;
  if (!releaseSidBlock(sid)) {
    fatal("FreeSid of a block that AllocateAndInitializeSid did not hand out",
          sid);
  }
  return nullptr;
}

DWORD GetLengthSid(PSID sid) {
  Guard guard(processLock());
  if (callFailsSettingLastError(Op::GetLengthSid)) return 0;
  // Two bytes reach the count; a block shorter than the resulting length is not refused here.
  if (sid == nullptr || readableBytes(sid) < 2) {
    SetLastError(ERROR_INVALID_SID);
    return 0;
  }
  return static_cast<DWORD>(sidLength(static_cast<const BYTE *>(sid)));
}

BOOL IsValidSid(PSID sid) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::IsValidSid, &error)) return failWith(error);
  const BYTE *bytes = static_cast<const BYTE *>(sid);
  // A malformed SID is an answer here, not a failed call, so no error is set for it.
  return sidFits(bytes, readableBytes(sid)) ? TRUE : FALSE;
}

BOOL EqualSid(PSID sid1, PSID sid2) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::EqualSid, &error)) return failWith(error);
  const BYTE *left = static_cast<const BYTE *>(sid1);
  const BYTE *right = static_cast<const BYTE *>(sid2);
  if (!sidFits(left, readableBytes(sid1)) ||
      !sidFits(right, readableBytes(sid2))) {
    return failWith(ERROR_INVALID_SID);
  }
  size_t length = sidLength(left);
  // Comparing lengths first keeps memcmp within the right SID too.
  return length == sidLength(right) && std::memcmp(left, right, length) == 0
             ? TRUE
             : FALSE;
}
