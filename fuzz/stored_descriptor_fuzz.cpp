// Fuzz target: arbitrary bytes as the stored security descriptor of a file,
// rewritten with applyToObject. Whatever the bytes hold, the call must not
// crash or read past the descriptor, must end with SETPERM_OK (the DACL
// written) or SETPERM_FAILED (the path recorded, nothing written), and must
// release everything. Where the bytes make a descriptor the object can be
// read from, the DACL written must be the one the independent reference
// composes from its entries; where they do not, the object must fail.
//
// The first byte chooses the mode and whether some grants are left out;
// the rest is the descriptor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dacl_reference.h"
#include "emulated_control.h"
#include "entry/failed_paths.h"
#include "fuzz_check.h"
#include "rules/apply_to_object.h"
#include "rules/rule_set.h"
#include "setperm.h"

namespace {

typedef reference::Bytes Bytes;

// What a reader of the descriptor gets: false when the object must fail,
// else the entries that limit the grants. This is the platform's contract
// for a self-relative descriptor (revision 1, the DACL at an offset inside
// it, an ACL of revision 2 to 4 whose entries lie inside it) together with
// the library's own rules for a damaged one: the ACL and each entry start
// where their 16-bit fields can be read, and each entry holds its SID
// within its size.
bool readable(const Bytes &descriptor, std::vector<reference::Ace> *aces) {
  aces->clear();
  size_t size = descriptor.size();
  if (size < 20 || descriptor[0] != 1) return false;
  uint16_t control = reference::read16(&descriptor[2]);
  if (!(control & 0x8000)) return false;  // not self-relative
  if (!(control & 0x0004)) return true;   // no DACL
  uint32_t offset = reference::read32(&descriptor[16]);
  if (offset == 0) return true;  // a null DACL
  if (offset < 20 || offset >= size || size - offset < 8) return false;
  if (offset % 2 != 0) return false;
  Bytes acl(descriptor.begin() + offset, descriptor.end());
  if (acl[0] < 2 || acl[0] > 4) return false;
  if (!reference::parseAcl(acl, aces)) return false;
  size_t at = 8;
  for (size_t index = 0; index < aces->size(); index++) {
    if (at % 2 != 0) return false;
    at += reference::read16(&acl[at + 2]);
  }
  return true;
}

// The entries of the DACL the file holds after the call.
std::vector<reference::Ace> writtenEntries() {
  emulated::Security security;
  FUZZ_CHECK(emulated::getSecurity("C:\\f", &security), "file vanished");
  FUZZ_CHECK(security.daclPresent && !security.daclNull,
             "the write left no DACL");
  std::vector<reference::Ace> entries;
  FUZZ_CHECK(reference::parseAcl(security.dacl, &entries),
             "the written DACL is malformed");
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  emulated::reset();
  int mode = (data[0] & 1) ? MODE_ADMINS_ONLY : 0;
  Bytes descriptor(data + 1, data + size);
  FUZZ_CHECK(emulated::addFile("C:\\f"), "no file");
  FUZZ_CHECK(emulated::setRawDescriptor("C:\\f", descriptor), "no descriptor");

  RuleSet ruleSet = buildRuleSet(mode);
  GrantAce *grants[RULE_SET_CAPACITY] = {};
  DWORD grantCount = 0;
  std::vector<reference::Grant> referenceGrants;
  for (DWORD index = 0; index < ruleSet.count; index++) {
    if (data[0] & (2u << index)) continue;
    GrantAce *grant = ruleSet.entries[index];
    grants[grantCount++] = grant;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(grant);
    referenceGrants.push_back(
        {Bytes(bytes + 8, bytes + grant->Header.AceSize), grant->Mask});
  }

  FailedPath *failed = nullptr;
  int result = applyToObject(u"C:\\f", grants, grantCount, &failed);
  FUZZ_CHECK(result == SETPERM_OK || result == SETPERM_FAILED,
             "result " + std::to_string(result));

  std::vector<reference::Ace> aces;
  bool expectRead = readable(descriptor, &aces);
  if (result == SETPERM_FAILED) {
    FUZZ_CHECK(!expectRead, "a readable descriptor failed the object");
    FUZZ_CHECK(failed != nullptr && failed->next == nullptr &&
                   std::string(failed->oemPath) == "C:\\f",
               "the failed object is not recorded once, by its path");
    FUZZ_CHECK(emulated::writeLog().empty(), "a failed object was written");
  } else {
    FUZZ_CHECK(expectRead, "an unreadable descriptor was taken as sound");
    FUZZ_CHECK(failed == nullptr, "a path recorded for a written object");
    FUZZ_CHECK(emulated::writeLog().size() == 1, "not written once");
    std::vector<reference::Ace> written = writtenEntries();
    fuzzcheck::expectComposedInvariants(written, referenceGrants, aces);
    fuzzcheck::expectSameAsReference(
        written, reference::limitGrants(aces, referenceGrants));
  }

  freeFailedPaths(failed);
  freeRuleSet(&ruleSet);
  FUZZ_CHECK(emulated::liveBlocks() == 0, "blocks left allocated");
  FUZZ_CHECK(emulated::openEnumerations() == 0, "an enumeration left open");
  return 0;
}
