// The in-memory volume "C:\": its objects (directories, files and links),
// the entries that name them, how a parsed path leads through entries and
// links to an object, the DOS devices that stand outside the volume, and
// the control functions that build and change the tree. GetFileAttributesW,
// the one query by path the library makes, reads an object's attributes.

#include <algorithm>
#include <map>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// Link hops allowed while one path is resolved; more count as a cycle.
const int kMaxLinkHops = 32;
// The root of a drive is a hidden system directory.
const DWORD kRootAttributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | 0x4 /* system */;

struct VolumeState {
  std::shared_ptr<Node> root;                  // "C:\"
  std::unordered_map<uint64_t, Node *> nodes;  // every live node by id
  uint64_t nextId = 1;                         // id of the next node
  uint64_t nextSerial = 1;                     // serial of the next entry
  std::map<std::u16string, std::shared_ptr<Node>> devices;  // by folded name
  bool wineLinkView = false;  // links seen as under Wine
  DWORD serial = 0x5E7DE0A1;  // the volume's serial number

  VolumeState() { clear(); }
  void clear();
};

VolumeState &volume() {
  // Never destroyed, so that no operation outlives its state at exit.
  static VolumeState *state = new VolumeState();
  return *state;
}

// The names that lead from the root to node, each object's first name.
std::vector<std::u16string> componentsOf(const Node *node) {
  std::vector<std::u16string> components;
  for (; node != nullptr && !node->names.empty(); node = parentOf(node)) {
    components.push_back(node->names.front()->name);
  }
  std::reverse(components.begin(), components.end());
  return components;
}

Node *walk(const std::vector<std::u16string> &components, bool followLast,
           int *hops, DWORD *error);

// What a link in directory names, links in its target followed.
Node *follow(const Node *link, const Node *directory, int *hops, DWORD *error) {
  if (++*hops > kMaxLinkHops) {
    *error = ERROR_CANT_RESOLVE_FILENAME;
    return nullptr;
  }
  ParsedPath target;
  if (!parsePath(link->linkTarget, componentsOf(directory), &target, error)) {
    return nullptr;
  }
  return walk(target.components, true, hops, error);
}

// The directory that components[0..count) names, links followed.
Node *walkTo(const std::vector<std::u16string> &components, size_t count,
             int *hops, DWORD *error) {
  Node *current = volume().root.get();
  for (size_t i = 0; i < count; i++) {
    if (!current->directory) {
      *error = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    Entry *entry = childEntry(current, components[i]);
    if (entry == nullptr) {
      *error = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    Node *next = entry->object.get();
    if (next->link) {
      next = follow(next, current, hops, error);
      if (next == nullptr) {
        if (*error == ERROR_FILE_NOT_FOUND) *error = ERROR_PATH_NOT_FOUND;
        return nullptr;
      }
    }
    current = next;
  }
  return current;
}

Node *walk(const std::vector<std::u16string> &components, bool followLast,
           int *hops, DWORD *error) {
  if (components.empty()) return volume().root.get();
  Node *directory = walkTo(components, components.size() - 1, hops, error);
  if (directory == nullptr) return nullptr;
  if (!directory->directory) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  Entry *entry = childEntry(directory, components.back());
  if (entry == nullptr) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  Node *node = entry->object.get();
  if (node->link && followLast) return follow(node, directory, hops, error);
  return node;
}

Security defaultSecurity() {
  Security security;
  // S-1-5-32-544 and S-1-5-18.
  security.owner = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  security.group = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  security.daclPresent = true;
  // One entry: LocalSystem allowed 0x001F01FF. Rows: the ACL header, the
  // entry's header, its mask, the SID.
  // clang-format off
  security.dacl = {ACL_REVISION, 0, 28, 0, 1, 0, 0, 0,
                   ACCESS_ALLOWED_ACE_TYPE, 0, 20, 0,
                   0xFF, 0x01, 0x1F, 0x00,
                   1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // clang-format on
  return security;
}

void VolumeState::clear() {
  root = std::make_shared<Node>();
  nodes.clear();
  devices.clear();
  wineLinkView = false;
  serial = 0x5E7DE0A1;
  root->id = nextId++;
  root->directory = true;
  root->attributes = kRootAttributes;
  root->security = defaultSecurity();
  nodes[root->id] = root.get();
}

// The object lost its last name: it leaves the volume, and so does
// everything below it. Handles may still hold it.
void markRemoved(Node *node) {
  node->removed = true;
  volume().nodes.erase(node->id);
  while (!node->children.empty()) unlinkEntry(node->children.back().get());
}

// Takes the entry out of its directory; its object goes with its last name.
std::unique_ptr<Entry> detach(Entry *entry) {
  Node *parent = entry->parent;
  std::unique_ptr<Entry> owned;
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (it->get() == entry) {
      owned = std::move(*it);
      parent->children.erase(it);
      break;
    }
  }
  parent->byKey.erase(foldName(entry->name));
  return owned;
}

void attach(std::unique_ptr<Entry> entry, Node *directory) {
  entry->parent = directory;
  directory->byKey[foldName(entry->name)] = entry.get();
  directory->children.push_back(std::move(entry));
}

// The directory that will hold a new name at path, and the name.
Node *newNameAt(const std::string &path, std::u16string *name) {
  std::u16string parentPath;
  if (!splitLast(widen(path), &parentPath, name)) return nullptr;
  DWORD error = 0;
  Node *parent = resolve(parentPath, true, &error);
  if (parent == nullptr || !parent->directory || parent->link) return nullptr;
  if (parent->byKey.count(foldName(*name)) != 0) return nullptr;
  return parent;
}

Entry *addEntry(Node *parent, const std::u16string &name,
                const std::shared_ptr<Node> &object) {
  std::unique_ptr<Entry> entry(new Entry());
  entry->serial = volume().nextSerial++;
  entry->name = name;
  entry->object = object;
  Entry *added = entry.get();
  object->names.push_back(added);
  attach(std::move(entry), parent);
  return added;
}

Node *addNode(const std::string &path, bool directory, DWORD attributes) {
  std::u16string name;
  Node *parent = newNameAt(path, &name);
  if (parent == nullptr) return nullptr;
  VolumeState &state = volume();
  std::shared_ptr<Node> node = std::make_shared<Node>();
  node->id = state.nextId++;
  node->directory = directory;
  node->attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  node->security = defaultSecurity();
  addEntry(parent, name, node);
  state.nodes[node->id] = node.get();
  return node.get();
}

// True when node is ancestor or lies below it.
bool within(const Node *node, const Node *ancestor) {
  for (; node != nullptr; node = parentOf(node)) {
    if (node == ancestor) return true;
  }
  return false;
}

// True when another program may delete the object and, for a directory,
// everything below it, as a removal does one object after another: no
// handle open on any of them keeps others from deleting it.
bool removable(const Node *node) {
  if (!deleteShared(node)) return false;
  for (const std::unique_ptr<Entry> &child : node->children) {
    if (!removable(child->object.get())) return false;
  }
  return true;
}

}  // namespace

void unlinkEntry(Entry *entry) {
  std::unique_ptr<Entry> owned = detach(entry);
  Node *object = entry->object.get();
  for (auto it = object->names.begin(); it != object->names.end(); ++it) {
    if (*it == entry) {
      object->names.erase(it);
      break;
    }
  }
  if (object->names.empty()) markRemoved(object);
}  // owned goes here, and with it the entry's share of the object

Entry *childEntry(const Node *directory, const std::u16string &name) {
  auto it = directory->byKey.find(foldName(name));
  return it == directory->byKey.end() ? nullptr : it->second;
}

Node *followLink(const Node *link, const Node *directory, DWORD *error) {
  int hops = 0;
  return follow(link, directory, &hops, error);
}

Node *parentOf(const Node *node) {
  return node->names.empty() ? nullptr : node->names.front()->parent;
}

Node *liveNode(uint64_t id) {
  auto it = volume().nodes.find(id);
  return it == volume().nodes.end() ? nullptr : it->second;
}

std::shared_ptr<Node> sharedNode(Node *node) {
  if (node == volume().root.get()) return volume().root;
  for (auto &device : volume().devices) {
    if (device.second.get() == node) return device.second;
  }
  return node->names.empty() ? nullptr : node->names.front()->object;
}

Node *resolve(const std::u16string &path, bool followLast, DWORD *error) {
  ParsedPath parsed;
  if (!parsePath(path, &parsed, error)) return nullptr;
  int hops = 0;
  Node *node = walk(parsed.components, followLast, &hops, error);
  if (node != nullptr && parsed.trailingSeparator && !node->directory) {
    *error = ERROR_INVALID_NAME;  // "file\" names no directory
    return nullptr;
  }
  return node;
}

Entry *resolveEntry(const std::u16string &path, DWORD *error) {
  ParsedPath parsed;
  if (!parsePath(path, &parsed, error)) return nullptr;
  if (parsed.components.empty()) return nullptr;
  int hops = 0;
  Node *directory =
      walkTo(parsed.components, parsed.components.size() - 1, &hops, error);
  if (directory == nullptr || !directory->directory) return nullptr;
  return childEntry(directory, parsed.components.back());
}

bool realPath(const std::u16string &path, std::u16string *real) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!parsePath(path, &parsed, &error)) return false;
  std::vector<std::u16string> components = parsed.components;
  int hops = 0;
  for (;;) {
    if (components.empty()) {
      *real = u"C:\\";
      return true;
    }
    Node *directory = walkTo(components, components.size() - 1, &hops, &error);
    if (directory == nullptr || !directory->directory) return false;
    const Entry *entry = childEntry(directory, components.back());
    if (entry == nullptr) return false;
    if (!entry->object->link) {
      std::u16string parent = absoluteWidePath(directory);
      *real = parent.back() == u'\\' ? parent + entry->name
                                     : parent + u'\\' + entry->name;
      return true;
    }
    if (++hops > kMaxLinkHops) return false;
    ParsedPath target;
    if (!parsePath(entry->object->linkTarget, componentsOf(directory), &target,
                   &error))
      return false;
    components = target.components;
  }
}

std::u16string absoluteWidePath(const Node *node) {
  if (!node->device.empty()) return u"\\\\.\\" + node->device;
  // Measured first, then filled from its end: one allocation at any depth
  // (a walk asks for the path of every object it opens).
  size_t length = 2;  // "C:", then a separator before each name
  for (const Node *n = node; n != nullptr && !n->names.empty();
       n = parentOf(n)) {
    length += 1 + n->names.front()->name.size();
  }
  if (length == 2) return u"C:\\";
  std::u16string path(length, u'\\');
  path[0] = u'C';
  path[1] = u':';
  size_t end = length;
  for (const Node *n = node; n != nullptr && !n->names.empty();
       n = parentOf(n)) {
    const std::u16string &name = n->names.front()->name;
    end -= name.size();
    path.replace(end, name.size(), name);
    end--;  // the separator before the name
  }
  return path;
}

std::string absolutePath(const Node *node) {
  return narrow(absoluteWidePath(node));
}

Node *deviceNode(const std::u16string &device) {
  VolumeState &state = volume();
  std::u16string key = foldName(device);
  std::shared_ptr<Node> &node = state.devices[key];
  if (!node) {
    node = std::make_shared<Node>();
    node->id = state.nextId++;
    node->attributes = FILE_ATTRIBUTE_ARCHIVE;
    node->device = key;
    node->security = defaultSecurity();
  }
  return node.get();
}

bool wineLinkView() { return volume().wineLinkView; }

DWORD volumeSerial() { return volume().serial; }

Node *createFileNode(const std::u16string &path, DWORD *error) {
  std::u16string parentPath;
  std::u16string name;
  if (!splitLast(path, &parentPath, &name)) {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  Node *parent = resolve(parentPath, true, error);
  if (parent == nullptr || !parent->directory || parent->link) {
    *error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  if (parent->byKey.count(foldName(name)) != 0) {
    *error = ERROR_FILE_EXISTS;
    return nullptr;
  }
  VolumeState &state = volume();
  std::shared_ptr<Node> node = std::make_shared<Node>();
  node->id = state.nextId++;
  node->attributes = FILE_ATTRIBUTE_ARCHIVE;
  node->security = defaultSecurity();
  addEntry(parent, name, node);
  state.nodes[node->id] = node.get();
  return node.get();
}

void resetVolume() { volume().clear(); }

}  // namespace detail

using detail::Entry;
using detail::Guard;
using detail::Node;
using detail::processLock;

bool addDirectory(const std::string &path, DWORD extraAttributes) {
  Guard guard(processLock());
  return detail::addNode(path, true,
                         FILE_ATTRIBUTE_DIRECTORY | extraAttributes) != nullptr;
}

bool addFile(const std::string &path, DWORD extraAttributes) {
  Guard guard(processLock());
  return detail::addNode(path, false,
                         FILE_ATTRIBUTE_ARCHIVE | extraAttributes) != nullptr;
}

bool addLink(const std::string &path, const std::string &target,
             bool directory) {
  Guard guard(processLock());
  std::u16string wideTarget = widen(target);
  if (wideTarget.empty()) return false;
  DWORD attributes =
      FILE_ATTRIBUTE_REPARSE_POINT |
      (directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE);
  Node *node = detail::addNode(path, directory, attributes);
  if (node == nullptr) return false;
  node->link = true;
  node->linkTarget = wideTarget;
  return true;
}

bool addHardLink(const std::string &path, const std::string &existingFile) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(existingFile), false, &error);
  if (node == nullptr || node->directory || node->names.empty()) return false;
  std::u16string name;
  Node *parent = detail::newNameAt(path, &name);
  if (parent == nullptr) return false;
  detail::addEntry(parent, name, detail::sharedNode(node));
  return true;
}

bool renameEntry(const std::string &from, const std::string &to) {
  Guard guard(processLock());
  DWORD error = 0;
  Entry *entry = detail::resolveEntry(widen(from), &error);
  std::u16string name;
  Node *parent = detail::newNameAt(to, &name);
  if (entry == nullptr || parent == nullptr ||
      detail::within(parent, entry->object.get()) ||
      !detail::deleteShared(entry->object.get())) {
    return false;  // missing, taken, moved below itself, or held
  }
  std::unique_ptr<Entry> owned = detail::detach(entry);
  owned->name = name;
  detail::attach(std::move(owned), parent);
  return true;
}

bool exchangeEntries(const std::string &first, const std::string &second) {
  Guard guard(processLock());
  DWORD error = 0;
  Entry *one = detail::resolveEntry(widen(first), &error);
  Entry *two = detail::resolveEntry(widen(second), &error);
  if (one == nullptr || two == nullptr || one == two ||
      detail::within(two->parent, one->object.get()) ||
      detail::within(one->parent, two->object.get()) ||
      !detail::deleteShared(one->object.get()) ||
      !detail::deleteShared(two->object.get())) {
    return false;
  }
  if (one->object == two->object) return true;  // two names of one file
  std::swap(one->object, two->object);
  for (Entry *&name : one->object->names) {
    if (name == two) name = one;
  }
  for (Entry *&name : two->object->names) {
    if (name == one) name = two;
  }
  return true;
}

bool removeEntry(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  Entry *entry = detail::resolveEntry(widen(path), &error);
  if (entry == nullptr || !detail::removable(entry->object.get())) {
    return false;
  }
  detail::unlinkEntry(entry);
  return true;
}

bool setAttributes(const std::string &path, DWORD attributes) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(path), false, &error);
  if (node == nullptr) return false;
  node->attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return true;
}

bool exists(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  return detail::resolve(widen(path), false, &error) != nullptr;
}

uint64_t fileId(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(path), true, &error);
  return node == nullptr ? 0 : node->id;
}

void setWineLinkView(bool on) {
  Guard guard(processLock());
  detail::volume().wineLinkView = on;
}

void setVolumeSerial(DWORD serial) {
  Guard guard(processLock());
  detail::volume().serial = serial;
}

}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

DWORD GetFileAttributesW(LPCWSTR fileName) {
  Guard guard(processLock());
  auto fail = [](DWORD error) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  };
  DWORD error = 0;
  if (callFails(Op::GetFileAttributesW, &error)) return fail(error);
  if (fileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::u16string path(fileName);
  if (pathFails(Op::GetFileAttributesW, path, &error)) return fail(error);
  std::u16string device;
  if (deviceName(path, &device)) return deviceNode(device)->attributes;
  runBeforeOpen(path);
  Node *node = resolve(path, false, &error);
  if (node == nullptr) return fail(error);
  return node->attributes;
}

BOOL DeleteFileW(LPCWSTR fileName) {
  Guard guard(processLock());
  auto fail = [](DWORD error) {
    SetLastError(error);
    return FALSE;
  };
  DWORD error = 0;
  if (callFails(Op::DeleteFileW, &error)) return fail(error);
  if (fileName == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::u16string path(fileName);
  if (pathFails(Op::DeleteFileW, path, &error)) return fail(error);
  Entry *entry = resolveEntry(path, &error);
  if (entry == nullptr) return fail(error != 0 ? error : ERROR_FILE_NOT_FOUND);
  if (entry->object->attributes & FILE_ATTRIBUTE_DIRECTORY)
    return fail(ERROR_ACCESS_DENIED);
  if (!deleteShared(entry->object.get())) return fail(ERROR_SHARING_VIOLATION);
  unlinkEntry(entry);
  return TRUE;
}

bool platformHidesFileLinks(void) {
  Guard guard(processLock());
  return wineLinkView();
}
