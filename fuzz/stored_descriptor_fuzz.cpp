// Fuzz target: arbitrary bytes as the stored security descriptor of a file,
// rewritten with applyToObject through a handle to it, as the walk opens
// it. Whatever the bytes hold, the call must not crash or read past the
// descriptor, must end with SETPERM_OK (the DACL written through the
// handle) or SETPERM_FAILED (the path recorded, nothing written), and must
// release everything. Where the bytes make a descriptor the object can be
// read from, the DACL written must be the one the independent reference
// composes from its entries; where they do not, the object must fail.
//
// The first byte chooses the mode, whether some grants are left out, and
// whether the call's descriptor buffer comes from an object rewritten
// before: then it is larger than the descriptor and still holds that
// object's entries behind it, which a damaged descriptor must not reach.
// The rest is the descriptor.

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
#include "walk/object_handle.h"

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

// A sound self-relative descriptor whose DACL allows many accounts: read
// first, it leaves the buffer large and full of well-formed entries.
Bytes earlierDescriptor() {
  std::vector<reference::Grant> grants;
  for (uint8_t index = 0; index < 40; index++)
    grants.push_back({{1, 5, 0, 0, 0, 0, 0, 5, 21, 0, 0,     0, 1, 0,
                       0, 0, 2, 0, 0, 0, 3, 0, 0,  0, index, 3, 0, 0},
                      0x001F01FFu});
  Bytes acl = reference::grantAcl(grants);
  Bytes bytes(20, 0);
  bytes[0] = 1;
  bytes[2] = 0x04;  // SE_DACL_PRESENT
  bytes[3] = 0x80;  // SE_SELF_RELATIVE
  bytes[16] = 20;
  bytes.insert(bytes.end(), acl.begin(), acl.end());
  return bytes;
}

// Rewrites the object at path through a handle opened as the walk opens a
// file.
int rewrite(const char16_t *path, GrantAce *const *grants, DWORD count,
            DescriptorBuffer *buffer, FailedPath **failed) {
  HANDLE object = openTopObject(path, false, true);
  FUZZ_CHECK(object != INVALID_HANDLE_VALUE, "cannot open the file");
  int result = applyToObject(object, path, grants, count, buffer, failed);
  CloseHandle(object);
  return result;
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

  RuleSet ruleSet;
  buildRuleSet(mode, &ruleSet);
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
  DescriptorBuffer buffer = {nullptr, 0};
  // An empty stored descriptor is read as one whose length the platform
  // does not report, which the library bounds by its whole buffer; behind
  // an earlier object that would be that object's descriptor. The platforms
  // report the length, and no descriptor is empty there, so such a read
  // starts from a fresh buffer.
  if ((data[0] & 0x10) && !descriptor.empty()) {
    FUZZ_CHECK(emulated::addFile("C:\\earlier"), "no earlier file");
    Bytes earlier = earlierDescriptor();
    FUZZ_CHECK(emulated::setRawDescriptor("C:\\earlier", earlier),
               "no earlier descriptor");
    FUZZ_CHECK(rewrite(u"C:\\earlier", grants, grantCount, &buffer, &failed) ==
                   SETPERM_OK,
               "the earlier file failed");
    FUZZ_CHECK(buffer.size >= earlier.size(), "the buffer did not grow");
  }
  size_t writesBefore = emulated::writeLog().size();
  int result = rewrite(u"C:\\f", grants, grantCount, &buffer, &failed);
  FUZZ_CHECK(result == SETPERM_OK || result == SETPERM_FAILED,
             "result " + std::to_string(result));
  std::vector<emulated::Write> writes = emulated::writeLog();
  writes.erase(writes.begin(), writes.begin() + writesBefore);

  std::vector<reference::Ace> aces;
  bool expectRead = readable(descriptor, &aces);
  if (result == SETPERM_FAILED) {
    FUZZ_CHECK(!expectRead, "a readable descriptor failed the object");
    FUZZ_CHECK(failed != nullptr && failed->next == nullptr &&
                   emulated::narrow(failed->widePath) == "C:\\f",
               "the failed object is not recorded once, by its path");
    FUZZ_CHECK(writes.empty(), "a failed object was written");
  } else {
    FUZZ_CHECK(expectRead, "an unreadable descriptor was taken as sound");
    FUZZ_CHECK(failed == nullptr, "a path recorded for a written object");
    FUZZ_CHECK(writes.size() == 1, "not written once");
    FUZZ_CHECK(writes[0].target == "C:\\f", "not written to the file");
    std::vector<reference::Ace> written = writtenEntries();
    fuzzcheck::expectComposedInvariants(written, referenceGrants, aces);
    fuzzcheck::expectSameAsReference(
        written, reference::limitGrants(aces, referenceGrants));
  }

  freeDescriptorBuffer(&buffer);
  freeFailedPaths(failed);
  freeRuleSet(&ruleSet);
  FUZZ_CHECK(emulated::liveBlocks() == 0, "blocks left allocated");
  FUZZ_CHECK(emulated::openHandles() == 0, "a handle left open");
  return 0;
}
