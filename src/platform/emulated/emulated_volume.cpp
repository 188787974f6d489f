// The in-memory volume "C:\": its directories, files and links, the way
// paths reach them, directory enumeration, and the version query.

#include <cstring>
#include <map>
#include <unordered_set>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// Link hops allowed while one path is resolved; more count as a cycle.
const int kMaxLinkHops = 32;
// Longest name of one entry, in UTF-16 units.
const size_t kMaxNameLength = 255;
// The root of a drive is a hidden system directory.
const DWORD kRootAttributes =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | 0x4 /* system */;

// One entry as an enumeration lists it, copied when the enumeration opens.
struct Listed {
  std::u16string name;  // stored case
  DWORD attributes;     // at the time of the listing's start
  uint64_t id;          // the node, or 0 for "." and ".."
};

// One open FindFirstFileW handle.
struct Enumeration {
  std::vector<Listed> entries;  // ".", ".." and the entries, in order
  size_t next = 0;              // index of the next entry to hand out
  std::u16string directory;     // the directory path, for failOnPath
  bool failArmed = false;       // fail with ERROR_ACCESS_DENIED ...
  unsigned failAfter = 0;       // ... once this many entries were listed
};

struct VolumeState {
  std::unique_ptr<Node> root;                  // "C:\"
  std::unordered_map<uint64_t, Node *> nodes;  // every live node by id
  uint64_t nextId = 1;                         // id of the next node
  std::vector<std::u16string> current;         // current directory, from root
  std::map<uintptr_t, Enumeration> enumerations;  // open handles
  uintptr_t nextHandle = 0x1000;                  // value of the next handle
  DWORD platformId = VER_PLATFORM_WIN32_NT;       // reported by GetVersionExW
  DWORD majorVersion = 10;                        // reported by GetVersionExW
  bool versionFails = false;                      // GetVersionExW fails

  VolumeState() { clear(); }
  void clear();
};

VolumeState &volume() {
  static VolumeState *state = new VolumeState();
  return *state;
}

bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Upper case as the volume compares names: ASCII, Latin-1, Latin
// Extended-A, basic Greek and Cyrillic.
char16_t fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return c - 0x20;
  if (c < 0x80) return c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) ||
      (c >= 0x14A && c <= 0x177)) {
    return c & ~1;  // pairs of capital (even) and small (odd)
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1) ? c : c - 1;  // pairs of capital (odd) and small (even)
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::u16string foldName(const std::u16string &name) {
  std::u16string key(name);
  for (char16_t &c : key) c = fold(c);
  return key;
}

bool validNameCharacter(char16_t c) {
  return c >= 0x20 &&
         std::u16string(u"<>:\"|?*").find(c) == std::u16string::npos;
}

// A name that the platform lets a program create.
bool creatableName(const std::u16string &name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name == u"." || name == u"..") return false;
  if (name.back() == u'.' || name.back() == u' ') return false;
  for (char16_t c : name) {
    if (!validNameCharacter(c) || isSeparator(c)) return false;
  }
  return true;
}

// A path as components from the root, after "." and ".." are applied and
// doubled separators dropped, as the platform normalizes it.
struct ParsedPath {
  std::vector<std::u16string> components;  // from the root, stored case
  bool trailingSeparator = false;          // the text ended in a separator
};

// Parses path; a relative path is taken against base.
bool parsePath(const std::u16string &path,
               const std::vector<std::u16string> &base, ParsedPath *out,
               DWORD *error) {
  size_t i = 0;
  size_t length = path.size();
  if (length >= 4 && path.compare(0, 4, u"\\\\?\\") == 0) i = 4;
  std::vector<std::u16string> components;
  if (length - i >= 2 && path[i + 1] == u':') {
    if (fold(path[i]) != u'C') {
      *error = ERROR_PATH_NOT_FOUND;  // no such drive
      return false;
    }
    i += 2;
    if (i >= length || !isSeparator(path[i])) components = base;
  } else if (i < length && isSeparator(path[i])) {
    if (i + 1 < length && isSeparator(path[i + 1])) {
      *error = ERROR_PATH_NOT_FOUND;  // a network share
      return false;
    }
  } else if (i == 0) {
    if (length == 0) {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    components = base;
  } else {
    *error = ERROR_INVALID_NAME;  // "\\?\" without a drive
    return false;
  }
  out->trailingSeparator = length > i && isSeparator(path[length - 1]);
  while (i < length) {
    while (i < length && isSeparator(path[i])) i++;
    size_t end = i;
    while (end < length && !isSeparator(path[end])) end++;
    std::u16string name = path.substr(i, end - i);
    i = end;
    if (name.empty() || name == u".") continue;
    if (name == u"..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    // The platform drops trailing dots and spaces of a name.
    while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) {
      name.pop_back();
    }
    if (name.empty()) continue;
    if (name.size() > kMaxNameLength) {
      *error = ERROR_INVALID_NAME;
      return false;
    }
    for (char16_t c : name) {
      if (!validNameCharacter(c)) {
        *error = ERROR_INVALID_NAME;
        return false;
      }
    }
    components.push_back(name);
  }
  out->components = components;
  return true;
}

std::vector<std::u16string> componentsOf(const Node *node) {
  std::vector<std::u16string> components;
  for (; node != nullptr && node->parent != nullptr; node = node->parent) {
    components.insert(components.begin(), node->name);
  }
  return components;
}

Node *child(const Node *directory, const std::u16string &name) {
  auto it = directory->byKey.find(foldName(name));
  return it == directory->byKey.end() ? nullptr : it->second;
}

Node *walk(const std::vector<std::u16string> &components, bool followLast,
           int *hops, DWORD *error);

// What a link names, links in its target followed.
Node *follow(const Node *link, int *hops, DWORD *error) {
  if (++*hops > kMaxLinkHops) {
    *error = ERROR_CANT_RESOLVE_FILENAME;
    return nullptr;
  }
  ParsedPath target;
  if (!parsePath(link->linkTarget, componentsOf(link->parent), &target,
                 error)) {
    return nullptr;
  }
  return walk(target.components, true, hops, error);
}

Node *walk(const std::vector<std::u16string> &components, bool followLast,
           int *hops, DWORD *error) {
  Node *current = volume().root.get();
  for (size_t i = 0; i < components.size(); i++) {
    bool last = i + 1 == components.size();
    if (!current->directory) {
      *error = ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    Node *next = child(current, components[i]);
    if (next == nullptr) {
      *error = last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
      return nullptr;
    }
    if (next->link && (!last || followLast)) {
      next = follow(next, hops, error);
      if (next == nullptr) {
        if (!last && *error == ERROR_FILE_NOT_FOUND) {
          *error = ERROR_PATH_NOT_FOUND;
        }
        return nullptr;
      }
    }
    current = next;
  }
  return current;
}

Security defaultSecurity() {
  Security security;
  // S-1-5-32-544 and S-1-5-18.
  security.owner = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  security.group = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  security.daclPresent = true;
  // One entry: LocalSystem allowed 0x001F01FF.
  security.dacl = {ACL_REVISION,
                   0,
                   28,
                   0,
                   1,
                   0,
                   0,
                   0,  // header
                   ACCESS_ALLOWED_ACE_TYPE,
                   0,
                   20,
                   0,  // ACE header
                   0xFF,
                   0x01,
                   0x1F,
                   0x00,  // mask
                   1,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   5,
                   18,
                   0,
                   0,
                   0};
  return security;
}

void VolumeState::clear() {
  root.reset(new Node());
  nodes.clear();
  root->id = nextId++;
  root->directory = true;
  root->attributes = kRootAttributes;
  root->security = defaultSecurity();
  nodes[root->id] = root.get();
  current.clear();
  enumerations.clear();
  platformId = VER_PLATFORM_WIN32_NT;
  majorVersion = 10;
  versionFails = false;
}

void forget(Node *node) {
  for (auto &entry : node->children) forget(entry.get());
  volume().nodes.erase(node->id);
}

void removeNode(Node *node) {
  Node *parent = node->parent;
  forget(node);
  parent->byKey.erase(foldName(node->name));
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (it->get() == node) {
      parent->children.erase(it);
      break;
    }
  }
}

// Splits path into its parent directory and last name, without resolving.
bool splitLast(const std::u16string &path, std::u16string *parent,
               std::u16string *name) {
  std::u16string trimmed(path);
  while (trimmed.size() > 1 && isSeparator(trimmed.back()) &&
         trimmed[trimmed.size() - 2] != u':') {
    trimmed.pop_back();
  }
  size_t cut = trimmed.find_last_of(u"\\/");
  if (cut == std::u16string::npos) {
    size_t colon = trimmed.find(u':');
    *parent = colon == std::u16string::npos ? u"." : trimmed.substr(0, 2);
    *name = colon == std::u16string::npos ? trimmed : trimmed.substr(2);
  } else {
    *parent = trimmed.substr(0, cut + 1);
    *name = trimmed.substr(cut + 1);
  }
  return creatableName(*name);
}

Node *addNode(const std::string &path, bool directory, DWORD attributes) {
  std::u16string parentPath;
  std::u16string name;
  if (!splitLast(widen(path), &parentPath, &name)) return nullptr;
  DWORD error = 0;
  Node *parent = resolve(parentPath, true, &error);
  if (parent == nullptr || !parent->directory) return nullptr;
  std::u16string key = foldName(name);
  if (parent->byKey.count(key) != 0) return nullptr;
  VolumeState &state = volume();
  std::unique_ptr<Node> node(new Node());
  node->id = state.nextId++;
  node->name = name;
  node->parent = parent;
  node->directory = directory;
  node->attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  node->security = defaultSecurity();
  Node *added = node.get();
  parent->byKey[key] = added;
  parent->children.push_back(std::move(node));
  state.nodes[added->id] = added;
  return added;
}

void fillFindData(const Listed &entry, LPWIN32_FIND_DATAW data) {
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = entry.attributes;
  std::memcpy(data->cFileName, entry.name.data(),
              entry.name.size() * sizeof(WCHAR));
}

// Runs the race a test staged on the entry just listed.
void afterListing(const Listed &entry) {
  if (entry.id == 0) return;
  auto it = volume().nodes.find(entry.id);
  if (it != volume().nodes.end() && it->second->removeAfterListing) {
    removeNode(it->second);
  }
}

}  // namespace

Node *resolve(const std::u16string &path, bool followLast, DWORD *error) {
  ParsedPath parsed;
  if (!parsePath(path, volume().current, &parsed, error)) return nullptr;
  int hops = 0;
  Node *node = walk(parsed.components, followLast, &hops, error);
  if (node != nullptr && parsed.trailingSeparator && !node->directory) {
    *error = ERROR_INVALID_NAME;  // "file\" names no directory
    return nullptr;
  }
  return node;
}

std::string absolutePath(const Node *node) {
  std::u16string path(u"C:\\");
  std::vector<std::u16string> components = componentsOf(node);
  for (size_t i = 0; i < components.size(); i++) {
    if (i != 0) path += u'\\';
    path += components[i];
  }
  return narrow(path);
}

std::u16string normalizedKey(const std::u16string &path) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!parsePath(path, volume().current, &parsed, &error)) return u"";
  std::u16string key(u"C:\\");
  for (size_t i = 0; i < parsed.components.size(); i++) {
    if (i != 0) key += u'\\';
    key += foldName(parsed.components[i]);
  }
  return key;
}

std::u16string wideText(const WCHAR *text) {
  return text == nullptr ? std::u16string() : std::u16string(text);
}

}  // namespace detail

using detail::Guard;
using detail::Node;
using detail::processLock;

void reset() {
  Guard guard(processLock());
  detail::resetHeap();
  detail::resetFaults();
  detail::resetSecurityState();
  detail::resetCodePages();
  detail::volume().clear();
}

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

bool removeEntry(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(path), false, &error);
  if (node == nullptr || node->parent == nullptr) return false;
  detail::removeNode(node);
  return true;
}

bool exists(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  return detail::resolve(widen(path), false, &error) != nullptr;
}

void setCurrentDirectory(const std::string &path) {
  Guard guard(processLock());
  detail::ParsedPath parsed;
  DWORD error = 0;
  if (detail::parsePath(widen(path), detail::volume().current, &parsed,
                        &error)) {
    detail::volume().current = parsed.components;
  }
}

bool setAttributes(const std::string &path, DWORD attributes) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(path), false, &error);
  if (node == nullptr) return false;
  node->attributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return true;
}

bool setEnumerationOrder(const std::string &directory,
                         const std::vector<std::string> &names) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(directory), true, &error);
  if (node == nullptr || !node->directory) return false;
  std::vector<std::u16string> keys;
  for (const std::string &name : names) {
    std::u16string key = detail::foldName(widen(name));
    if (node->byKey.count(key) == 0) return false;
    keys.push_back(key);
  }
  node->listFirst = keys;
  return true;
}

void setVersion(DWORD platformId, DWORD majorVersion, bool fail) {
  Guard guard(processLock());
  detail::volume().platformId = platformId;
  detail::volume().majorVersion = majorVersion;
  detail::volume().versionFails = fail;
}

bool removeAfterListing(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(path), false, &error);
  if (node == nullptr || node->parent == nullptr) return false;
  node->removeAfterListing = true;
  return true;
}

bool failEnumerationAfter(const std::string &directory, unsigned entries) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(directory), true, &error);
  if (node == nullptr || !node->directory) return false;
  node->failEnumerationArmed = true;
  node->failEnumerationAfter = entries;
  return true;
}

unsigned openEnumerations() {
  Guard guard(processLock());
  return static_cast<unsigned>(detail::volume().enumerations.size());
}

}  // namespace emulated

using emulated::Op;
using emulated::detail::Guard;
using emulated::detail::Node;
using emulated::detail::processLock;

DWORD GetFileAttributesW(LPCWSTR fileName) {
  Guard guard(processLock());
  DWORD error = 0;
  if (emulated::detail::callFails(Op::GetFileAttributesW, &error)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::u16string path(fileName);
  if (emulated::detail::pathFails(Op::GetFileAttributesW, path, &error)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  Node *node = emulated::detail::resolve(path, false, &error);
  if (node == nullptr) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return node->attributes;
}

BOOL GetVersionExW(LPOSVERSIONINFOW information) {
  Guard guard(processLock());
  DWORD error = 0;
  if (emulated::detail::callFails(Op::GetVersionExW, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (information->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const emulated::detail::VolumeState &state = emulated::detail::volume();
  if (state.versionFails) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = information->dwOSVersionInfoSize;
  std::memset(information, 0, sizeof(*information));
  information->dwOSVersionInfoSize = size;
  information->dwPlatformId = state.platformId;
  information->dwMajorVersion = state.majorVersion;
  // Builds of the first release of each major version.
  switch (state.majorVersion) {
    case 4:
      information->dwBuildNumber = 1381;
      break;
    case 5:
      information->dwBuildNumber = 2195;
      break;
    case 6:
      information->dwBuildNumber = 6000;
      break;
    case 10:
      information->dwBuildNumber = 10240;
      break;
    default:
      break;
  }
  return TRUE;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW findData) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::FindFirstFileW, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (pattern == nullptr || findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Only the pattern "<directory>\*" (or "*" alone) is supported.
  std::u16string text(pattern);
  if (text.empty() || text.back() != u'*' ||
      (text.size() > 1 && !isSeparator(text[text.size() - 2]) &&
       text[text.size() - 2] != u':')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string directory = text.size() == 1 ? std::u16string(1, u'.')
                                              : text.substr(0, text.size() - 1);
  if (pathFails(Op::FindFirstFileW, directory, &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // A missing directory is a missing path here; "file\*" is no directory.
  ParsedPath parsed;
  int hops = 0;
  Node *node = nullptr;
  if (parsePath(directory, volume().current, &parsed, &error)) {
    node = walk(parsed.components, true, &hops, &error);
  }
  if (node == nullptr) {
    SetLastError(error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : error);
    return INVALID_HANDLE_VALUE;
  }
  if (!node->directory) {
    SetLastError(ERROR_DIRECTORY);
    return INVALID_HANDLE_VALUE;
  }
  Enumeration enumeration;
  enumeration.directory = directory;
  enumeration.failArmed = node->failEnumerationArmed;
  enumeration.failAfter = node->failEnumerationAfter;
  // The root of a drive has no "." and ".." entries.
  if (node->parent != nullptr) {
    enumeration.entries.push_back({u".", node->attributes, 0});
    enumeration.entries.push_back({u"..", node->parent->attributes, 0});
  }
  // Each entry once: the names set first, then the rest. The set of those
  // taken keeps a listing of a large directory linear in its size.
  std::vector<const Node *> ordered;
  std::unordered_set<const Node *> taken;
  for (const std::u16string &key : node->listFirst) {
    auto it = node->byKey.find(key);
    if (it == node->byKey.end()) continue;
    if (taken.insert(it->second).second) ordered.push_back(it->second);
  }
  for (const auto &entry : node->children) {
    if (taken.insert(entry.get()).second) ordered.push_back(entry.get());
  }
  for (const Node *entry : ordered) {
    enumeration.entries.push_back({entry->name, entry->attributes, entry->id});
  }
  if (enumeration.entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (enumeration.failArmed && enumeration.failAfter == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  fillFindData(enumeration.entries[0], findData);
  enumeration.next = 1;
  Listed first = enumeration.entries[0];
  VolumeState &state = volume();
  uintptr_t handle = state.nextHandle;
  state.nextHandle += 4;
  state.enumerations[handle] = std::move(enumeration);
  afterListing(first);
  return reinterpret_cast<HANDLE>(handle);
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::FindNextFileW, &error)) {
    SetLastError(error);
    return FALSE;
  }
  VolumeState &state = volume();
  auto it = state.enumerations.find(reinterpret_cast<uintptr_t>(find));
  if (it == state.enumerations.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (findData == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Enumeration &enumeration = it->second;
  if (pathFails(Op::FindNextFileW, enumeration.directory, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (enumeration.failArmed && enumeration.next >= enumeration.failAfter) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (enumeration.next >= enumeration.entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Listed entry = enumeration.entries[enumeration.next++];
  fillFindData(entry, findData);
  afterListing(entry);
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::FindClose, &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (volume().enumerations.erase(reinterpret_cast<uintptr_t>(find)) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
