// Paths as the platform parses them: a drive letter, "\" or "/" as
// separators, "." and "..", doubled separators and the trailing dots and
// spaces of a name dropped, a relative path taken against the current
// directory; the literal form "\\?\C:\..." taken as it stands; the DOS
// device names (NUL, COM1...) that lead outside the volume; and the full
// path GetFullPathNameW makes of any of them. A network share
// ("\\server\share") names nothing: this volume is the only one.

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// The current directory, as components from the root; it need not exist.
std::vector<std::u16string> &current() {
  // Never destroyed, so that no operation outlives its state at exit.
  static std::vector<std::u16string> *components =
      new std::vector<std::u16string>();
  return *components;
}

// The DOS device names, which lead outside the volume wherever they stand.
const char16_t *const kDevices[] = {
    u"NUL",  u"CON",  u"PRN",  u"AUX",  u"COM1", u"COM2", u"COM3", u"COM4",
    u"COM5", u"COM6", u"COM7", u"COM8", u"COM9", u"LPT1", u"LPT2", u"LPT3",
    u"LPT4", u"LPT5", u"LPT6", u"LPT7", u"LPT8", u"LPT9"};

// Parses "\\?\C:\..." as the platform passes it on: each component as it
// stands, "\" the only separator, an empty component invalid.
bool parseLiteral(const std::u16string &path, ParsedPath *out, DWORD *error) {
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
  if (rest.back() == u'\\') {
    out->trailingSeparator = true;  // "dir\" ends the path
    rest.pop_back();
  }
  for (size_t start = 0;;) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string::npos) end = rest.size();
    std::u16string name = rest.substr(start, end - start);
    if (!creatableName(name, true)) {
      *error = ERROR_INVALID_NAME;  // "", ".", "..", "a/b", "a*"
      return false;
    }
    out->components.push_back(name);
    if (end == rest.size()) return true;
    start = end + 1;
  }
}

// "\\.\...": a path in the device namespace.
bool inDeviceNamespace(const std::u16string &path) {
  return path.size() >= 4 && isSeparator(path[0]) && isSeparator(path[1]) &&
         path[2] == u'.' && isSeparator(path[3]);
}

}  // namespace

bool isLiteral(const std::u16string &path) {
  return path.size() >= 4 && path.compare(0, 4, u"\\\\?\\") == 0;
}

// Parses path; a relative path is taken against base.
bool parsePath(const std::u16string &path,
               const std::vector<std::u16string> &base, ParsedPath *out,
               DWORD *error) {
  if (isLiteral(path)) return parseLiteral(path, out, error);
  size_t i = 0;
  size_t length = path.size();
  std::vector<std::u16string> components;
  if (length >= 2 && path[1] == u':') {
    if (fold(path[0]) != u'C') {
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
  } else {
    if (length == 0) {
      *error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    components = base;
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

bool parsePath(const std::u16string &path, ParsedPath *out, DWORD *error) {
  return parsePath(path, current(), out, error);
}

std::u16string normalizedKey(const std::u16string &path) {
  ParsedPath parsed;
  DWORD error = 0;
  if (!parsePath(path, &parsed, &error)) return u"";
  std::u16string key(u"C:\\");
  for (size_t i = 0; i < parsed.components.size(); i++) {
    if (i != 0) key += u'\\';
    key += foldName(parsed.components[i]);
  }
  return key;
}

bool deviceName(const std::u16string &path, std::u16string *device) {
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // In the device namespace only "\\.\NAME" itself is a device; a name
    // on a network share or in a literal path is an entry like any other.
    if (!inDeviceNamespace(path) ||
        path.find_first_of(u"\\/", 4) != std::u16string::npos) {
      return false;
    }
  }
  size_t cut = path.find_last_of(u"\\/");
  std::u16string name =
      cut == std::u16string::npos ? path : path.substr(cut + 1);
  if (cut == std::u16string::npos && name.size() >= 2 && name[1] == u':') {
    name = name.substr(2);
  }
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

bool fullPath(const std::u16string &path, std::u16string *full,
              size_t *filePart) {
  if (path.empty()) return false;
  std::u16string device;
  if (isLiteral(path)) {
    *full = path;  // the platform passes it on as it is
    size_t cut = path.find_last_of(u'\\');
    *filePart = cut + 1 < path.size() ? cut + 1 : std::u16string::npos;
    return true;
  }
  if (deviceName(path, &device) && !isSeparator(path.back()) &&
      !inDeviceNamespace(path)) {
    *full = u"\\\\.\\" + device;
    *filePart = std::u16string::npos;
    return true;
  }
  std::u16string root(u"C:");
  std::vector<std::u16string> components;
  size_t i = 0;
  bool share = false;        // "\\\\server\\share\\..."
  bool beyondShare = false;  // something follows the share's name
  bool trailing = false;
  if (path.size() >= 2 && path[1] == u':') {
    root = path.substr(0, 2);
    i = 2;
    if (i == path.size() || !isSeparator(path[i])) {
      if (fold(path[0]) == u'C') components = current();
      trailing = i == path.size();  // "C:" is its current directory
    }
  } else if (inDeviceNamespace(path)) {
    root = u"\\\\.";  // the device namespace: ".." stops at "\\.\"
    i = 4;
  } else if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    root = std::u16string(1, u'\\');
    i = 2;
    share = true;
  } else if (!isSeparator(path[0])) {
    components = current();
  }
  while (i < path.size()) {
    while (i < path.size() && isSeparator(path[i])) i++;
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) end++;
    std::u16string name = path.substr(i, end - i);
    bool last = end == path.size();
    i = end;
    if (share && components.size() < 2) {
      // The server's and the share's names stand as they are, and ".."
      // stops at them: they are the share's root.
      if (!name.empty()) components.push_back(name);
      continue;
    }
    beyondShare = share;
    if (name.empty() || name == u".") continue;
    if (name == u"..") {
      if (components.size() > (share ? 2u : 0u)) components.pop_back();
      continue;
    }
    if (last) {
      // The last name loses all its trailing dots and spaces; when nothing
      // is left, the path names the directory before it.
      while (!name.empty() && (name.back() == u'.' || name.back() == u' ')) {
        name.pop_back();
      }
      if (name.empty()) {
        trailing = true;
        continue;
      }
    } else if (name.back() == u'.') {
      name.pop_back();  // an inner name loses one trailing dot
    }
    components.push_back(name);
  }
  // The root of a share, reached by what followed it, ends in a separator
  // as "C:\\" does.
  if (isSeparator(path.back()) || (beyondShare && components.size() == 2)) {
    trailing = true;
  }
  std::u16string text = root + u"\\";
  size_t lastStart = std::u16string::npos;
  for (size_t k = 0; k < components.size(); k++) {
    if (k != 0) text += u'\\';
    lastStart = text.size();
    text += components[k];
  }
  if ((trailing && !components.empty()) || (share && components.size() < 2)) {
    if (trailing && !components.empty()) text += u'\\';
    lastStart = std::u16string::npos;  // nor has a server a file part
  }
  *full = text;
  *filePart = lastStart;
  return true;
}

bool splitLast(const std::u16string &path, std::u16string *parent,
               std::u16string *name) {
  bool literal = isLiteral(path);
  std::u16string trimmed(path);
  while (trimmed.size() > 1 && isSeparator(trimmed.back()) &&
         trimmed[trimmed.size() - 2] != u':') {
    trimmed.pop_back();
  }
  size_t cut =
      literal ? trimmed.find_last_of(u'\\') : trimmed.find_last_of(u"\\/");
  if (literal && cut < 6) return false;  // "\\?\C:" has no last name
  if (cut == std::u16string::npos) {
    size_t colon = trimmed.find(u':');
    *parent = colon == std::u16string::npos ? u"." : trimmed.substr(0, 2);
    *name = colon == std::u16string::npos ? trimmed : trimmed.substr(2);
  } else {
    *parent = trimmed.substr(0, cut + 1);
    *name = trimmed.substr(cut + 1);
  }
  return creatableName(*name, literal);
}

void resetCurrentDirectory() { current().clear(); }

}  // namespace detail

void setCurrentDirectory(const std::string &path) {
  detail::Guard guard(detail::processLock());
  detail::ParsedPath parsed;
  DWORD error = 0;
  if (detail::parsePath(widen(path), &parsed, &error)) {
    detail::current() = parsed.components;
  }
}

}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

namespace {

// GetFullPathNameW itself, under the lock; the staged action runs after it.
DWORD makeFullPathName(LPCWSTR fileName, DWORD length, LPWSTR buffer,
                       LPWSTR *filePart) {
  DWORD error = 0;
  if (callFails(Op::GetFullPathNameW, &error)) {
    SetLastError(error);
    return 0;
  }
  if (fileName == nullptr || (buffer == nullptr && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full;
  size_t part = 0;
  if (!fullPath(fileName, &full, &part)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // Too small: the length needed, terminator included, and no output.
  if (full.size() + 1 > length) return static_cast<DWORD>(full.size() + 1);
  requireRoom(buffer, length * sizeof(WCHAR), "GetFullPathNameW");
  std::memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
  if (filePart != nullptr) {
    *filePart = part == std::u16string::npos ? nullptr : buffer + part;
  }
  return static_cast<DWORD>(full.size());
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR fileName, DWORD length, LPWSTR buffer,
                       LPWSTR *filePart) {
  Guard guard(processLock());
  DWORD result = makeFullPathName(fileName, length, buffer, filePart);
  DWORD lastError = GetLastError();  // the call's, whatever the action does
  runAfterFullPathName();
  SetLastError(lastError);
  return result;
}
