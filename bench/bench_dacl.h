// The DACL the summary and composition benchmarks fold, shared by
// rules_bench.cpp and profile_call.cpp.
//
// It is the costly shape for both steps: every ACE names an account of its
// own, so each ACE is compared with every entry before it, and the three
// rule accounts come last, so each grant is compared with every entry.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "rules/sid_summary.h"

namespace bench {

// Appends one ACE (header, mask, SID of the NT authority) to bytes.
inline void appendAce(std::vector<uint8_t> *bytes, BYTE type, DWORD mask,
                      const std::vector<DWORD> &subAuthorities) {
  WORD size = (WORD)(8 + 8 + 4 * subAuthorities.size());
  size_t start = bytes->size();
  bytes->resize(start + size);
  uint8_t *ace = bytes->data() + start;
  ace[0] = type;
  ace[1] = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  memcpy(ace + 2, &size, 2);
  memcpy(ace + 4, &mask, 4);
  ace[8] = SID_REVISION;
  ace[9] = (uint8_t)subAuthorities.size();
  const uint8_t authority[6] = {0, 0, 0, 0, 0, 5};
  memcpy(ace + 10, authority, 6);
  for (size_t index = 0; index < subAuthorities.size(); index++)
    memcpy(ace + 16 + 4 * index, &subAuthorities[index], 4);
}

// A DACL's ACEs back to back, with the offset of each ACE.
struct Dacl {
  std::vector<uint8_t> pristine;  // as read from the object
  std::vector<uint8_t> scratch;   // the copy the summary rewrites
  std::vector<size_t> offsets;    // where each ACE starts
};

// entries (3 or more) ACEs: entries - 3 accounts of a domain, every fourth
// denied something and the others allowed, then Authenticated Users,
// Administrators and LocalSystem, allowed.
inline Dacl makeDacl(int entries) {
  Dacl dacl;
  for (int index = 0; index < entries - 3; index++) {
    dacl.offsets.push_back(dacl.pristine.size());
    BYTE type =
        index % 4 == 3 ? ACCESS_DENIED_ACE_TYPE : ACCESS_ALLOWED_ACE_TYPE;
    appendAce(&dacl.pristine, type, 0x001200A9 | (DWORD)index,
              {21, 1004336348, 1177238915, 682003330, 1000 + (DWORD)index});
  }
  dacl.offsets.push_back(dacl.pristine.size());
  appendAce(&dacl.pristine, ACCESS_ALLOWED_ACE_TYPE, 0x001301BF, {11});
  dacl.offsets.push_back(dacl.pristine.size());
  appendAce(&dacl.pristine, ACCESS_ALLOWED_ACE_TYPE, 0x001F01FF, {32, 544});
  dacl.offsets.push_back(dacl.pristine.size());
  appendAce(&dacl.pristine, ACCESS_ALLOWED_ACE_TYPE, 0x001F01FF, {18});
  dacl.scratch = dacl.pristine;
  return dacl;
}

// Restores the scratch copy and folds every ACE of it, as one object's
// rewrite does; null when memory ran out. The caller releases the result
// with freeSidSummary.
inline SidSummaryEntry *summarize(Dacl *dacl) {
  memcpy(dacl->scratch.data(), dacl->pristine.data(), dacl->pristine.size());
  SidSummaryEntry *summary = nullptr;
  for (size_t offset : dacl->offsets) {
    SidSummaryEntry *folded =
        summarizeAce(summary, (ACE_HEADER *)(dacl->scratch.data() + offset));
    if (folded == nullptr) {
      freeSidSummary(summary);
      return nullptr;
    }
    summary = folded;
  }
  return summary;
}

}  // namespace bench
