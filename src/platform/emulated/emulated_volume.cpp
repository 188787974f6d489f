// The in-memory volume "C:\": its directories, files and links, the names
// that lead to them, the way paths reach them (the DOS devices outside the
// volume included), directory enumeration, and the version query.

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

// The state behind the shown functions. Nodes are owned by the root pointer, by the entries that
// name them or by the device map, and the id map only points at them. Functions here reach it
// through volume() and rely on the public entry points to hold processLock.
struct VolumeState {
  std::shared_ptr<Node> root;                  // "C:\"
  // Raw pointers, so a node must be erased here when it loses its last name; markRemoved does
  // that. Device nodes are not entered, though they take ids from the same counter.
  std::unordered_map<uint64_t, Node *> nodes;  // every live node by id
  uint64_t nextId = 1;                         // id of the next node
  // Starts at 1, which leaves 0 free to mark the "." and ".." items of a listing.
  uint64_t nextSerial = 1;                     // serial of the next entry
  std::map<std::u16string, std::shared_ptr<Node>> devices;  // by folded name
  bool wineLinkView = false;                 // links seen as under Wine
  // Kept as names, not as a node, so each use looks the directories up again, and a renamed
  // directory is not followed. Empty means the root.
  std::vector<std::u16string> current;       // current directory, from root
  uintptr_t nextHandle = 0x1000;             // value of the next handle
  DWORD platformId = VER_PLATFORM_WIN32_NT;  // reported by GetVersionExW
  DWORD majorVersion = 10;                   // reported by GetVersionExW
  bool versionFails = false;                 // GetVersionExW fails

  // The member initializers have run by now, so clear() can draw the root's id from nextId. It
  // must not call volume(), whose static is still being built at this point.
  VolumeState() { clear(); }
  void clear();
};

// Created at first use and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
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
  // 0xF7 is the division sign, which has no case. As an example, 0xE9 becomes 0xC9.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  // The capital of this letter lies outside Latin-1, so the fixed distance of 0x20 does not hold
  // for it.
  if (c == 0xFF) return 0x178;
  // The gaps between these ranges matter: 0x130, 0x131 and 0x138 do not belong to such pairs and
  // fall through unchanged.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) ||
      (c >= 0x14A && c <= 0x177)) {
    return c & ~1;  // pairs of capital (even) and small (odd)
  }
  // Here the parity is reversed: 0x13A is small and becomes 0x139, while 0x139 stays as it is.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
    return (c & 1) ? c : c - 1;  // pairs of capital (odd) and small (even)
  }
  // 0x3C2 is left out because 0x3C2 - 0x20 is 0x3A2, which is no letter; it shares its capital
  // with 0x3C3.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  // This row lies 0x50 above its capitals, not 0x20: 0x451 becomes 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

// Builds the key under which entries and devices are stored. It works unit by unit, so the length
// never changes and surrogate halves pass through. Each lookup in byKey or devices has to fold its
// name the same way.
std::u16string foldName(const std::u16string &name) {
  std::u16string key(name);
  for (char16_t &c : key) c = fold(c);
  return key;
}

// Separators are not refused here: parsePath has already split on them, and creatableName tests
// for them itself.
bool validNameCharacter(char16_t c) {
  return c >= 0x20 &&
         std::u16string(u"<>:\"|?*").find(c) == std::u16string::npos;
}

// Only backslashes make the prefix. The same text with forward slashes goes through the normal
// syntax, where two leading separators mean a share.
bool isLiteral(const std::u16string &path) {
  return path.size() >= 4 && path.compare(0, 4, u"\\\\?\\") == 0;
}

// A name the volume can hold: "f." or "e " only when given literally, as
// the platform's normal path syntax trims them.
bool creatableName(const std::u16string &name, bool literal) {
  // The limit counts UTF-16 units, so a character outside the basic plane uses two of the 255.
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name == u"." || name == u"..") return false;
  if (!literal && (name.back() == u'.' || name.back() == u' ')) return false;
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

// Parses "\\?\C:\..." as the platform passes it on: each component as it
// stands, "\" the only separator, an empty component invalid.
bool parseLiteral(const std::u16string &path, ParsedPath *out, DWORD *error) {
  // Skips the four units of the prefix; the drive letter and its colon must follow.
  size_t i = 4;
  if (path.size() < i + 2 || path[i + 1] != u':') {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  if (fold(path[i]) != u'C') {
    *error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  i += 2;
  out->components.clear();
  if (i == path.size()) return true;  // the volume's root
  if (path[i] != u'\\') {
    *error = ERROR_INVALID_NAME;
    return false;
  }
  std::u16string rest = path.substr(i + 1);
  if (rest.empty()) return true;  // "\\?\C:\"
  // Only one separator is taken off. "\\?\C:\a\\" leaves "a\", whose second component is empty,
  // and the loop below refuses it.
  if (rest.back() == u'\\') {
    out->trailingSeparator = true;  // "dir\" ends the path
    rest.pop_back();
  }
  // Left only through a return: on the first bad name, or once the component that reaches the end
  // of rest is stored.
  for (size_t start = 0;;) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string name = rest.substr(start, end - start);
    // Passing true keeps names such as "f." as they stand, so an entry created with a literal path
    // can be reached again by one.
    if (!creatableName(name, true)) {
      *error = ERROR_INVALID_NAME;  // "", ".", "..", "a/b", "a*"
      return false;
    }
    out->components.push_back(name);
    if (end == rest.size()) return true;
    start = end + 1;
  }
}

// Parses path; a relative path is taken against base.
bool parsePath(const std::u16string &path,
               const std::vector<std::u16string> &base, ParsedPath *out,
               DWORD *error) {
  // A literal path is absolute, so base plays no part in it.
  if (isLiteral(path)) return parseLiteral(path, out, error);
  size_t i = 0;
  size_t length = path.size();
  std::vector<std::u16string> components;
  // Four forms are told apart: "C:\x" and "\x" start at the root, "C:x" and "x" start at base. The
  // components list begins empty or as a copy of base accordingly.
  if (length >= 2 && path[1] == u':') {
    if (fold(path[0]) != u'C') {
      *error = ERROR_PATH_NOT_FOUND;  // no such drive
      return false;
    }
    i += 2;
    if (i >= length || !isSeparator(path[i])) components = base;
  } else if (i < length && isSeparator(path[i])) {
    // This also catches the "\\.\" form, so callers that accept devices must ask deviceName before
    // they come here.
    if (i + 1 < length && isSeparator(path[i + 1])) {
      *error = ERROR_PATH_NOT_FOUND;  // a network share
      return false;
    }
  } else {
    if (length == 0) {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    components = base;
  }
  // Judged on the raw text before normalizing, so "a\" counts and "a\." does not. The test against
  // i keeps a bare "C:" from counting.
  out->trailingSeparator = length > i && isSeparator(path[length - 1]);
  while (i < length) {
    while (i < length && isSeparator(path[i])) i++;
    size_t end = i;
    while (end < length && !isSeparator(path[end])) end++;
    std::u16string name = path.substr(i, end - i);
    i = end;
    if (name.empty() || name == u".") continue;
    // Applied to the text before any link is looked at: "link\.." names the directory that holds
    // the link, not the parent of its target. At the root it has no effect.
    if (name == u"..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    // The platform drops trailing dots and spaces of a name.
    while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) {
      name.pop_back();
    }
    // A name of three or more dots, or of spaces alone, trims to nothing and is skipped: "a\...\b"
    // gives "a", "b".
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
  // Components are handed over only on success, so after a failure the caller's list is untouched
  // on this route.
  out->components = components;
  return true;
}

// Climbs from the node through the first name of each level and puts each name in front, so the
// result reads from the root down. The root has no names and gives an empty list; so does a
// removed node. A file with several hard links is reported under its first one.
std::vector<std::u16string> componentsOf(const Node *node) {
  std::vector<std::u16string> components;
  for (; node != nullptr && !node->names.empty(); node = parentOf(node)) {
    components.insert(components.begin(), node->names.front()->name);
  }
  return components;
}

// Declared early because walk, walkTo and follow call one another. They share one hop counter
// through the pointer, so a chain of links is counted across all levels of the recursion.
Node *walk(const std::vector<std::u16string> &components, bool followLast,
           int *hops, DWORD *error);

// What a link in directory names, links in its target followed.
Node *follow(const Node *link, const Node *directory, int *hops, DWORD *error) {
  // Counted before the test, so 32 links pass and the 33rd fails. This is also what ends the
  // recursion for a link that leads back to itself.
  if (++*hops > kMaxLinkHops) {
    *error = ERROR_CANT_RESOLVE_FILENAME;
    return nullptr;
  }
  ParsedPath target;
  // A relative target is taken against the directory holding the link, not the current directory.
  // The target "..\b" of a link in C:\a\x thus means C:\a\b.
  if (!parsePath(link->linkTarget, componentsOf(directory), &target, error)) {
    return nullptr;
  }
  // Following the last name too means that a link to a link resolves to the final object and never
  // to a link.
  return walk(target.components, true, hops, error);
}

// The directory that components[0..count) names, links followed.
Node *walkTo(const std::vector<std::u16string> &components, size_t count,
             int *hops, DWORD *error) {
  // Each step requires the previous node to be a directory, but the node returned is not tested.
  // With a count of 1, "file" comes back as a file, so callers check the directory flag
  // themselves.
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
      // Current is still the directory that holds the link, which follow needs for relative
      // targets; it moves on only afterwards.
      next = follow(next, current, hops, error);
      if (next == nullptr) {
        // The target's last name may be missing, which walk reports as a missing file. Seen from
        // the outer path it is a directory in the middle, so the error changes to a missing path.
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
  // The root has no entry in any directory and cannot be found by name, so it is answered first.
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
  // Without followLast the link's own node is returned, which lets callers inspect or hard-link
  // the link itself.
  if (node->link && followLast) return follow(node, directory, hops, error);
  return node;
}

// Returns a fresh value each time, so changing the security of one node leaves the others alone.
Security defaultSecurity() {
  Security security;
  // S-1-5-32-544 and S-1-5-18.
  security.owner = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0};
  security.group = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  // The size fields in the list must agree with its bytes: 8 of header and one entry of 20 make
  // the 28 stated. A longer entry needs both numbers changed.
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

// Puts back an empty volume but leaves nextId, nextSerial and nextHandle running. An id kept from
// before a reset therefore finds nothing in liveNode instead of an unrelated new node.
void VolumeState::clear() {
  // Replacing the root drops the old tree, so the raw pointers in nodes must go straight after it,
  // before anything looks an id up.
  root = std::make_shared<Node>();
  nodes.clear();
  devices.clear();
  wineLinkView = false;
  root->id = nextId++;
  root->directory = true;
  root->attributes = kRootAttributes;
  root->security = defaultSecurity();
  nodes[root->id] = root.get();
  current.clear();
  platformId = VER_PLATFORM_WIN32_NT;
  majorVersion = 10;
  versionFails = false;
}

// Declared early because markRemoved and unlinkEntry call each other to take down a whole subtree.
void unlinkEntry(Entry *entry);

// The object lost its last name: it leaves the volume, and so does
// everything below it. Handles may still hold it.
void markRemoved(Node *node) {
  node->removed = true;
  // From here liveNode no longer finds the node. The loop below ends because each call removes one
  // child; a file that also has a hard link outside this directory keeps that name and stays live.
  volume().nodes.erase(node->id);
  while (!node->children.empty()) unlinkEntry(node->children.back().get());
}

// Takes the entry out of its directory; its object goes with its last name.
std::unique_ptr<Entry> detach(Entry *entry) {
  // Removes the entry from both views of its parent, the ordered children and the keyed map, and
  // hands ownership to the caller. The object's names list is left alone, which suits a move;
  // unlinkEntry cleans it up itself.
  Node *parent = entry->parent;
  std::unique_ptr<Entry> owned;
  for (auto it = parent->children.begin(); it != parent->children.end(); ++it) {
    if (it->get() == entry) {
      owned = std::move(*it);
      parent->children.erase(it);
      break;
    }
  }
  // The key comes from the entry's present name, so the name may change only after this call.
  parent->byKey.erase(foldName(entry->name));
  return owned;
}

void attach(std::unique_ptr<Entry> entry, Node *directory) {
  // The name must be free in the directory, since an existing key would be overwritten. The raw
  // pointer is stored in byKey before the move empties the unique_ptr.
  entry->parent = directory;
  directory->byKey[foldName(entry->name)] = entry.get();
  directory->children.push_back(std::move(entry));
}

void unlinkEntry(Entry *entry) {
  // Held until the end of the function, because it keeps the object alive while its names are
  // edited and markRemoved runs on it.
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

// Splits path into its parent directory and last name, without resolving.
bool splitLast(const std::u16string &path, std::u16string *parent,
               std::u16string *name) {
  bool literal = isLiteral(path);
  std::u16string trimmed(path);
  // Drops closing separators but keeps the one after a colon, so "C:\a\\" becomes "C:\a" while
  // "C:\" stays whole. The latter then has an empty last name and is refused.
  while (trimmed.size() > 1 && isSeparator(trimmed.back()) &&
         trimmed[trimmed.size() - 2] != u':') {
    trimmed.pop_back();
  }
  // "C:\a\b" splits into "C:\a\" and "b", "C:a" into "C:" and "a", and "a" into "." and "a". The
  // parent keeps its separator, because "C:" alone would mean the current directory and not the
  // root.
  size_t cut =
      literal ? trimmed.find_last_of(u'\\') : trimmed.find_last_of(u"\\/");
  // In "\\?\C:\a" the first separator that can precede a name is at index 6; a lower cut lies in
  // the prefix.
  if (literal && cut < 6) return false;  // "\\?\C:" has no last name
  if (cut == std::u16string::npos) {
    size_t colon = trimmed.find(u':');
    *parent = colon == std::u16string::npos ? u"." : trimmed.substr(0, 2);
    *name = colon == std::u16string::npos ? trimmed : trimmed.substr(2);
  } else {
    *parent = trimmed.substr(0, cut + 1);
    *name = trimmed.substr(cut + 1);
  }
  // The name is tested, not normalized, so creating "f." by a normal path fails instead of making
  // "f".
  return creatableName(*name, literal);
}

// The directory that will hold a new name at path, and the name.
Node *newNameAt(const std::string &path, std::u16string *name) {
  std::u16string parentPath;
  if (!splitLast(widen(path), &parentPath, name)) return nullptr;
  DWORD error = 0;
  // Links in the parent path are followed, so a name added below a link lands in the directory it
  // leads to.
  Node *parent = resolve(parentPath, true, &error);
  if (parent == nullptr || !parent->directory || parent->link) return nullptr;
  // Compared folded: an existing "Readme" blocks "README".
  if (parent->byKey.count(foldName(*name)) != 0) return nullptr;
  return parent;
}

Entry *addEntry(Node *parent, const std::u16string &name,
                const std::shared_ptr<Node> &object) {
  std::unique_ptr<Entry> entry(new Entry());
  // A name removed and created again gets a new serial, which is how afterListed tells the two
  // apart.
  entry->serial = volume().nextSerial++;
  entry->name = name;
  entry->object = object;
  Entry *added = entry.get();
  // The two directions differ in ownership: the entry shares the object, while the object only
  // points back at its entries. Every change of an entry's object must therefore update this list.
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
  // The entry takes the lasting share of the node. Without it the node would die with the local
  // pointer, and the address in nodes and the one returned would dangle.
  addEntry(parent, name, node);
  state.nodes[node->id] = node.get();
  return node.get();
}

// True when node is ancestor or lies below it.
bool within(const Node *node, const Node *ancestor) {
  // The node itself counts as within. Climbing by the first name is enough for directories, since
  // addHardLink refuses to give one a second name.
  for (; node != nullptr; node = parentOf(node)) {
    if (node == ancestor) return true;
  }
  return false;
}

// Written in capitals because deviceName compares them with a folded name.
const char16_t *const kDevices[] = {
    u"NUL",  u"CON",  u"PRN",  u"AUX",  u"COM1", u"COM2", u"COM3", u"COM4",
    u"COM5", u"COM6", u"COM7", u"COM8", u"COM9", u"LPT1", u"LPT2", u"LPT3",
    u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9"};

}  // namespace

// The entry still belongs to the directory, so the pointer is good only until that entry is
// unlinked.
Entry *childEntry(const Node *directory, const std::u16string &name) {
  auto it = directory->byKey.find(foldName(name));
  return it == directory->byKey.end() ? nullptr : it->second;
}

Node *followLink(const Node *link, const Node *directory, DWORD *error) {
  int hops = 0;
  return follow(link, directory, &hops, error);
}

// Null for the root, for devices and for removed nodes, which have no names. A file with several
// hard links answers with the directory of the first.
Node *parentOf(const Node *node) {
  return node->names.empty() ? nullptr : node->names.front()->parent;
}

Node *liveNode(uint64_t id) {
  auto it = volume().nodes.find(id);
  return it == volume().nodes.end() ? nullptr : it->second;
}

// Finds the existing owner of the node and copies its shared_ptr. Building a new one from the raw
// pointer would start a second count and free the node twice. A removed node has no owner to find
// here and gives null.
std::shared_ptr<Node> sharedNode(Node *node) {
  if (node == volume().root.get()) return volume().root;
  for (auto &device : volume().devices) {
    if (device.second.get() == node) return device.second;
  }
  return node->names.empty() ? nullptr : node->names.front()->object;
}

Node *resolve(const std::u16string &path, bool followLast, DWORD *error) {
  ParsedPath parsed;
  if (!parsePath(path, volume().current, &parsed, error)) return nullptr;
  int hops = 0;
  Node *node = walk(parsed.components, followLast, &hops, error);
  // The walk ignores the closing separator, so it is checked here, once the kind of node is known.
  if (node != nullptr && parsed.trailingSeparator && !node->directory) {
    *error = ERROR_INVALID_NAME;  // "file\" names no directory
    return nullptr;
  }
  return node;
}

Entry *resolveEntry(const std::u16string &path, DWORD *error) {
  ParsedPath parsed;
  if (!parsePath(path, volume().current, &parsed, error)) return nullptr;
  // The root is no entry, so it cannot be renamed, exchanged or removed. Error is not set in this
  // case; null is the answer to test for.
  if (parsed.components.empty()) return nullptr;
  int hops = 0;
  Node *directory =
      walkTo(parsed.components, parsed.components.size() - 1, &hops, error);
  if (directory == nullptr || !directory->directory) return nullptr;
  // A link in last place is not followed: the caller gets the entry of the link itself.
  return childEntry(directory, parsed.components.back());
}

std::u16string absoluteWidePath(const Node *node) {
  if (!node->device.empty()) return u"\\\\.\\" + node->device;
  std::u16string path(u"C:\\");
  std::vector<std::u16string> components = componentsOf(node);
  for (size_t i = 0; i < components.size(); i++) {
    // The prefix already ends in a separator, so one is added only between names.
    if (i != 0) path += u'\\';
    path += components[i];
  }
  return path;
}

std::string absolutePath(const Node *node) {
  return narrow(absoluteWidePath(node));
}

// Works on the text alone, so the path need not exist and links are not resolved. "c:/Dir/./a."
// and "C:\DIR\A" both give "C:\DIR\A". A path that does not parse gives an empty key.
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

bool deviceName(const std::u16string &path, std::u16string *device) {
  // The literal prefix switches device names off, so "\\?\C:\NUL" is an ordinary entry.
  if (isLiteral(path)) return false;
  // Only the last name counts, and the directory before it is not checked: "C:\missing\nul.txt" is
  // a device too.
  size_t cut = path.find_last_of(u"\\/");
  std::u16string name =
      cut == std::u16string::npos ? path : path.substr(cut + 1);
  if (cut == std::u16string::npos && name.size() >= 2 && name[1] == u':') {
    name = name.substr(2);
  }
  // An extension or a closing colon does not change the device: "nul.txt" and "con:" reduce to
  // "nul" and "con". The written case is returned, and only the comparison is folded.
  size_t end = name.find_first_of(u".:");
  if (end != std::u16string::npos) name.resize(end);
  while (!name.empty() && name.back() == u' ') name.pop_back();
  std::u16string key = foldName(name);
  for (const char16_t *known : kDevices) {
    if (key == known) {
      *device = name;
      return true;
    }
  }
  return false;
}

Node *deviceNode(const std::u16string &device) {
  VolumeState &state = volume();
  std::u16string key = foldName(device);
  // The reference points into the map, so filling it below stores the node. One node serves every
  // spelling of a device until the volume is cleared.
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

// Builds the absolute text without looking anything up. It differs from parsePath on purpose-built
// points: other drives and shares are accepted, characters are not checked, and trailing dots are
// trimmed by position.
bool fullPath(const std::u16string &path, std::u16string *full,
              size_t *filePart) {
  if (path.empty()) return false;
  std::u16string device;
  if (isLiteral(path) || path.compare(0, 4, u"\\\\.\\") == 0) {
    *full = path;  // the platform passes these on as they are
    size_t cut = path.find_last_of(u'\\');
    *filePart = cut + 1 < path.size() ? cut + 1 : std::u16string::npos;
    return true;
  }
  // The directory is dropped along with the extension: "C:\x\nul.txt" becomes "\\.\nul".
  if (deviceName(path, &device) && !isSeparator(path.back())) {
    *full = u"\\\\.\\" + device;
    *filePart = std::u16string::npos;
    return true;
  }
  std::u16string root(u"C:");
  std::vector<std::u16string> components;
  size_t i = 0;
  size_t kept = 0;  // components ".." cannot remove (a share's two)
  bool trailing = false;
  if (path.size() >= 2 && path[1] == u':') {
    root = path.substr(0, 2);
    i = 2;
    if (i == path.size() || !isSeparator(path[i])) {
      // Only C: has a current directory here; "D:x" becomes "D:\x".
      if (fold(path[0]) == u'C') components = volume().current;
      trailing = i == path.size();  // "C:" is its current directory
    }
  } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // One backslash here and the one added when the text is built make the two that open a share
    // path.
    root = std::u16string(1, u'\\');
    i = 2;
    // Protects server and share: "\\srv\sh\..\x" gives "\\srv\sh\x".
    kept = 2;
  } else if (!isSeparator(path[0])) {
    components = volume().current;
  }
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) i++;
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) end++;
    std::u16string name = path.substr(i, end - i);
    // A name followed by a separator counts as inner even if nothing comes after it, so "C:\a..\"
    // loses one dot and becomes "C:\a.\".
    bool last = end == path.size();
    i = end;
    if (name.empty() || name == u".") continue;
    if (name == u"..") {
      if (components.size() > kept) components.pop_back();
      continue;
    }
    if (last) {
      // The last name loses all its trailing dots and spaces; when nothing
      // is left, the path names the directory before it.
      while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) {
        name.pop_back();
      }
      // "C:\dir\..." thus ends as "C:\dir\", with no file part.
      if (name.empty()) {
        trailing = true;
        continue;
      }
    } else if (name.back() == u'.') {
      name.pop_back();  // an inner name loses one trailing dot
    }
    components.push_back(name);
  }
  if (isSeparator(path.back())) trailing = true;
  std::u16string text = root + u"\\";
  size_t lastStart = std::u16string::npos;
  for (size_t k = 0; k < components.size(); k++) {
    if (k != 0) text += u'\\';
    // Taken after the separator is added, so it is the index of the last name's first unit;
    // GetFullPathNameW turns it into a pointer into the buffer.
    lastStart = text.size();
    text += components[k];
  }
  // At the root the text already ends in a separator, and a second one would be wrong.
  if (trailing && !components.empty()) {
    text += u'\\';
    lastStart = std::u16string::npos;
  }
  *full = text;
  *filePart = lastStart;
  return true;
}

// Returns a snapshot by value, so entries may be removed while a caller works through it. A
// removed directory has no parent left and also lists without "." and "..".
std::vector<Listed> listingOf(const Node *directory) {
  std::vector<Listed> listed;
  // The root of a drive has no "." and ".." entries.
  Node *parent = parentOf(directory);
  if (directory != volume().root.get() && parent != nullptr) {
    listed.push_back({u".", directory->attributes, 0, 0});
    listed.push_back({u"..", parent->attributes, 0, 0});
  }
  // Each entry once: the names set first, then the rest. The set of those
  // taken keeps a listing of a large directory linear in its size.
  std::vector<const Entry *> ordered;
  std::unordered_set<const Entry *> taken;
  for (const std::u16string &key : directory->listFirst) {
    auto it = directory->byKey.find(key);
    // A name can be removed after the order was set, so keys without an entry are skipped; a key
    // given twice is caught by the set.
    if (it == directory->byKey.end()) continue;
    if (taken.insert(it->second).second) ordered.push_back(it->second);
  }
  for (const auto &entry : directory->children) {
    if (taken.insert(entry.get()).second) ordered.push_back(entry.get());
  }
  for (const Entry *entry : ordered) {
    const Node *node = entry->object.get();
    Listed item = {entry->name, node->attributes, node->id, entry->serial};
    if (node->link && volume().wineLinkView) {
      // Wine lists what a link names, and no link whose target is missing.
      DWORD error = 0;
      const Node *target = followLink(node, directory, &error);
      // Covers cycles as well as missing targets, since both make followLink fail.
      if (target == nullptr) continue;
      item.id = target->id;
      // A link to a directory keeps the attributes of the link, whereas a link to a file shows
      // those of the file.
      if (!target->directory) item.attributes = target->attributes;
    }
    listed.push_back(item);
  }
  return listed;
}

void afterListed(const Node *directory, const Listed &listed) {
  if (listed.serial == 0 || directory == nullptr) return;
  // The item is an old copy, so the entry is looked up again by name and serial. If it was
  // removed, renamed or replaced in the meantime, nothing is unlinked.
  Entry *entry = childEntry(directory, listed.name);
  if (entry != nullptr && entry->serial == listed.serial &&
      entry->removeAfterListing) {
    unlinkEntry(entry);
  }
}

uintptr_t newHandleValue() {
  // Values run 0x1000, 0x1004 and so on, and a reset does not restart them, so an old value does
  // not come back after one.
  uintptr_t handle = volume().nextHandle;
  volume().nextHandle += 4;
  return handle;
}

bool wineLinkView() { return volume().wineLinkView; }

}  // namespace detail

using detail::Entry;
using detail::Guard;
using detail::Node;
using detail::processLock;

void reset() {
  Guard guard(processLock());
  detail::resetHandles();
  detail::resetHeap();
  detail::resetFaults();
  detail::resetSecurityState();
  detail::resetCodePages();
  detail::volume().clear();
}

// Parents are not created: "C:\a\b" fails until "C:\a" exists. A name already taken fails too.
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
  // Refused before a node is made, so a failure leaves no half-made link. Whether the target
  // exists is not checked; a missing or circular one shows up only when the link is followed.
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
  // The last name is not followed, so giving a link here adds a second name to the link, not to
  // its target.
  Node *node = detail::resolve(widen(existingFile), false, &error);
  if (node == nullptr || node->directory || node->names.empty()) return false;
  std::u16string name;
  Node *parent = detail::newNameAt(path, &name);
  if (parent == nullptr) return false;
  // Both names now share one node, so they show the same id and attributes, and the node lasts
  // until both are gone.
  detail::addEntry(parent, name, detail::sharedNode(node));
  return true;
}

bool renameEntry(const std::string &from, const std::string &to) {
  Guard guard(processLock());
  DWORD error = 0;
  Entry *entry = detail::resolveEntry(widen(from), &error);
  std::u16string name;
  // The new name must be free, and the entry's own name counts as taken, so a change of case alone
  // returns false.
  Node *parent = detail::newNameAt(to, &name);
  if (entry == nullptr || parent == nullptr ||
      detail::within(parent, entry->object.get())) {
    return false;  // missing, taken, or a directory moved below itself
  }
  // Detach, rename, attach must stay in this order, because both helpers find the key from the
  // entry's current name. The Entry object itself survives, so its serial and the object's list of
  // names stay valid.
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
  // If one lay inside the other, the swap would place a directory below itself and cut both off
  // from the root.
  if (one == nullptr || two == nullptr || one == two ||
      detail::within(two->parent, one->object.get()) ||
      detail::within(one->parent, two->object.get())) {
    return false;
  }
  if (one->object == two->object) return true;  // two names of one file
  // The names stay where they are and only the objects change places. Each object still lists the
  // entry it came from: what one now holds has two in its names, so that pointer is replaced, and
  // likewise the other way round.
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
  if (entry == nullptr) return false;
  // Removing a directory takes everything below it along; it need not be empty.
  detail::unlinkEntry(entry);
  return true;
}

bool exists(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  // Links are not followed, so a link with a missing target still exists.
  return detail::resolve(widen(path), false, &error) != nullptr;
}

uint64_t fileId(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(path), true, &error);
  // Links are followed, so a link reports its target's id. Real ids start at 1, which leaves 0 to
  // mean not found.
  return node == nullptr ? 0 : node->id;
}

void setCurrentDirectory(const std::string &path) {
  Guard guard(processLock());
  detail::ParsedPath parsed;
  DWORD error = 0;
  // Only the syntax is checked; the directory need not exist. A path that fails to parse leaves
  // the current directory as it was.
  if (detail::parsePath(widen(path), detail::volume().current, &parsed,
                        &error)) {
    detail::volume().current = parsed.components;
  }
}

bool setEnumerationOrder(const std::string &directory,
                         const std::vector<std::string> &names) {
  Guard guard(processLock());
  DWORD error = 0;
  Node *node = detail::resolve(widen(directory), true, &error);
  if (node == nullptr || !node->directory) return false;
  // Collected apart and stored only once all names are found, so one unknown name leaves the
  // earlier order in force.
  std::vector<std::u16string> keys;
  for (const std::string &name : names) {
    std::u16string key = detail::foldName(widen(name));
    if (node->byKey.count(key) == 0) return false;
    keys.push_back(key);
  }
  // Names left out follow in the order they were attached. An empty list restores that order for
  // all.
  node->listFirst = keys;
  return true;
}

void setVersion(DWORD platformId, DWORD majorVersion, bool fail) {
  Guard guard(processLock());
  detail::volume().platformId = platformId;
  detail::volume().majorVersion = majorVersion;
  detail::volume().versionFails = fail;
}

void setWineLinkView(bool on) {
  Guard guard(processLock());
  detail::volume().wineLinkView = on;
}

bool removeAfterListing(const std::string &path) {
  Guard guard(processLock());
  DWORD error = 0;
  Entry *entry = detail::resolveEntry(widen(path), &error);
  if (entry == nullptr) return false;
  // The mark sits on the entry, so a rename keeps it, and other hard links to the same file are
  // not affected.
  entry->removeAfterListing = true;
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

unsigned openEnumerations() { return 0; }

}  // namespace emulated

using emulated::Op;
using emulated::detail::Guard;
using emulated::detail::Node;
using emulated::detail::processLock;

DWORD GetFileAttributesW(LPCWSTR fileName) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  // Failures set up for the call come before the argument checks, so they win even when the name
  // is null.
  if (callFails(Op::GetFileAttributesW, &error)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::u16string path(fileName);
  if (pathFails(Op::GetFileAttributesW, path, &error)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::u16string device;
  // Answered before the volume is searched, so a device succeeds even below a directory that does
  // not exist.
  if (deviceName(path, &device)) return deviceNode(device)->attributes;
  // Runs before the lookup, so a change it makes to the volume shows in the result.
  runBeforeOpen(path);
  Node *node = resolve(path, false, &error);
  if (node == nullptr) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return node->attributes;
}

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD length, LPWSTR buffer,
                       LPWSTR *filePart) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetFullPathNameW, &error)) {
    SetLastError(error);
    return 0;
  }
  // A null buffer is allowed with length 0, which is how a caller asks for the size needed.
  if (fileName == nullptr || (buffer == nullptr && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  // "C:\a" has 4 units: a length of 4 returns 5 and writes nothing, a length of 5 copies and
  // returns 4. A result below length therefore means success.
  size_t part = 0;
  if (!fullPath(fileName, &full, &part)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // Too small: the length needed, terminator included, and no output.
  if (full.size() + 1 > length) return static_cast<DWORD>(full.size() + 1);
  // Checks the whole length the caller claims, not just the part about to be written.
  requireRoom(buffer, length * sizeof(WCHAR), "GetFullPathNameW");
  std::memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
  if (filePart != nullptr) {
    *filePart = part == std::u16string::npos ? nullptr : buffer + part;
  }
  return static_cast<DWORD>(full.size());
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
  // The size must match exactly, so a caller passing a larger structure is refused as well.
  if (information->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const emulated::detail::VolumeState &state = emulated::detail::volume();
  if (state.versionFails) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Saved because the memset clears the whole structure, this field included. Fields not set below
  // stay zero.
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
    // A major version not listed keeps build number 0.
    default:
      break;
  }
  return TRUE;
}
