// What the two fault sweeps share: the representative calls they sweep, one
// run of such a call on a freshly built volume with one fault armed, the
// checks that hold after every run whatever failed, the shapes of outcome
// the failure rules allow, and the countdown loop that raises the delay of
// a fault until a trial injects none.
//
// Nothing here knows in which order the library allocates or calls the
// platform. A faulted run is judged against the run of the same call
// without a fault (the baseline): which objects it wrote with which DACLs,
// and which paths it handed back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "action_call.h"
#include "dacl_reference.h"
#include "emulated_control.h"
#include "emulated_test.h"
#include "host_call.h"
#include "sddl.h"
#include "setperm.h"
#include "volume.h"

namespace sweep {

using emulated::Op;
typedef std::vector<std::string> Paths;

// One entry of a scenario's volume, created in the order of the list.
struct Entry {
  enum Kind { File, Directory, Link, FileLink, HardLink };
  Kind kind = File;
  std::string path;         // absolute, as created
  std::string security;     // sddl::security text; "" keeps the default
  std::string target;       // a link's target; a hard link's existing name
  std::vector<Op> refused;  // failOnPath on the entry for each of these
  bool unlistable = false;  // a directory whose listing fails at once
};

inline Entry file(const std::string &path, const std::string &security = "",
                  std::vector<Op> refused = {}) {
  return {Entry::File, path, security, "", refused};
}

inline Entry directory(const std::string &path,
                       const std::string &security = "",
                       std::vector<Op> refused = {}) {
  return {Entry::Directory, path, security, "", refused};
}

// A directory that can be opened and rewritten but not listed.
inline Entry unlistableDirectory(const std::string &path,
                                 const std::string &security) {
  Entry entry = directory(path, security);
  entry.unlistable = true;
  return entry;
}

inline Entry link(const std::string &path, const std::string &target) {
  return {Entry::Link, path, "", target, {}};
}

inline Entry fileLink(const std::string &path, const std::string &target) {
  return {Entry::FileLink, path, "", target, {}};
}

inline Entry hardLink(const std::string &path, const std::string &existing) {
  return {Entry::HardLink, path, "", existing, {}};
}

// One representative call. The entries at or below rootTarget form the
// tree the call walks; the volume lists each directory's entries in the
// order they were created, so the list (parents before their contents) is
// also the walk order. Every other entry lies outside the tree and must
// never be written.
struct Scenario {
  explicit Scenario(const char *name) : name(name) {}
  // The host's path, which leads to the object of the same name.
  Scenario &on(const std::string &path) {
    rootPath = rootTarget = path;
    return *this;
  }
  // The object the host's path leads to instead, through a link.
  Scenario &leadingTo(const std::string &target) {
    rootTarget = target;
    return *this;
  }
  Scenario &inMode(int value) {
    mode = value;
    return *this;
  }
  Scenario &over(const std::vector<Entry> &volume) {
    entries = volume;
    return *this;
  }
  // Links to files as Wine shows them: as the files they lead to.
  Scenario &inWineView() {
    wineView = true;
    return *this;
  }
  Scenario &handingBackWithoutFault(const Paths &paths) {
    failedWithoutFault = paths;
    return *this;
  }
  Scenario &leavingUnwrittenWithoutFault(const Paths &paths) {
    unwrittenWithoutFault = paths;
    return *this;
  }

  const char *name;
  std::string rootPath;    // what the host passes
  std::string rootTarget;  // the object that path leads to, links followed
  int mode = 0;
  bool wineView = false;  // links as Wine shows them
  std::vector<Entry> entries;
  Paths failedWithoutFault;     // the paths the baseline hands back, in order
  Paths unwrittenWithoutFault;  // objects of the tree it does not write
};

inline void PrintTo(const Scenario &scenario, std::ostream *out) {
  *out << scenario.name;
}

// A file whose DACL names all three rule accounts and one other.
inline Entry singleFile(std::vector<Op> refused = {}) {
  return file("C:\\f.txt",
              "D:(A;;0x1200A9;;;AU)(D;;SD;;;BA)(A;;FA;;;SY)(A;;FA;;;WD)",
              refused);
}

// A tree with every kind of entry the walk decides on, DACLs that fold and
// limit the grants in different ways (null, empty, absent, deny before
// allow, object and unknown entry types), objects that fail at each stage,
// paths longer than the walk's first path buffer, a link and a hard link
// that lead out of the tree.
inline std::vector<Entry> nestedTree() {
  const std::string longFile(251, 'x');  // its path outgrows 256 characters
  const std::string longDirectory(253, 'y');
  return {
      directory("C:\\outside", "D:(A;;FA;;;WD)"),
      file("C:\\outside\\shared.txt", "D:(A;;FA;;;WD)"),
      directory("C:\\t", "D:(A;OICI;FA;;;SY)(A;;0x1200A9;;;BA)(D;;GA;;;AU)"),
      file("C:\\t\\a.txt",
           "D:(A;;0x1200A9;;;AU)(D;;SD;;;BA)(A;;FA;;;WD)(A;;0x89;;;AU)"),
      directory("C:\\t\\sub", "D:NULL"),
      file("C:\\t\\sub\\b.txt", "D:(A;;FA;;;BA)",
           {Op::SetKernelObjectSecurity}),
      directory("C:\\t\\sub\\deep", "D:", {Op::SetKernelObjectSecurity}),
      file("C:\\t\\sub\\deep\\c.txt",
           "D:(D;;0x2;;;SY)(A;;FA;;;SY)(OA;;0x1200A9;;;AU)(XA;;FA;;;BA)"),
      hardLink("C:\\t\\sub\\h.txt", "C:\\outside\\shared.txt"),
      file("C:\\t\\sub\\" + longFile),
      file("C:\\t\\d.txt", "", {Op::GetKernelObjectSecurity}),
      link("C:\\t\\link", "C:\\outside"),
      unlistableDirectory("C:\\t\\locked", "D:(A;;FA;;;AU)"),
      file("C:\\t\\locked\\l.txt"),
      directory("C:\\t\\sealed", "", {Op::NtOpenFile}),
      file("C:\\t\\sealed\\s.txt"),
      file("C:\\t\\e.txt", "O:BAG:SY"),
      directory("C:\\t\\" + longDirectory, "D:(D;;WD;;;BA)(A;;FA;;;BA)"),
      file("C:\\t\\" + longDirectory + "\\inner.txt"),
  };
}

// What the nested tree's baseline hands back: the refused writes (of a
// file, and of a directory that is still walked), the hard link with a
// name outside, the unreadable file, the link, the directory that cannot
// be listed and the one that cannot be opened.
inline Paths nestedTreeFailures() {
  return {"C:\\t\\sub\\b.txt", "C:\\t\\sub\\deep", "C:\\t\\sub\\h.txt",
          "C:\\t\\d.txt",      "C:\\t\\link",      "C:\\t\\locked",
          "C:\\t\\sealed"};
}

// What it leaves unwritten: those failures, less the directory that was
// written before its listing failed, and the entries below the directories
// it could not list or enter.
inline Paths nestedTreeUnwritten() {
  return {"C:\\t\\sub\\b.txt", "C:\\t\\sub\\deep",    "C:\\t\\sub\\h.txt",
          "C:\\t\\d.txt",      "C:\\t\\link",         "C:\\t\\locked\\l.txt",
          "C:\\t\\sealed",     "C:\\t\\sealed\\s.txt"};
}

// The nested tree with links to files as Wine shows them: one to a file
// outside, one to that link, one to a file of the tree. Each is recorded,
// and found out only by the name the file opened through it reports.
inline std::vector<Entry> nestedTreeWithFileLinks() {
  std::vector<Entry> entries;
  for (const Entry &entry : nestedTree()) {
    entries.push_back(entry);
    if (entry.path == "C:\\t\\sub\\h.txt")
      entries.push_back(fileLink("C:\\t\\sub\\in.lnk", "C:\\t\\a.txt"));
  }
  entries.push_back(fileLink("C:\\t\\out.lnk", "C:\\outside\\shared.txt"));
  entries.push_back(fileLink("C:\\t\\chain.lnk", "C:\\t\\out.lnk"));
  return entries;
}

inline Paths nestedTreeWithFileLinksFailures() {
  return {"C:\\t\\sub\\b.txt",  "C:\\t\\sub\\deep", "C:\\t\\sub\\h.txt",
          "C:\\t\\sub\\in.lnk", "C:\\t\\d.txt",     "C:\\t\\link",
          "C:\\t\\locked",      "C:\\t\\sealed",    "C:\\t\\out.lnk",
          "C:\\t\\chain.lnk"};
}

inline Paths nestedTreeWithFileLinksUnwritten() {
  return {"C:\\t\\sub\\b.txt",    "C:\\t\\sub\\deep", "C:\\t\\sub\\h.txt",
          "C:\\t\\sub\\in.lnk",   "C:\\t\\d.txt",     "C:\\t\\link",
          "C:\\t\\locked\\l.txt", "C:\\t\\sealed",    "C:\\t\\sealed\\s.txt",
          "C:\\t\\out.lnk",       "C:\\t\\chain.lnk"};
}

// The host names a link to a directory; the walk goes on below the link's
// name, and writes the objects of its target.
inline std::vector<Entry> linkedTop() {
  return {
      directory("C:\\real", "D:(A;;FA;;;BA)"),
      file("C:\\real\\r.txt", "D:(D;;WD;;;AU)(A;;FA;;;AU)"),
      directory("C:\\real\\inner"),
      file("C:\\real\\inner\\q.txt", "D:(A;;0x1200A9;;;SY)"),
      link("C:\\lt", "C:\\real"),
  };
}

// Files with several names, all in the tree: each is written once, at the
// first name met, and passed over at the others; enough of them that the
// set the walk remembers them in grows. The allocation sweep takes it; in
// the platform sweep a file whose first name cannot be opened is written at
// a later name, out of the baseline's order, which its judges do not allow.
inline std::vector<Entry> sharedFiles() {
  std::vector<Entry> entries = {directory("C:\\t", "D:(A;OICI;FA;;;SY)"),
                                directory("C:\\t\\s")};
  auto first = [](int index) {
    return "C:\\t\\s\\f" + std::to_string(index) + ".txt";
  };
  for (int index = 0; index < 6; index++)
    entries.push_back(
        file(first(index),
             index == 0 ? "D:(D;;FA;;;AU)(A;;0x1200A9;;;AU)(A;;FA;;;BA)" : ""));
  entries.push_back(directory("C:\\t\\u"));
  for (int index = 0; index < 6; index += 2)
    entries.push_back(
        hardLink("C:\\t\\u\\h" + std::to_string(index) + ".txt", first(index)));
  for (int index = 0; index < 6; index++)
    entries.push_back(
        hardLink("C:\\t\\g" + std::to_string(index) + ".txt", first(index)));
  return entries;
}

inline std::vector<Scenario> scenarios() {
  return {
      Scenario("SingleFile").on("C:\\f.txt").over({singleFile()}),
      Scenario("SingleFileAdminsOnly")
          .on("C:\\f.txt")
          .inMode(MODE_ADMINS_ONLY)
          .over({singleFile()}),
      Scenario("SingleFileRefused")
          .on("C:\\f.txt")
          .over({singleFile({Op::SetKernelObjectSecurity})})
          .handingBackWithoutFault({"C:\\f.txt"})
          .leavingUnwrittenWithoutFault({"C:\\f.txt"}),
      Scenario("NestedTree")
          .on("C:\\t")
          .over(nestedTree())
          .handingBackWithoutFault(nestedTreeFailures())
          .leavingUnwrittenWithoutFault(nestedTreeUnwritten()),
      Scenario("NestedTreeAdminsOnly")
          .on("C:\\t")
          .inMode(MODE_ADMINS_ONLY)
          .over(nestedTree())
          .handingBackWithoutFault(nestedTreeFailures())
          .leavingUnwrittenWithoutFault(nestedTreeUnwritten()),
      Scenario("NestedTreeWine")
          .on("C:\\t")
          .inWineView()
          .over(nestedTreeWithFileLinks())
          .handingBackWithoutFault(nestedTreeWithFileLinksFailures())
          .leavingUnwrittenWithoutFault(nestedTreeWithFileLinksUnwritten()),
      Scenario("LinkedTop")
          .on("C:\\lt")
          .leadingTo("C:\\real")
          .over(linkedTop()),
  };
}

inline std::string scenarioName(
    const ::testing::TestParamInfo<Scenario> &info) {
  return info.param.name;
}

inline bool startsWith(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// One object the walk meets, in walk order.
struct TreeObject {
  std::string name;  // as the library names it: below the host's path
  std::string path;  // as created
  Entry::Kind kind;
};

// The objects of the tree, and which objects of the volume lie outside it.
// Identities are those of the one volume it was built with: a volume built
// anew has new ones.
struct Tree {
  std::vector<TreeObject> objects;  // walk order
  std::map<uint64_t, size_t> byId;  // files and directories of the tree
  std::set<uint64_t> outside;       // objects with a name outside the tree
  std::map<std::string, size_t> byName;
  // A further name of a file of the tree: the index of the file's first.
  std::map<size_t, size_t> firstName;

  bool below(size_t object, size_t directory) const {
    return startsWith(objects[object].name, objects[directory].name + "\\");
  }
  bool isDirectory(size_t object) const {
    return objects[object].kind == Entry::Directory;
  }
  // The object a name stands for: a further name of a file stands for the
  // file's first name, where its writes are counted.
  size_t fileOf(size_t object) const {
    auto at = firstName.find(object);
    return at == firstName.end() ? object : at->second;
  }
  // The index of a name handed back, or -1 when it is no tree object.
  long find(const std::string &name) const {
    auto at = byName.find(name);
    return at == byName.end() ? -1 : static_cast<long>(at->second);
  }
};

// Builds the scenario's volume and arms its path faults. False when the
// volume refused an entry.
inline bool build(const Scenario &scenario, Tree *tree) {
  emulated::reset();
  *tree = Tree();
  for (const Entry &entry : scenario.entries) {
    bool added = false;
    switch (entry.kind) {
      case Entry::File:
        added = emulated::addFile(entry.path);
        break;
      case Entry::Directory:
        added = emulated::addDirectory(entry.path);
        break;
      case Entry::Link:
        added = emulated::addLink(entry.path, entry.target, true);
        break;
      case Entry::FileLink:
        added = emulated::addLink(entry.path, entry.target, false);
        break;
      case Entry::HardLink:
        added = emulated::addHardLink(entry.path, entry.target);
        break;
    }
    if (!added) return false;
    if (!entry.security.empty() &&
        !emulated::setSecurity(entry.path, sddl::security(entry.security)))
      return false;
    for (Op op : entry.refused) emulated::failOnPath(op, entry.path);
    if (entry.unlistable && !emulated::failEnumerationAfter(entry.path, 0))
      return false;

    bool inTree = entry.path == scenario.rootTarget ||
                  startsWith(entry.path, scenario.rootTarget + "\\");
    bool object = entry.kind == Entry::File || entry.kind == Entry::Directory;
    if (!inTree) {
      if (object) tree->outside.insert(emulated::fileId(entry.path));
      continue;
    }
    std::string name =
        scenario.rootPath + entry.path.substr(scenario.rootTarget.size());
    tree->byName[name] = tree->objects.size();
    if (object) tree->byId[emulated::fileId(entry.path)] = tree->objects.size();
    if (entry.kind == Entry::HardLink) {
      auto first = tree->byId.find(emulated::fileId(entry.path));
      if (first != tree->byId.end())
        tree->firstName[tree->objects.size()] = first->second;
    }
    tree->objects.push_back({name, entry.path, entry.kind});
  }
  tree->outside.insert(emulated::fileId("C:\\"));
  emulated::setWineLinkView(scenario.wineView);
  return true;
}

// One fault armed right before the call.
struct Fault {
  enum Kind { None, Allocation, Call };
  Kind kind = None;
  Op op = Op::Count;      // for Call
  unsigned long nth = 0;  // 1: the next allocation, or call of op
  bool persistent = false;
};

// One DACL written, as the volume holds it after the call.
struct Written {
  size_t object;  // index in the tree's walk order
  reference::Bytes acl;
  bool operator==(const Written &other) const {
    return object == other.object && acl == other.acl;
  }
};

// What a call left.
struct Outcome {
  int result = -1;
  bool handedOver = false;  // both out-variables written
  Paths handed;             // the strings handed back, in order
  std::vector<Written> writes;
  unsigned long injected = 0;  // faults of the armed kind injected
  std::string failedIn;        // the function of the first allocation failed
  unsigned long calls[static_cast<size_t>(Op::Count)] = {};  // per operation

  unsigned long callsOf(Op op) const { return calls[static_cast<size_t>(op)]; }
};

inline std::string aclText(const reference::Bytes &acl) {
  return "D:" + sddl::formatAcl(acl);
}

inline std::string listText(const Paths &paths) {
  std::string text = "{";
  for (const std::string &path : paths)
    text += (text.size() > 1 ? ", " : "") + ("\"" + path + "\"");
  return text + "}";
}

inline std::string writesText(const Tree &tree,
                              const std::vector<Written> &writes) {
  std::string text;
  for (const Written &write : writes)
    text +=
        "\n    " + tree.objects[write.object].name + " " + aclText(write.acl);
  return text.empty() ? " none" : text;
}

inline std::string describe(const Tree &tree, const Outcome &run) {
  return "result " + std::to_string(run.result) + ", handed back " +
         (run.handedOver ? listText(run.handed) : "nothing") +
         ", written:" + writesText(tree, run.writes);
}

// Builds the volume, arms fault, calls setPermissions with sentinels in
// both out-variables, releases what it handed back as a host does, and
// checks what holds after every call whatever failed:
// - the result is a result code, never SETPERM_NOT_FOUND (the path exists);
// - the out-variables are written together, and only with SETPERM_FAILED;
// - the heap holds exactly the array and strings handed back, and nothing
//   once the host released them; no enumeration is left open; a handle or
//   SID is left only where its CloseHandle or FreeSid was made to fail;
// - only objects of the tree are written, none twice, none reached by a
//   name outside the tree; nothing else changes on the volume;
// - the paths handed back are paths of the tree (or the empty string of a
//   path that could not be converted), none twice, in walk order (a
//   directory whose listing fails comes after the entries listed before),
//   and a file handed back was not written.
inline Outcome runCall(const Scenario &scenario, const Fault &fault,
                       const std::string &label) {
  Outcome run;
  Tree tree;  // identities are new with every volume
  if (!build(scenario, &tree)) {
    ADD_FAILURE() << label << ": the volume refused the scenario";
    return run;
  }
  std::vector<std::string> before;
  for (const Entry &entry : scenario.entries)
    before.push_back(daclOf(entry.path));

  if (fault.kind == Fault::Allocation)
    emulated::failAllocation(fault.nth, fault.persistent);
  if (fault.kind == Fault::Call)
    emulated::failCall(fault.op, fault.nth, ERROR_ACCESS_DENIED,
                       fault.persistent);

  // The host's call copies and releases what it hands back, which touches
  // the heap alone; the other counters are read first thing after it.
  host::Call call = host::call(scenario.rootPath, scenario.mode);
  run.result = call.result;
  unsigned handles = emulated::openHandles();
  long sids = emulated::liveSids();
  unsigned long closesFailed = emulated::failuresInjected(Op::CloseHandle);
  unsigned long freesFailed = emulated::failuresInjected(Op::FreeSid);
  for (size_t op = 0; op < static_cast<size_t>(Op::Count); op++)
    run.calls[op] = emulated::callCount(static_cast<Op>(op));
  if (fault.kind == Fault::Allocation) {
    run.injected = emulated::allocationFailuresInjected();
    run.failedIn = emulated::firstAllocationFailedIn();
  }
  if (fault.kind == Fault::Call)
    run.injected = emulated::failuresInjected(fault.op);
  emulated::failAllocation(0);
  if (fault.kind == Fault::Call) emulated::failCall(fault.op, 0);

  EXPECT_TRUE(run.result == SETPERM_OK || run.result == SETPERM_NO_MEMORY ||
              run.result == SETPERM_FAILED)
      << label << ": result " << run.result;

  EXPECT_EQ(call.arrayWritten, call.countWritten)
      << label << ": only one out-variable written";
  run.handedOver = call.handedBack();
  if (run.handedOver) {
    EXPECT_EQ(run.result, SETPERM_FAILED) << label << ": a list handed back";
    EXPECT_GE(call.count, 1) << label << ": an empty list handed back";
    EXPECT_EQ(call.blocksAtReturn, call.count + 1L)
        << label << ": blocks allocated besides the array and its strings";
    run.handed = call.paths;
  } else {
    EXPECT_EQ(call.blocksAtReturn, 0) << label << ": blocks left allocated";
  }
  EXPECT_EQ(emulated::liveBlocks(), 0)
      << label << ": blocks left once the host released the list";
  EXPECT_EQ(handles, closesFailed) << label << ": handles left open";
  EXPECT_EQ(sids, static_cast<long>(freesFailed))
      << label << ": SIDs left allocated";

  std::set<size_t> written;
  for (const emulated::Write &write : emulated::writeLog()) {
    uint64_t id = emulated::fileId(write.target);
    auto at = tree.byId.find(id);
    if (tree.outside.count(id) != 0 || at == tree.byId.end()) {
      ADD_FAILURE() << label << ": wrote " << write.target
                    << ", outside the tree (as " << write.path << ")";
      continue;
    }
    if (!written.insert(at->second).second) {
      ADD_FAILURE() << label << ": wrote " << write.target << " twice";
      continue;
    }
    emulated::Security security;
    emulated::getSecurity(write.target, &security);
    EXPECT_TRUE(security.daclPresent && !security.daclNull)
        << label << ": " << write.target << " left without a DACL";
    run.writes.push_back({at->second, security.dacl});
  }
  for (size_t index = 0; index < scenario.entries.size(); index++) {
    const Entry &entry = scenario.entries[index];
    if (entry.kind != Entry::File && entry.kind != Entry::Directory) continue;
    auto at = tree.byId.find(emulated::fileId(entry.path));
    if (at != tree.byId.end() && written.count(at->second) != 0) continue;
    EXPECT_EQ(daclOf(entry.path), before[index])
        << label << ": " << entry.path << " changed without a write";
  }

  std::vector<long> handed;
  std::set<std::string> seen;
  for (const std::string &name : run.handed) {
    if (name.empty()) continue;  // checked by the rule that allows it
    long object = tree.find(name);
    if (object < 0) {
      ADD_FAILURE() << label << ": handed back \"" << name
                    << "\", no object of the tree";
      continue;
    }
    EXPECT_TRUE(seen.insert(name).second)
        << label << ": \"" << name << "\" handed back twice";
    if (!tree.isDirectory(object)) {
      EXPECT_EQ(written.count(object), 0u)
          << label << ": " << name << " handed back and written";
    }
    for (long earlier : handed)
      EXPECT_TRUE(earlier < object || tree.below(earlier, object))
          << label << ": \"" << name << "\" handed back after \""
          << tree.objects[earlier].name << "\", against the walk order";
    handed.push_back(object);
  }
  return run;
}

// True when runs a and b ended alike.
inline bool sameOutcome(const Outcome &a, const Outcome &b) {
  return a.result == b.result && a.handedOver == b.handedOver &&
         a.handed == b.handed && a.writes == b.writes;
}

inline bool contains(const Paths &paths, const std::string &path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// The check for a call that ran to its end: every object of the tree that
// was not written was handed back, or lies below a directory handed back. A
// file with several names in the tree is accounted for once, by any of them.
inline void expectEveryObjectAccounted(const Tree &tree, const Outcome &run,
                                       const std::string &label) {
  std::set<size_t> written;
  for (const Written &write : run.writes) written.insert(write.object);
  std::vector<size_t> handed;
  for (const std::string &name : run.handed)
    if (tree.find(name) >= 0) handed.push_back(tree.find(name));
  auto names = [&](size_t object) {
    std::vector<size_t> all;
    for (size_t each = 0; each < tree.objects.size(); each++)
      if (tree.fileOf(each) == tree.fileOf(object)) all.push_back(each);
    return all;
  };
  for (size_t object = 0; object < tree.objects.size(); object++) {
    if (written.count(tree.fileOf(object)) != 0) continue;
    bool accounted = false;
    for (size_t failed : handed)
      for (size_t name : names(object))
        accounted = accounted || failed == name ||
                    (tree.isDirectory(failed) && tree.below(name, failed));
    EXPECT_TRUE(accounted) << label << ": " << tree.objects[object].name
                           << " neither written nor handed back";
  }
}

// True when run is the outcome of a call whose names above the top could not
// be read in Wine's view: the directories are written as in the baseline,
// no file is, and every object not written is handed back or lies below a
// directory handed back.
inline bool filesUndecided(const Tree &tree, const Outcome &baseline,
                           const Outcome &run) {
  std::vector<Written> directories;
  for (const Written &write : baseline.writes)
    if (tree.isDirectory(write.object)) directories.push_back(write);
  if (!(run.writes == directories) || run.result != SETPERM_FAILED)
    return false;
  for (size_t object = 0; object < tree.objects.size(); object++) {
    if (tree.isDirectory(object)) continue;
    bool handed = false;
    for (const std::string &name : run.handed) {
      long failed = tree.find(name);
      handed = handed || failed == static_cast<long>(object) ||
               (failed >= 0 && tree.isDirectory(failed) &&
                tree.below(object, failed));
    }
    if (!handed) return false;
  }
  return true;
}

// The check for a call stopped for lack of memory: nothing handed back, and
// the objects written are the first ones the baseline writes, with the
// baseline's DACLs.
inline void expectStoppedEarly(const Outcome &baseline, const Outcome &run,
                               const std::string &label) {
  EXPECT_FALSE(run.handedOver) << label;
  bool prefix =
      run.writes.size() <= baseline.writes.size() &&
      std::equal(run.writes.begin(), run.writes.end(), baseline.writes.begin());
  EXPECT_TRUE(prefix) << label
                      << ": the writes are not the first ones of the baseline";
}

// When every DACL written is the baseline's for the same objects, in the
// same order, less the entries of some rule accounts (the same for every
// write), stores those accounts in *missing (in the baseline's order) and
// returns true.
inline bool grantsLeftOut(const Outcome &baseline, const Outcome &run,
                          std::vector<reference::Bytes> *missing) {
  missing->clear();
  if (run.writes.size() != baseline.writes.size()) return false;
  std::vector<std::vector<reference::Ace>> wanted(run.writes.size());
  for (size_t index = 0; index < run.writes.size(); index++) {
    std::vector<reference::Ace> got;
    if (baseline.writes[index].object != run.writes[index].object ||
        !reference::parseAcl(baseline.writes[index].acl, &wanted[index]) ||
        !reference::parseAcl(run.writes[index].acl, &got))
      return false;
    for (const reference::Ace &ace : wanted[index]) {
      bool kept = false;
      for (const reference::Ace &each : got) kept = kept || each.sid == ace.sid;
      if (!kept && std::find(missing->begin(), missing->end(), ace.sid) ==
                       missing->end())
        missing->push_back(ace.sid);
    }
  }
  for (size_t index = 0; index < run.writes.size(); index++) {
    std::vector<reference::Grant> kept;
    for (const reference::Ace &ace : wanted[index])
      if (std::find(missing->begin(), missing->end(), ace.sid) ==
          missing->end())
        kept.push_back({ace.sid, ace.mask});
    if (reference::grantAcl(kept) != run.writes[index].acl) return false;
  }
  return true;
}

// The rule accounts of a mode, in rule order.
inline std::vector<reference::Bytes> ruleAccounts(int mode) {
  std::vector<reference::Bytes> accounts;
  for (const reference::Grant &grant : reference::ruleGrants(mode))
    accounts.push_back(grant.sid);
  return accounts;
}

inline std::string accountsText(const std::vector<reference::Bytes> &sids) {
  std::string text;
  for (const reference::Bytes &sid : sids)
    text += (text.empty() ? "" : " ") + sddl::formatSid(sid);
  return text.empty() ? "none" : text;
}

// The check of a grant that could not be built: the call stops with
// SETPERM_NO_MEMORY before any object is written, and hands nothing back.
inline void expectGrantStoppedTheCall(const Outcome &run,
                                      const std::string &label) {
  EXPECT_EQ(run.result, SETPERM_NO_MEMORY) << label;
  EXPECT_FALSE(run.handedOver) << label;
  EXPECT_TRUE(run.writes.empty())
      << label << ": " << run.writes.size() << " objects written";
}

// The check of a fault that makes one object fail: the call goes on, and
// ends as the baseline did except that one object X is handed back as
// well; with X already failing in the baseline the outcome may be the
// baseline's own. With belowToo (X a directory that could not be entered
// or listed) the entries below X may be neither written nor handed back;
// otherwise everything else ends as in the baseline: a directory whose own
// DACL fails is still walked. Returns X's index, or -1 for no effect.
inline long expectOneObjectFailed(const Tree &tree, const Outcome &baseline,
                                  const Outcome &run, bool belowToo,
                                  const std::string &label) {
  if (sameOutcome(baseline, run)) return -1;
  EXPECT_EQ(run.result, SETPERM_FAILED) << label;
  EXPECT_TRUE(run.handedOver) << label;
  // The writes are the baseline's, some left out, in the same order.
  size_t at = 0;
  std::vector<size_t> notWritten;
  for (const Written &write : baseline.writes) {
    if (at < run.writes.size() && run.writes[at] == write) {
      at++;
    } else {
      notWritten.push_back(write.object);
    }
  }
  EXPECT_EQ(at, run.writes.size())
      << label << ": writes the baseline does not make";

  Paths added, dropped;
  for (const std::string &name : run.handed)
    if (!contains(baseline.handed, name)) added.push_back(name);
  for (const std::string &name : baseline.handed)
    if (!contains(run.handed, name)) dropped.push_back(name);
  EXPECT_LE(added.size(), 1u)
      << label << ": more than one object failed: " << listText(added);

  long failed = -1;
  if (!added.empty()) {
    failed = tree.find(added[0]);
  } else if (!notWritten.empty()) {
    // X is handed back in the baseline too: the object whose write is
    // missing, or the directory above everything missing.
    for (const std::string &name : run.handed) {
      long object = tree.find(name);
      if (object < 0) continue;
      bool covers = true;
      for (size_t missing : notWritten)
        covers = covers && (static_cast<long>(missing) == object ||
                            tree.below(missing, object));
      if (covers) {
        failed = object;
        break;
      }
    }
  }
  if (failed < 0) {
    ADD_FAILURE() << label << ": no one object explains the outcome";
    return -1;
  }
  const std::string &name = tree.objects[failed].name;
  for (size_t missing : notWritten)
    EXPECT_TRUE(static_cast<long>(missing) == failed ||
                (belowToo && tree.below(missing, failed)))
        << label << ": " << tree.objects[missing].name
        << " not written for the failure of " << name;
  for (const std::string &gone : dropped)
    EXPECT_TRUE(belowToo && tree.find(gone) >= 0 &&
                tree.below(tree.find(gone), failed))
        << label << ": " << gone << " no longer handed back for the failure of "
        << name;
  expectEveryObjectAccounted(tree, run, label);
  return failed;
}

// The check of a fault that may make any number of objects fail (a
// persistent one): the call goes on, hands back what failed, and writes
// what the baseline writes, some objects left out.
inline void expectObjectsFailed(const Tree &tree, const Outcome &baseline,
                                const Outcome &run, const std::string &label) {
  if (sameOutcome(baseline, run)) return;
  EXPECT_EQ(run.result, SETPERM_FAILED) << label;
  EXPECT_TRUE(run.handedOver) << label;
  size_t at = 0;
  for (const Written &write : baseline.writes)
    if (at < run.writes.size() && run.writes[at] == write) at++;
  EXPECT_EQ(at, run.writes.size())
      << label << ": writes the baseline does not make";
  expectEveryObjectAccounted(tree, run, label);
}

// Failed checks of the running test so far.
inline int failedChecks() {
  const ::testing::TestResult *result =
      ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int index = 0; index < result->total_part_count(); index++)
    if (result->GetTestPartResult(index).failed()) failed++;
  return failed;
}

// The countdown loop: fault.nth = 1, 2, ... until a trial injects no
// fault, once with a transient fault and once with a persistent one.
// run(fault, label) makes one trial and returns its outcome, which has a
// field injected; unfaulted(run, label) checks a trial that injected
// nothing against the baseline; check(run, persistent, label) judges each
// faulted run. Returns the number of fault points (of the transient pass),
// or 0 after the sweep stopped on failed checks.
template <typename Run, typename Unfaulted, typename Check>
unsigned long countFaultPoints(const std::string &scenario, Fault fault,
                               const std::string &point, const Run &run,
                               const Unfaulted &unfaulted, const Check &check) {
  unsigned long points = 0;
  for (bool persistent : {false, true}) {
    for (unsigned long nth = 1;; nth++) {
      fault.nth = nth;
      fault.persistent = persistent;
      std::string label = scenario + ", " + point + " " + std::to_string(nth) +
                          ", " + (persistent ? "persistent" : "transient");
      auto outcome = run(fault, label);
      if (outcome.injected == 0) {
        unfaulted(outcome, label);
        if (!persistent) points = nth - 1;
        break;
      }
      check(outcome, persistent, label);
      if (failedChecks() >= 10) {
        ADD_FAILURE() << label << ": the sweep stops here";
        return 0;
      }
      if (nth > 100000) {
        ADD_FAILURE() << label << ": the countdown never ends";
        return 0;
      }
    }
  }
  return points;
}

// ------------------------------------------------- the custom action

// One representative run of the installer's custom action: its data over a
// volume built as a call's scenario builds it, the clock moving 250 ms per
// reading so that every object is shown in the progress dialog.
struct ActionScenario {
  const char *name;
  std::string data;            // CustomActionData
  std::vector<Entry> entries;  // the volume
  std::string file;            // the file the second request names
  UINT status;                 // what the run without a fault returns
};

inline void PrintTo(const ActionScenario &scenario, std::ostream *out) {
  *out << scenario.name;
}

inline std::string actionScenarioName(
    const ::testing::TestParamInfo<ActionScenario> &info) {
  return info.param.name;
}

inline std::vector<ActionScenario> actionScenarios() {
  return {
      {"TwoRequests",
       "standard=C:\\t\\|admins-only=C:\\f.txt",
       {directory("C:\\t", "D:(A;;FA;;;WD)"), file("C:\\t\\a.txt"),
        directory("C:\\t\\d"), file("C:\\t\\d\\b.txt"), singleFile()},
       "C:\\f.txt",
       ERROR_SUCCESS},
      {"NestedTreeAndAFile",
       "standard=C:\\t|admins-only=C:\\outside\\shared.txt", nestedTree(),
       "C:\\outside\\shared.txt", ERROR_INSTALL_FAILURE},
  };
}

// What one run of the action left.
struct ActionOutcome {
  UINT status = 0;
  Paths log;                   // the lines logged, times left out
  Paths written;               // the objects written, in order
  unsigned long injected = 0;  // faults of the armed kind injected
};

// A logged line without the time at its end, which varies with the
// readings of the clock.
inline std::string withoutTime(const std::string &line) {
  size_t ms = line.rfind(" ms");
  size_t comma = line.rfind(", ");
  return ms == line.size() - 3 && comma != std::string::npos
             ? line.substr(0, comma)
             : line;
}

// The line names a request that did not give SETPERM_OK, a path not
// changed, or data that could not be read: something that fails the action.
inline bool failureLine(const std::string &line) {
  return line.find("SETPERM_OK") == std::string::npos;
}

// Builds the volume, arms fault, runs the action and checks what holds
// after every run whatever failed: the action returns success or failure
// (nothing cancels it); no heap block, SID, handle or record is left but
// where its release was made to fail; it writes only objects that the run
// without a fault writes; every line it logs is one of its own; and it
// returns success only when no line it logged shows a failure.
inline ActionOutcome runAction(const ActionScenario &scenario,
                               const Fault &fault, const std::string &label) {
  ActionOutcome run;
  Tree tree;
  Scenario call(scenario.name);
  call.on("C:\\t").over(scenario.entries);
  if (!build(call, &tree)) {
    ADD_FAILURE() << label << ": the volume refused the scenario";
    return run;
  }
  emulated::setTickCount(0, 250);
  emulated::setProperty("CustomActionData", scenario.data);
  if (fault.kind == Fault::Allocation)
    emulated::failAllocation(fault.nth, fault.persistent);
  if (fault.kind == Fault::Call)
    emulated::failCall(fault.op, fault.nth, ERROR_ACCESS_DENIED,
                       fault.persistent);
  action::Run result = action::runAsIs();
  if (fault.kind == Fault::Allocation)
    run.injected = emulated::allocationFailuresInjected();
  if (fault.kind == Fault::Call)
    run.injected = emulated::failuresInjected(fault.op);
  emulated::failAllocation(0);
  if (fault.kind == Fault::Call) emulated::failCall(fault.op, 0);

  run.status = result.status;
  for (const std::string &line : result.log)
    run.log.push_back(withoutTime(line));
  run.written = writtenTargets();

  EXPECT_TRUE(run.status == ERROR_SUCCESS ||
              run.status == ERROR_INSTALL_FAILURE)
      << label << ": status " << run.status;
  EXPECT_EQ(emulated::liveBlocks(), 0) << label << ": blocks left allocated";
  EXPECT_EQ(emulated::openHandles(),
            emulated::failuresInjected(Op::CloseHandle))
      << label << ": handles left open";
  EXPECT_EQ(emulated::liveSids(),
            static_cast<long>(emulated::failuresInjected(Op::FreeSid)))
      << label << ": SIDs left allocated";
  EXPECT_EQ(emulated::openRecords(),
            emulated::failuresInjected(Op::MsiCloseHandle))
      << label << ": records left open";
  for (const std::string &target : run.written) {
    long object = tree.find(target);
    EXPECT_TRUE(object >= 0 || target == scenario.file)
        << label << ": wrote " << target << ", outside the requests";
  }
  bool failed = false;
  for (const std::string &line : run.log) {
    bool own = startsWith(line, "setperm: not changed (") ||
               startsWith(line, "setperm: contents not changed (") ||
               line.find(" left alone") != std::string::npos ||
               line == "setperm: CustomActionData cannot be read" ||
               line == "setperm: out of memory for a line of the log" ||
               line == "setperm: out of memory reading CustomActionData";
    EXPECT_TRUE(own) << label << ": logged \"" << line << "\"";
    failed = failed || failureLine(line);
  }
  if (run.status == ERROR_SUCCESS) {
    EXPECT_FALSE(failed) << label << ": success after a failure was logged";
  }
  return run;
}

inline std::string actionText(const ActionOutcome &run) {
  return "status " + std::to_string(run.status) + ", log " + listText(run.log) +
         ", written " + listText(run.written);
}

// A run that fails where the baseline succeeds says why in its log, in a
// line the baseline does not log.
inline void expectFailureExplained(const ActionOutcome &baseline,
                                   const ActionOutcome &run,
                                   const std::string &label) {
  if (run.status != ERROR_INSTALL_FAILURE) return;
  bool explained = false;
  for (const std::string &line : run.log)
    explained =
        explained || (failureLine(line) && !contains(baseline.log, line));
  EXPECT_TRUE(explained || baseline.status == ERROR_INSTALL_FAILURE)
      << label << ": failed without a line that says why: " << actionText(run);
}

// ------------------------------------------------- the fixture

// What a sweep runs: the call (CallSweep) or the custom action
// (ActionSweep). Each gives its scenario and outcome, one run with a fault
// armed, the checks of the run without a fault, the check of a trial that
// injected nothing, and a description of an outcome for failures.
struct CallSweep {
  using Scenario = sweep::Scenario;
  using Outcome = sweep::Outcome;

  Tree tree;  // the scenario's objects, in walk order

  bool prepare(const Scenario &scenario) { return build(scenario, &tree); }
  Outcome run(const Scenario &scenario, const Fault &fault,
              const std::string &label) {
    return runCall(scenario, fault, label);
  }
  // It hands back the scenario's failures and accounts for every object.
  void expectSoundBaseline(const Scenario &scenario, const Outcome &baseline,
                           const std::string &label) {
    ASSERT_EQ(baseline.result,
              scenario.failedWithoutFault.empty() ? SETPERM_OK : SETPERM_FAILED)
        << label << ": " << describe(baseline);
    ASSERT_EQ(baseline.handed, scenario.failedWithoutFault) << label;
    std::set<size_t> written;
    for (const Written &write : baseline.writes) written.insert(write.object);
    Paths unwritten;
    for (size_t object = 0; object < tree.objects.size(); object++)
      if (written.count(tree.fileOf(object)) == 0)
        unwritten.push_back(tree.objects[object].name);
    ASSERT_EQ(unwritten, scenario.unwrittenWithoutFault) << label;
    expectEveryObjectAccounted(tree, baseline, label);
  }
  void expectAsBaseline(const Outcome &run, const Outcome &baseline,
                        const std::string &label) {
    EXPECT_TRUE(sameOutcome(run, baseline))
        << label << ": nothing injected, yet " << describe(run);
  }
  std::string describe(const Outcome &run) const {
    return sweep::describe(tree, run);
  }
};

struct ActionSweep {
  using Scenario = ActionScenario;
  using Outcome = ActionOutcome;

  bool prepare(const Scenario &) { return true; }  // each run builds its own
  Outcome run(const Scenario &scenario, const Fault &fault,
              const std::string &label) {
    return runAction(scenario, fault, label);
  }
  void expectSoundBaseline(const Scenario &scenario, const Outcome &baseline,
                           const std::string &label) {
    ASSERT_EQ(baseline.status, scenario.status)
        << label << ": " << describe(baseline);
    ASSERT_FALSE(baseline.written.empty()) << label;
  }
  void expectAsBaseline(const Outcome &run, const Outcome &baseline,
                        const std::string &label) {
    EXPECT_EQ(run.status, baseline.status) << label;
    EXPECT_EQ(run.log, baseline.log) << label;
    EXPECT_EQ(run.written, baseline.written) << label;
  }
  std::string describe(const Outcome &run) const { return actionText(run); }
};

// The fixture of a sweep over one scenario of a subject. The NT 4 flag
// outlives a request, so another test of the process could have set it;
// the sweeps run on NT 10 throughout.
template <typename Subject>
class Sweep : public EmulatedTestWithParam<typename Subject::Scenario> {
 protected:
  using Scenario = typename Subject::Scenario;
  using Outcome = typename Subject::Outcome;

  // The run without a fault, which the faulted runs are judged against.
  void runBaseline() {
    const Scenario &scenario = this->GetParam();
    std::string label = std::string(scenario.name) + ", no fault";
    ASSERT_TRUE(subject_.prepare(scenario))
        << label << ": the volume refused the scenario";
    baseline_ = subject_.run(scenario, Fault(), label);
    subject_.expectSoundBaseline(scenario, baseline_, label);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_EQ(failedChecks(), 0)
        << label << ": the sweep needs a sound baseline";
  }

  // The countdown loop of countFaultPoints over the scenario.
  // check(run, persistent, label) judges each faulted run; a trial that
  // injects nothing must end as the baseline, and a transient fault is
  // injected once. The first failed checks of a run print its outcome.
  unsigned long countdown(
      Fault fault, const std::string &point,
      const std::function<void(const Outcome &, bool, const std::string &)>
          &check) {
    const Scenario &scenario = this->GetParam();
    return countFaultPoints(
        scenario.name, fault, point,
        [&](const Fault &armed, const std::string &label) {
          return subject_.run(scenario, armed, label);
        },
        [&](const Outcome &run, const std::string &label) {
          subject_.expectAsBaseline(run, baseline_, label);
        },
        [&](const Outcome &run, bool persistent, const std::string &label) {
          if (!persistent) {
            EXPECT_EQ(run.injected, 1u) << label << ": a transient fault";
          }
          check(run, persistent, label);
          if (failedChecks() > 0 && last_ != failedChecks()) {
            if (last_ == 0)
              std::cout << "  " << scenario.name
                        << ", the baseline: " << subject_.describe(baseline_)
                        << "\n";
            last_ = failedChecks();
            std::cout << "  " << label << ": " << subject_.describe(run)
                      << "\n";
          }
        });
  }

  Subject subject_;
  Outcome baseline_;
  int last_ = 0;
};

using SweepTest = Sweep<CallSweep>;
using ActionSweepTest = Sweep<ActionSweep>;

}  // namespace sweep
