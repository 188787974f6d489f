// A second, independent statement of how an object's existing DACL limits
// the grants: the per-account summary and the composition, over plain byte
// vectors and standard containers. The fuzz targets, the host sweeps and
// the concurrent calls compare the library with it.
//
// The summary entry keeps the account's SID, the type of its governing
// entry and its accumulated mask, folded with every bit taken as a plain
// bit, and beside them every right that a deny of the account named. The
// composition takes those rights out of each grant at the end, where the
// library keeps them out of the entry as it folds: one rule, stated in two
// ways.
//
// Every comparison and allocation that the library makes through the
// platform goes through a Hooks object, so that a sweep can count them and
// make one of them fail in the same order as the library meets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace reference {

typedef std::vector<uint8_t> Bytes;

const uint32_t kGenericAll = 0x10000000u;
const uint32_t kEveryRight = 0xFFFFFFFFu;

// One entry of an existing DACL: its type, flags, mask and the bytes of the
// SID where the library looks for it (behind the object fields for types 5,
// 6 and 12, at byte 8 for every other type).
struct Ace {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t mask = 0;
  Bytes sid;
};

// One account of the summary.
struct Entry {
  Bytes sid;            // the SID of the governing entry
  uint8_t type = 0;     // the type of the governing entry
  uint32_t mask = 0;    // accumulated: allowed rights, or denied (0 = all)
  uint32_t denied = 0;  // every right a deny named (all bits: everything)
};

// One grant of the rule set, or one composed copy of it.
struct Grant {
  Bytes sid;
  uint32_t mask = 0;
};

inline bool isAllowType(uint8_t type) { return type == 0 || type == 5; }
// Deny types: access-denied (1), denied-object (6) and the conditional
// denies, denied-callback (10) and denied-callback-object (12), which count
// as denies whose condition holds.
inline bool isDenyType(uint8_t type) {
  return type == 1 || type == 6 || type == 10 || type == 12;
}
// The types whose SID the library reads behind object fields: the object
// allow and deny, and the denied-callback-object type. (The allowed-
// callback-object type, 11, is read with its SID at byte 8.)
inline bool isObjectType(uint8_t type) {
  return type == 5 || type == 6 || type == 12;
}

inline uint32_t read32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
         (uint32_t(p[3]) << 24);
}

inline uint16_t read16(const uint8_t *p) {
  return uint16_t(p[0] | (p[1] << 8));
}

// A SID as the platform accepts it: revision 1, at most 15 sub-authorities,
// and all of it present.
inline bool validSid(const Bytes &sid) {
  return sid.size() >= 8 && sid[0] == 1 && sid[1] <= 15 &&
         sid.size() >= 8 + 4 * size_t(sid[1]);
}

// Where the SID of the entry at ace begins.
inline size_t sidOffset(const uint8_t *ace) {
  if (!isObjectType(ace[0])) return 8;
  uint32_t objectFlags = read32(ace + 8);
  return 12 + ((objectFlags & 1) ? 16 : 0) + ((objectFlags & 2) ? 16 : 0);
}

// The entries of ACL bytes whose entries lie within the ACL and carry their
// SID within their own size (false otherwise).
inline bool parseAcl(const Bytes &acl, std::vector<Ace> *aces) {
  aces->clear();
  if (acl.size() < 8) return false;
  size_t size = read16(&acl[2]);
  size_t count = read16(&acl[4]);
  if (size < 8 || size > acl.size()) return false;
  size_t offset = 8;
  for (size_t index = 0; index < count; index++) {
    if (offset + 8 > size) return false;
    const uint8_t *bytes = &acl[offset];
    size_t aceSize = read16(bytes + 2);
    if (aceSize < 8 || offset + aceSize > size) return false;
    if (isObjectType(bytes[0]) && aceSize < 12) return false;
    size_t at = sidOffset(bytes);
    if (at + 8 > aceSize) return false;
    size_t sidSize = 8 + 4 * size_t(bytes[at + 1]);
    if (at + sidSize > aceSize) return false;
    Ace ace;
    ace.type = bytes[0];
    ace.flags = bytes[1];
    ace.mask = read32(bytes + 4);
    ace.sid.assign(bytes + at, bytes + at + sidSize);
    aces->push_back(ace);
    offset += aceSize;
  }
  return true;
}

// Hooks with nothing to count or fail: comparisons as the platform makes
// them, and allocations that always succeed.
struct PlainHooks {
  bool allocate(const std::string &) { return true; }
  bool isValidSid(const Bytes &sid) { return validSid(sid); }
  bool equalSid(const Bytes &left, const Bytes &right) {
    return validSid(left) && validSid(right) && left == right;
  }
};

// The rights a deny entry names: every right when its mask is 0 or holds
// GENERIC_ALL, else the bits of its mask.
inline uint32_t deniedBy(uint32_t mask) {
  return (mask == 0 || (mask & kGenericAll) != 0) ? kEveryRight : mask;
}

// Folds one entry of the DACL into the summary. False when a new account
// needed an entry and its allocation failed; the summary is then unchanged.
template <typename Hooks>
bool fold(std::vector<Entry> *summary, const Ace &ace, Hooks *hooks,
          const std::string &label) {
  for (Entry &entry : *summary) {
    if (!hooks->equalSid(entry.sid, ace.sid)) continue;
    if (isAllowType(ace.type)) {
      if (isDenyType(entry.type)) {
        // The allow takes over the account, less what the deny took away.
        uint32_t mask = entry.mask == 0 ? 0 : (ace.mask & ~entry.mask);
        entry.sid = ace.sid;
        entry.type = ace.type;
        entry.mask = mask;
      } else {
        entry.mask |= ace.mask;
      }
    } else if (isDenyType(ace.type)) {
      entry.denied |= deniedBy(ace.mask);
      if (isAllowType(entry.type)) {
        entry.mask = ace.mask == kGenericAll ? 0 : (entry.mask & ~ace.mask);
      } else if (entry.mask != 0) {
        entry.mask |= ace.mask;
      }
    }
    return true;
  }
  if (!hooks->allocate(label)) return false;
  Entry entry;
  entry.sid = ace.sid;
  entry.type = ace.type;
  entry.mask = (isDenyType(ace.type) && ace.mask == kGenericAll) ? 0 : ace.mask;
  entry.denied = isDenyType(ace.type) ? deniedBy(ace.mask) : 0;
  summary->push_back(entry);
  return true;
}

// The grants limited by the summary, in rule order, every one of them: a
// copy that keeps no right stays, with mask 0. False when one of the
// composition's allocations failed (the table of copies, a copy, a survivor,
// the result); *out is then unchanged.
template <typename Hooks>
bool compose(const std::vector<Entry> &summary,
             const std::vector<Grant> &grants, Hooks *hooks,
             std::vector<Grant> *out) {
  if (!hooks->allocate("copy table")) return false;
  for (size_t index = 0; index < grants.size(); index++) {
    if (!hooks->allocate("copy " + std::to_string(index))) return false;
  }
  std::vector<Grant> survivors;
  for (const Grant &grant : grants) {
    Grant copy = grant;
    if (!summary.empty()) {
      for (const Entry &entry : summary) {
        if (!hooks->isValidSid(entry.sid) || !hooks->isValidSid(copy.sid) ||
            !hooks->equalSid(entry.sid, copy.sid))
          continue;
        if (entry.mask == 0)
          copy.mask = 0;
        else if (isDenyType(entry.type))
          copy.mask &= ~entry.mask;
        else
          copy.mask &= entry.mask;
        copy.mask &= ~entry.denied;
        break;
      }
    }
    if (!hooks->allocate("survivor node")) return false;
    survivors.push_back(copy);
  }
  if (!hooks->allocate("result array")) return false;
  *out = survivors;
  return true;
}

// The whole rule for one DACL, with nothing failing.
inline std::vector<Grant> limitGrants(const std::vector<Ace> &dacl,
                                      const std::vector<Grant> &grants) {
  PlainHooks hooks;
  std::vector<Entry> summary;
  for (const Ace &ace : dacl) fold(&summary, ace, &hooks, "");
  std::vector<Grant> out;
  compose(summary, grants, &hooks, &out);
  return out;
}

// The three rule accounts and their grants.
inline Bytes localSystemSid() { return {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}; }
inline Bytes administratorsSid() {
  return {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
}
inline Bytes authenticatedUsersSid() {
  return {1, 1, 0, 0, 0, 0, 0, 5, 11, 0, 0, 0};
}

// The grants of a mode, in rule order (outside NT 4).
inline std::vector<Grant> ruleGrants(int mode) {
  std::vector<Grant> grants;
  if (mode != 1) grants.push_back({authenticatedUsersSid(), 0x001200A9u});
  grants.push_back({administratorsSid(), 0x101F01FFu});
  grants.push_back({localSystemSid(), 0x101F01FFu});
  return grants;
}

// The ACL bytes the library writes for these entries: revision 2, each an
// access-allowed entry inheritable by files and directories.
inline Bytes grantAcl(const std::vector<Grant> &entries) {
  Bytes acl(8, 0);
  for (const Grant &entry : entries) {
    size_t size = 8 + entry.sid.size();
    acl.push_back(0);
    acl.push_back(3);
    acl.push_back(uint8_t(size));
    acl.push_back(uint8_t(size >> 8));
    for (int shift = 0; shift < 32; shift += 8)
      acl.push_back(uint8_t(entry.mask >> shift));
    acl.insert(acl.end(), entry.sid.begin(), entry.sid.end());
  }
  acl[0] = 2;
  acl[2] = uint8_t(acl.size());
  acl[3] = uint8_t(acl.size() >> 8);
  acl[4] = uint8_t(entries.size());
  acl[5] = uint8_t(entries.size() >> 8);
  return acl;
}

}  // namespace reference
