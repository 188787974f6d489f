// A model of one call of setPermissions at the level the sweeps see it: the
// library's heap allocations and platform calls in the order it makes them,
// and what the call leaves behind (result, paths handed back, DACLs
// written, enumerations and SIDs the platform still holds) when one
// allocation, or one call of one operation, fails.
//
// The model follows the documented steps of the request, the object rewrite
// and the walk; the summary and the composition come from the independent
// reference of fuzz/dacl_reference.h. A sweep first checks that the model's
// counts match the library's unfaulted run exactly, then compares every
// faulted run with the model's outcome for the same fault.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "dacl_reference.h"
#include "emulated_control.h"
#include "sddl.h"
#include "setperm.h"

namespace callmodel {

using emulated::Op;
const size_t kOps = static_cast<size_t>(Op::Count);

// One object of a test tree: the emulated volume is built from it and the
// model walks it.
struct Object {
  std::string name;              // the entry name; the whole path at the top
  bool directory = false;        // listed and descended into
  std::string security;          // sddl::security text; "" keeps the default
  bool link = false;             // a link to linkTarget (directory attribute)
  std::string linkTarget;        // for a link
  bool attributesFail = false;   // failOnPath(GetFileAttributesW)
  bool readFails = false;        // failOnPath(GetFileSecurityW)
  bool writeFails = false;       // failOnPath(SetFileSecurityW)
  std::vector<Object> children;  // in the order the volume lists them
};

inline Object file(const std::string &name, const std::string &security = "") {
  Object object;
  object.name = name;
  object.security = security;
  return object;
}

inline Object directory(const std::string &name, const std::string &security,
                        std::vector<Object> children) {
  Object object;
  object.name = name;
  object.directory = true;
  object.security = security;
  object.children = std::move(children);
  return object;
}

// Builds object (and everything below it) at path on the emulated volume
// and arms its path faults. False when the volume refused something.
inline bool build(const Object &object, const std::string &path) {
  bool added = object.link ? emulated::addLink(path, object.linkTarget, true)
               : object.directory ? emulated::addDirectory(path)
                                  : emulated::addFile(path);
  if (!added) return false;
  if (!object.link && !object.security.empty() &&
      !emulated::setSecurity(path, sddl::security(object.security)))
    return false;
  if (object.attributesFail) emulated::failOnPath(Op::GetFileAttributesW, path);
  if (object.readFails) emulated::failOnPath(Op::GetFileSecurityW, path);
  if (object.writeFails) emulated::failOnPath(Op::SetFileSecurityW, path);
  for (const Object &child : object.children)
    if (!build(child, path + "\\" + child.name)) return false;
  return true;
}

// The one fault of a run.
struct Fault {
  enum Kind { None, Allocation, Call };
  Kind kind = None;
  Op op = Op::Count;      // for Call
  unsigned long nth = 0;  // 1 = the first allocation (or call of op)
  bool persistent = false;
};

// One DACL written, as the write log and the volume show it.
struct Written {
  std::string path;
  reference::Bytes acl;
};

struct Outcome {
  int result = -1;
  bool handedOver = false;          // the out-variables are written
  std::vector<std::string> handed;  // the array's strings, in order
  std::vector<Written> writes;      // in the order of the writes
  unsigned long allocations = 0;    // allocations attempted
  unsigned long allocationFailures = 0;
  std::array<unsigned long, kOps> calls{};     // per operation
  std::array<unsigned long, kOps> failures{};  // injected per operation
  unsigned enumerationsKept = 0;               // FindClose refused: still open
  long sidsKept = 0;  // FreeSid refused: still allocated
  std::vector<std::string> allocationLabels;  // what each allocation was for
  std::array<std::vector<std::string>, kOps> callLabels;  // what each call
};

// The model of one call of setPermissions(rootPath, mode) on the tree
// whose top is root, with one fault armed just before the call.
class Simulation {
 public:
  Simulation(const Object &root, const std::string &rootPath, int mode,
             const Fault &fault)
      : root_(root), rootPath_(rootPath), mode_(mode), fault_(fault) {}

  Outcome run() {
    out_ = Outcome();
    failed_.clear();
    failing_ = false;
    out_.result = request();
    return out_;
  }

  // Hooks of the reference summary and composition.
  bool allocate(const std::string &label) {
    out_.allocationLabels.push_back(label + " [" + current_ + "]");
    out_.allocations++;
    if (fault_.kind != Fault::Allocation) return true;
    return !fires(out_.allocations, &out_.allocationFailures);
  }
  bool isValidSid(const reference::Bytes &sid) {
    return call(Op::IsValidSid) && reference::validSid(sid);
  }
  bool equalSid(const reference::Bytes &left, const reference::Bytes &right) {
    return call(Op::EqualSid) && reference::validSid(left) &&
           reference::validSid(right) && left == right;
  }

 private:
  // True when the countdown makes this attempt (number n) fail.
  bool fires(unsigned long n, unsigned long *injected) {
    if (failing_ || n == fault_.nth) {
      failing_ = fault_.persistent;
      ++*injected;
      return true;
    }
    return false;
  }

  bool call(Op op) {
    size_t index = static_cast<size_t>(op);
    out_.callLabels[index].push_back(current_);
    unsigned long n = ++out_.calls[index];
    if (fault_.kind != Fault::Call || fault_.op != op) return true;
    return !fires(n, &out_.failures[index]);
  }

  int request() {
    current_ = rootPath_;
    // A failing code-page query reads as a page other than UTF-8: the
    // flags stay, which the default pages take.
    call(Op::GetACP);
    if (!call(Op::MultiByteToWideChar)) return SETPERM_FAILED;
    if (!allocate("wide path")) return SETPERM_NO_MEMORY;
    if (!call(Op::MultiByteToWideChar)) return SETPERM_FAILED;
    // The faults are armed with ERROR_ACCESS_DENIED: not "not found".
    if (!call(Op::GetFileAttributesW) || root_.attributesFail)
      return SETPERM_FAILED;
    if (!call(Op::GetVersionExW)) return SETPERM_OK;

    grants_.clear();
    std::vector<reference::Grant> all = reference::ruleGrants(mode_);
    const char *names[] = {"Authenticated Users", "Administrators",
                           "LocalSystem"};
    size_t first = mode_ == MODE_ADMINS_ONLY ? 1 : 0;
    for (size_t index = 0; index < all.size(); index++) {
      current_ = names[first + index];
      if (!call(Op::AllocateAndInitializeSid)) continue;
      // A SID whose length cannot be read gives no grant.
      if (call(Op::GetLengthSid) && allocate("grant"))
        grants_.push_back(all[index]);
      if (!call(Op::FreeSid)) out_.sidsKept++;
    }

    int result =
        root_.directory ? tree(root_, rootPath_) : object(root_, rootPath_);
    if (result == SETPERM_FAILED) {
      current_ = "hand-off";
      if (allocate("hand-off array")) {
        out_.handedOver = true;
        out_.handed = failed_;
      }
    }
    return result;
  }

  // The DACL the volume hands out for object, as the library reads it.
  static bool initialDacl(const Object &object, bool *present,
                          std::vector<reference::Ace> *aces) {
    emulated::Security security;
    if (object.security.empty()) {
      // The volume's default: LocalSystem allowed 0x001F01FF.
      security = sddl::security("D:(A;;0x1F01FF;;;SY)");
    } else {
      security = sddl::security(object.security);
    }
    // A present DACL without bytes is handed out as a null DACL.
    *present =
        security.daclPresent && !security.daclNull && !security.dacl.empty();
    aces->clear();
    return !*present || reference::parseAcl(security.dacl, aces);
  }

  int record(const std::string &path) {
    current_ = path;
    call(Op::GetOEMCP);
    bool measured = call(Op::WideCharToMultiByte);
    if (!allocate("failed-path text")) return SETPERM_NO_MEMORY;
    bool converted = call(Op::WideCharToMultiByte);
    if (!allocate("failed-path node")) return SETPERM_NO_MEMORY;
    // A conversion that fails leaves an empty string.
    failed_.push_back(measured && converted ? path : "");
    return SETPERM_FAILED;
  }

  bool writeDacl(const Object &target, const std::string &path,
                 const std::vector<reference::Grant> &entries) {
    if (!allocate("new ACL")) return false;
    if (!call(Op::InitializeAcl)) return false;
    for (size_t index = 0; index < entries.size(); index++)
      if (!call(Op::AddAce)) return false;
    if (!allocate("new descriptor")) return false;
    if (!call(Op::InitializeSecurityDescriptor)) return false;
    if (!call(Op::SetSecurityDescriptorDacl)) return false;
    if (!call(Op::SetFileSecurityW) || target.writeFails) return false;
    out_.writes.push_back({path, reference::grantAcl(entries)});
    return true;
  }

  int object(const Object &target, const std::string &path) {
    current_ = path;
    if (!call(Op::GetFileSecurityW) || target.readFails) return record(path);
    if (!allocate("descriptor buffer")) return SETPERM_NO_MEMORY;
    if (!call(Op::GetFileSecurityW)) return record(path);
    if (!call(Op::GetSecurityDescriptorDacl)) return record(path);

    bool present = false;
    std::vector<reference::Ace> aces;
    if (!initialDacl(target, &present, &aces)) return record(path);
    std::vector<reference::Entry> summary;
    if (present) {
      if (!call(Op::GetAclInformation)) return record(path);
      for (size_t index = 0; index < aces.size(); index++) {
        if (!call(Op::GetAce)) return record(path);
        if (!reference::fold(&summary, aces[index], this, "summary entry"))
          return SETPERM_NO_MEMORY;
      }
    }
    std::vector<reference::Grant> entries;
    if (!reference::compose(summary, grants_, this, &entries))
      return SETPERM_NO_MEMORY;
    if (writeDacl(target, path, entries)) return SETPERM_OK;
    return record(path);
  }

  void closeEnumeration() {
    if (!call(Op::FindClose)) out_.enumerationsKept++;
  }

  int entry(const std::string &directory, const Object &child) {
    std::string path = directory + "\\" + child.name;
    current_ = path;
    if (path.size() > MAX_PATH - 1) {
      if (!allocate("long child path")) return SETPERM_NO_MEMORY;
      return record(path);
    }
    if (!call(Op::GetFileAttributesW) || child.attributesFail || child.link)
      return record(path);
    return child.directory ? tree(child, path) : object(child, path);
  }

  int tree(const Object &target, const std::string &path) {
    int result = object(target, path);
    if (result == SETPERM_NO_MEMORY) return outOfMemory();
    if (path.size() > MAX_PATH - 3) {
      if (result == SETPERM_OK && record(path) == SETPERM_NO_MEMORY)
        return outOfMemory();
      return SETPERM_FAILED;
    }
    current_ = path;
    if (call(Op::FindFirstFileW)) {
      // "." and ".." come first; neither is processed.
      size_t entries = target.children.size() + 2;
      for (size_t index = 0;;) {
        if (index >= 2 &&
            entry(path, target.children[index - 2]) == SETPERM_NO_MEMORY) {
          current_ = path;
          closeEnumeration();
          return outOfMemory();
        }
        current_ = path;
        if (!call(Op::FindNextFileW)) break;
        if (++index >= entries) break;
      }
      closeEnumeration();
    }
    return failed_.empty() ? SETPERM_OK : SETPERM_FAILED;
  }

  int outOfMemory() {
    failed_.clear();
    return SETPERM_NO_MEMORY;
  }

  const Object &root_;
  std::string rootPath_;
  int mode_;
  Fault fault_;
  bool failing_ = false;  // a persistent fault fired
  Outcome out_;
  std::vector<std::string> failed_;       // the call's failed-path list
  std::vector<reference::Grant> grants_;  // the rule set
  std::string current_;  // the object being worked on, for the labels
};

}  // namespace callmodel
