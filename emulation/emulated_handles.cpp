// Handles on the volume's objects: opening by path (CreateFileW), by a name
// relative to an open directory (NtOpenFile) and by identity (OpenFileById);
// what a handle reports of its object (its attributes, its kind and count of
// names, its identity, its final path, its names); and closing. A handle holds
// its object, so the object outlives its removal from the volume until the
// handle is closed. Opens are checked against the share modes of the handles
// already open on the object, as the platform checks them.

#include <cstddef>
#include <map>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

const DWORD kMaximumAllowed = 0x02000000;
const char16_t kVolumeDevice[] = u"\\Device\\HarddiskVolume1";
const ULONG_PTR kFileOpened = 1;  // IO_STATUS_BLOCK.Information of an open
// The rights that take part in sharing; no other right (attributes, the
// DACL, synchronizing) does.
const DWORD kReadRights = 0x0001 | 0x0020;   // read data, execute
const DWORD kWriteRights = 0x0002 | 0x0004;  // write data, append data
const NTSTATUS kNameTooLong = static_cast<NTSTATUS>(0xC0000106);

// S-1-5-32-544.
const std::vector<uint8_t> kAdministrators = {1,  2, 0, 0, 0,    0,    0, 5,
                                              32, 0, 0, 0, 0x20, 0x02, 0, 0};

struct HandleState {
  std::map<uintptr_t, Handle> handles;  // open handles by value
  unsigned limit = 0;                   // most open handles; 0: no limit
  uintptr_t next = 0x1000;              // value of the next handle
  // The token's owners for new files: its default owner, and whether it
  // may name Administrators.
  std::vector<uint8_t> defaultOwner = kAdministrators;
  bool administratorsAssignable = true;
};

HandleState &state() {
  // Never destroyed, so that no operation outlives its state at exit.
  static HandleState *handles = new HandleState();
  return *handles;
}

// The specific rights that generic rights stand for on a file object.
DWORD grantedAccess(DWORD access) {
  DWORD granted = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                             GENERIC_ALL | kMaximumAllowed);
  if (access & (GENERIC_ALL | kMaximumAllowed)) granted |= FILE_ALL_ACCESS;
  if (access & GENERIC_READ) granted |= 0x00120089;     // file generic read
  if (access & GENERIC_WRITE) granted |= 0x00120116;    // file generic write
  if (access & GENERIC_EXECUTE) granted |= 0x001200A0;  // file generic execute
  return granted;
}

// True when an open of node with the rights access (generic rights mapped)
// and share mode share conflicts with the handles open on it: it asks for a
// right that one of them does not share, or does not share a right one of
// them holds. An open with none of the rights that take part is never
// refused, and its share mode restricts no one. A device keeps no share
// modes here.
bool sharingViolation(const Node *node, DWORD access, DWORD share) {
  const ShareAccess &open = node->share;
  if (!node->device.empty() || open.opens == 0) return false;
  bool read = access & kReadRights;
  bool write = access & kWriteRights;
  bool remove = access & DELETE;
  if (!read && !write && !remove) return false;
  return (read && open.sharedRead < open.opens) ||
         (write && open.sharedWrite < open.opens) ||
         (remove && open.sharedDelete < open.opens) ||
         (open.readers > 0 && !(share & FILE_SHARE_READ)) ||
         (open.writers > 0 && !(share & FILE_SHARE_WRITE)) ||
         (open.deleters > 0 && !(share & FILE_SHARE_DELETE));
}

// Adds the handle to, or takes it out of (by -1), its object's share counts.
void countShare(const Handle &handle, int step) {
  ShareAccess &open = handle.object->share;
  DWORD access = handle.access;
  if (!(access & (kReadRights | kWriteRights | DELETE))) return;
  open.opens += step;
  if (access & kReadRights) open.readers += step;
  if (access & kWriteRights) open.writers += step;
  if (access & DELETE) open.deleters += step;
  if (handle.share & FILE_SHARE_READ) open.sharedRead += step;
  if (handle.share & FILE_SHARE_WRITE) open.sharedWrite += step;
  if (handle.share & FILE_SHARE_DELETE) open.sharedDelete += step;
}

// Opens beyond the limit a test set fail.
bool limitReached() {
  return state().limit != 0 && state().handles.size() >= state().limit;
}

// A new handle on object, with the rights access stands for and the share
// mode share; the caller checked the share modes.
HANDLE addHandle(const std::shared_ptr<Node> &object, DWORD access, DWORD share,
                 const std::u16string &path, uint64_t serial) {
  uintptr_t value = state().next;
  state().next += 4;
  Handle &handle = state().handles[value];
  handle.object = object;
  handle.access = grantedAccess(access);
  handle.share = share;
  handle.path = path;
  handle.serial = serial;
  countShare(handle, 1);
  return reinterpret_cast<HANDLE>(value);
}

// In Wine's view, what the handle's name is made from: path (an absolute
// path, names as they stand) resolved now, every link followed. Wine
// records it when the object is opened and never again, whatever is moved
// later; the object itself stays the one opened.
void recordWineName(HANDLE value, const std::u16string &path) {
  if (!wineLinkView()) return;
  Handle *handle = findHandle(value);
  if (handle == nullptr) return;
  std::u16string literal =
      path.compare(0, 4, u"\\\\?\\") == 0 ? path : u"\\\\?\\" + path;
  if (!realPath(literal, &handle->wineName)) handle->wineName.clear();
}

// A directory's path and a name in it, with one separator between.
std::u16string joinName(const std::u16string &directory,
                        const std::u16string &name) {
  if (!directory.empty() && directory.back() == u'\\') return directory + name;
  return directory + u'\\' + name;
}

// The name a handle reaches its object by: the one it was opened by while
// that still names it, else the oldest.
const Entry *nameOf(const Handle &handle) {
  const Node *node = handle.object.get();
  for (const Entry *entry : node->names) {
    if (entry->serial == handle.serial) return entry;
  }
  return node->names.empty() ? nullptr : node->names.front();
}

// A name as Wine reports it in a path: the last name without its trailing
// dots and spaces, each name before it without one trailing dot (Wine names
// "d..\e .\f. " as "d.\e \f"). A name of dots and spaces alone stays as
// it is.
std::u16string wineName(const std::u16string &name, bool last) {
  size_t end = name.size();
  if (last) {
    while (end > 0 && (name[end - 1] == u'.' || name[end - 1] == u' ')) end--;
  } else if (end > 0 && name[end - 1] == u'.') {
    end--;
  }
  bool dotsAndSpaces = true;
  for (char16_t c : name)
    dotsAndSpaces = dotsAndSpaces && (c == u'.' || c == u' ');
  return end == 0 || dotsAndSpaces ? name : name.substr(0, end);
}

// The path of the handle's object on its volume, after the volume's name:
// "\" for the root. Wine's view of links reports each name as Wine does.
std::u16string volumePath(const Handle &handle) {
  std::u16string path;
  if (wineLinkView()) {
    // What the name was made from at the open, "C:" left out.
    if (handle.wineName.size() <= 3) return u"\\";
    path = handle.wineName.substr(2);
  } else {
    const Entry *entry = nameOf(handle);
    if (entry == nullptr) return u"\\";
    path = joinName(absoluteWidePath(entry->parent).substr(2), entry->name);
    return path;
  }
  std::u16string reported;
  size_t start = 1;  // after the leading separator
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    bool last = end == std::u16string::npos;
    if (last) end = path.size();
    reported += u'\\';
    reported += wineName(path.substr(start, end - start), last);
    start = end + 1;
  }
  return reported;
}

// The next 8-byte boundary, where each name record starts.
size_t aligned(size_t bytes) { return (bytes + 7) & ~size_t(7); }

// A failed open of a Win32 operation: sets the thread's last error.
HANDLE failOpen(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// The native status of a platform error: a native call armed by failCall
// or failOnPath returns the status of the armed error.
NTSTATUS statusOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return STATUS_TOO_MANY_OPENED_FILES;
    case ERROR_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return STATUS_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
      return STATUS_NO_MEMORY;
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_INSUFFICIENT_BUFFER:
      return STATUS_BUFFER_TOO_SMALL;
    case ERROR_INVALID_NAME:
      return STATUS_OBJECT_NAME_INVALID;
    case ERROR_NO_MORE_FILES:
      return STATUS_NO_MORE_FILES;
    case ERROR_CANT_RESOLVE_FILENAME:
      return STATUS_REPARSE_POINT_NOT_RESOLVED;
    case ERROR_SHARING_VIOLATION:
      return STATUS_SHARING_VIOLATION;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// The attributes (FileBasicInfo) or the names and kind (FileStandardInfo)
// of the handle's object, as GetFileInformationByHandleEx reports them.
BOOL describe(const Handle &handle, FILE_INFO_BY_HANDLE_CLASS informationClass,
              PVOID information, DWORD length) {
  const Node *node = handle.object.get();
  if (node->removed) return failWith(ERROR_FILE_NOT_FOUND);
  DWORD error = 0;
  if (objectFails(Op::GetFileInformationByHandleEx, node, &error)) {
    return failWith(error);
  }
  if (informationClass == FileBasicInfo) {
    if (length < sizeof(FILE_BASIC_INFO)) return failWith(ERROR_BAD_LENGTH);
    FILE_BASIC_INFO basic;
    std::memset(&basic, 0, sizeof(basic));
    basic.FileAttributes = node->attributes;
    requireRoom(information, sizeof(basic), "GetFileInformationByHandleEx");
    std::memcpy(information, &basic, sizeof(basic));
    return TRUE;
  }
  if (length < sizeof(FILE_STANDARD_INFO)) return failWith(ERROR_BAD_LENGTH);
  FILE_STANDARD_INFO standard;
  std::memset(&standard, 0, sizeof(standard));
  standard.NumberOfLinks =
      node->names.empty() ? 1 : static_cast<DWORD>(node->names.size());
  standard.Directory = node->directory && !node->link;
  requireRoom(information, sizeof(standard), "GetFileInformationByHandleEx");
  std::memcpy(information, &standard, sizeof(standard));
  return TRUE;
}

// CreateFileW with CREATE_NEW: a new file, never one that exists, with the
// DACL of the caller's descriptor (if any) over the default security.
HANDLE createFile(const std::u16string &path, DWORD access, DWORD share,
                  const SECURITY_ATTRIBUTES *attributes) {
  std::u16string device;
  if (deviceName(path, &device)) return failOpen(ERROR_FILE_EXISTS);
  emulated::Security security;
  std::vector<uint8_t> owner;
  DWORD error = 0;
  const BYTE *descriptor =
      attributes == nullptr
          ? nullptr
          : static_cast<const BYTE *>(attributes->lpSecurityDescriptor);
  if (descriptor != nullptr && (!applyDacl(descriptor, &security, &error) ||
                                !ownerOf(descriptor, &owner, &error))) {
    return failOpen(error);
  }
  // An owner the token cannot give is refused before anything is made.
  if (!owner.empty() && owner != state().defaultOwner &&
      !(owner == kAdministrators && state().administratorsAssignable)) {
    return failOpen(ERROR_INVALID_OWNER);
  }
  if (limitReached()) return failOpen(ERROR_TOO_MANY_OPEN_FILES);
  Node *node = createFileNode(path, &error);
  if (node == nullptr) return failOpen(error);
  if (descriptor != nullptr) {
    security.group = node->security.group;
    node->security = security;
  }
  node->security.owner = owner.empty() ? state().defaultOwner : owner;
  std::u16string opened;
  size_t part = 0;
  if (!fullPath(path, &opened, &part)) opened = absoluteWidePath(node);
  return addHandle(sharedNode(node), access, share, opened,
                   node->names.front()->serial);
}

}  // namespace

Handle *findHandle(HANDLE value) {
  auto it = state().handles.find(reinterpret_cast<uintptr_t>(value));
  return it == state().handles.end() ? nullptr : &it->second;
}

void resetHandles() {
  for (auto &open : state().handles) countShare(open.second, -1);
  state().handles.clear();
  state().limit = 0;
  state().defaultOwner = kAdministrators;
  state().administratorsAssignable = true;
}

bool deleteShared(const Node *node) {
  return node->share.sharedDelete == node->share.opens;
}

}  // namespace detail

void setTokenOwners(const std::vector<uint8_t> &defaultOwner,
                    bool administratorsAssignable) {
  detail::Guard guard(detail::processLock());
  detail::state().defaultOwner = defaultOwner;
  detail::state().administratorsAssignable = administratorsAssignable;
}

unsigned openHandles() {
  detail::Guard guard(detail::processLock());
  return static_cast<unsigned>(detail::state().handles.size());
}

void setHandleLimit(unsigned n) {
  detail::Guard guard(detail::processLock());
  detail::state().limit = n;
}

}  // namespace emulated

using emulated::Op;
using namespace emulated::detail;

HANDLE CreateFileW(LPCWSTR fileName, DWORD access, DWORD share,
                   PVOID securityAttributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::CreateFileW, &error)) return failOpen(error);
  // This volume opens objects, or makes a new file (no other disposition).
  if (fileName == nullptr ||
      (disposition != OPEN_EXISTING && disposition != CREATE_NEW)) {
    return failOpen(ERROR_INVALID_PARAMETER);
  }
  std::u16string path(fileName);
  if (pathFails(Op::CreateFileW, path, &error)) return failOpen(error);
  if (disposition == CREATE_NEW) {
    return createFile(
        path, access, share,
        static_cast<const SECURITY_ATTRIBUTES *>(securityAttributes));
  }
  std::u16string device;
  std::shared_ptr<Node> object;
  std::u16string opened;
  size_t part = 0;
  uint64_t serial = 0;
  if (deviceName(path, &device)) {
    object = sharedNode(deviceNode(device));
    opened = absoluteWidePath(object.get());
  } else {
    runBeforeOpen(path);
    bool followLast =
        !(flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) || wineLinkView();
    Node *node = resolve(path, followLast, &error);
    if (node == nullptr) return failOpen(error);
    // A directory opens only for backup semantics.
    if (node->directory && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
      return failOpen(ERROR_ACCESS_DENIED);
    }
    Entry *entry = resolveEntry(path, &error);
    if (entry != nullptr && entry->object.get() == node) serial = entry->serial;
    object = sharedNode(node);
    if (!fullPath(path, &opened, &part)) opened = absoluteWidePath(node);
  }
  if (sharingViolation(object.get(), grantedAccess(access), share)) {
    return failOpen(ERROR_SHARING_VIOLATION);
  }
  if (limitReached()) return failOpen(ERROR_TOO_MANY_OPEN_FILES);
  HANDLE handle = addHandle(object, access, share, opened, serial);
  if (device.empty()) recordWineName(handle, opened);
  return handle;
}

// NtOpenFile of a full native name, "\??\C:\d\f": the name as it stands,
// no device names and no names trimmed, a link at its end followed when
// followLast is set.
static NTSTATUS openNativeName(PHANDLE file, ACCESS_MASK access,
                               const std::u16string &name,
                               PIO_STATUS_BLOCK ioStatus, ULONG share,
                               ULONG options, bool followLast) {
  if (name.compare(0, 4, u"\\??\\") != 0) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  std::u16string literal = u"\\\\?\\" + name.substr(4);
  DWORD error = 0;
  if (pathFails(Op::NtOpenFile, literal, &error)) return statusOf(error);
  runBeforeOpen(literal);
  Node *node = resolve(literal, followLast, &error);
  if (node == nullptr) return statusOf(error);
  if ((options & FILE_DIRECTORY_FILE) && !node->directory)
    return STATUS_NOT_A_DIRECTORY;
  if ((options & FILE_NON_DIRECTORY_FILE) && node->directory)
    return STATUS_FILE_IS_A_DIRECTORY;
  uint64_t serial = 0;
  Entry *entry = resolveEntry(literal, &error);
  if (entry != nullptr && entry->object.get() == node) serial = entry->serial;
  std::shared_ptr<Node> object = sharedNode(node);
  if (sharingViolation(object.get(), grantedAccess(access), share))
    return STATUS_SHARING_VIOLATION;
  if (limitReached()) return STATUS_TOO_MANY_OPENED_FILES;
  // Recorded as a relative open records its path: "C:\d\f".
  std::u16string opened = name.substr(4);
  *file = addHandle(object, access, share, opened, serial);
  if (wineLinkView()) runBeforeWineName(literal);
  recordWineName(*file, literal);
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = kFileOpened;
  return STATUS_SUCCESS;
}

namespace {

// A native status and the platform's error for it.
struct StatusError {
  NTSTATUS status;
  ULONG error;
};

// The platform's error for each native status the emulation returns, as
// the platform converts them (measured under Wine).
const StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED},
    {STATUS_FILE_DELETED, ERROR_ACCESS_DENIED},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_INSUFFICIENT_RESOURCES, 1450},  // ERROR_NO_SYSTEM_RESOURCES
    {STATUS_TOO_MANY_OPENED_FILES, ERROR_TOO_MANY_OPEN_FILES},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_NOT_A_DIRECTORY, 267},  // ERROR_DIRECTORY
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_NO_MORE_FILES, ERROR_NO_MORE_FILES},
    {STATUS_UNSUCCESSFUL, 31},  // ERROR_GEN_FAILURE
    {STATUS_REPARSE_POINT_NOT_RESOLVED, ERROR_CANT_RESOLVE_FILENAME},
};

}  // namespace

// Any status the table lacks is ERROR_MR_MID_NOT_FOUND, as on the platform.
ULONG RtlNtStatusToDosError(NTSTATUS status) {
  for (const StatusError &row : kStatusErrors) {
    if (row.status == status) return row.error;
  }
  return 317;  // ERROR_MR_MID_NOT_FOUND
}

NTSTATUS NtOpenFile(PHANDLE file, ACCESS_MASK access,
                    POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK ioStatus,
                    ULONG share, ULONG options) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::NtOpenFile, &error)) return statusOf(error);
  if (file == nullptr || attributes == nullptr || ioStatus == nullptr ||
      attributes->ObjectName == nullptr ||
      (attributes->ObjectName->Length != 0 &&
       attributes->ObjectName->Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  const UNICODE_STRING *objectName = attributes->ObjectName;
  std::u16string name(objectName->Buffer, objectName->Length / sizeof(WCHAR));
  bool followLast = !(options & FILE_OPEN_REPARSE_POINT) || wineLinkView();
  std::shared_ptr<Node> object;
  std::u16string opened;
  uint64_t serial = 0;
  if (attributes->RootDirectory == nullptr)
    return openNativeName(file, access, name, ioStatus, share, options,
                          followLast);
  Handle *root = findHandle(attributes->RootDirectory);
  if (root == nullptr) return STATUS_INVALID_HANDLE;
  // Held here: the staged action may close the root handle.
  std::shared_ptr<Node> directory = root->object;
  std::u16string rootPath = root->path;
  std::u16string rootWineName = root->wineName;
  if (directory->removed) return STATUS_FILE_DELETED;
  if (!directory->directory || directory->link || !directory->device.empty())
    return STATUS_INVALID_PARAMETER;
  if (name.empty()) {
    object = directory;  // the directory itself, opened anew
    opened = rootPath;
    serial = root->serial;
  } else {
    // The name as it stands: no trimming, no device names, one component.
    if (name == u"." || name == u".." || name.size() > 255) {
      return STATUS_OBJECT_NAME_INVALID;
    }
    for (char16_t c : name) {
      if (c < 0x20 ||
          std::u16string(u"\\/<>:\"|?*").find(c) != std::u16string::npos) {
        return STATUS_OBJECT_NAME_INVALID;
      }
    }
    // The entry's full path, for a fault or an action armed on a path
    // (built only then: at depth 10,000 it is 20,000 characters).
    if (pathFaultArmed(Op::NtOpenFile) || beforeOpenStaged()) {
      std::u16string literal =
          joinName(u"\\\\?\\" + absoluteWidePath(directory.get()), name);
      if (pathFails(Op::NtOpenFile, literal, &error)) return statusOf(error);
      runBeforeOpen(literal);
    }
    if (directory->removed) return STATUS_FILE_DELETED;
    Entry *entry = childEntry(directory.get(), name);
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    Node *node = entry->object.get();
    serial = entry->serial;
    if (node->link && followLast) {
      node = followLink(node, directory.get(), &error);
      if (node == nullptr) return statusOf(error);
      serial = 0;
    }
    object = sharedNode(node);
    opened = joinName(rootPath, name);
  }
  if ((options & FILE_DIRECTORY_FILE) && !object->directory) {
    return STATUS_NOT_A_DIRECTORY;
  }
  if ((options & FILE_NON_DIRECTORY_FILE) && object->directory) {
    return STATUS_FILE_IS_A_DIRECTORY;
  }
  if (sharingViolation(object.get(), grantedAccess(access), share)) {
    return STATUS_SHARING_VIOLATION;
  }
  if (limitReached()) return STATUS_TOO_MANY_OPENED_FILES;
  *file = addHandle(object, access, share, opened, serial);
  // Wine makes the name from the name the root's handle was opened by.
  if (name.empty() || rootWineName.empty()) {
    Handle *handle = findHandle(*file);
    if (handle != nullptr) handle->wineName = rootWineName;
  } else {
    recordWineName(*file, joinName(rootWineName, name));
  }
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = kFileOpened;
  return STATUS_SUCCESS;
}

HANDLE OpenFileById(HANDLE volumeHint, LPFILE_ID_DESCRIPTOR fileId,
                    DWORD access, DWORD share, PVOID /*securityAttributes*/,
                    DWORD flagsAndAttributes) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::OpenFileById, &error)) return failOpen(error);
  Handle *hint = findHandle(volumeHint);
  if (hint == nullptr || !hint->object->device.empty()) {
    return failOpen(ERROR_INVALID_HANDLE);
  }
  if (fileId == nullptr || fileId->Type != FileIdType) {
    return failOpen(ERROR_INVALID_PARAMETER);
  }
  // An identity no live object has: the platform reports a bad parameter.
  Node *node = liveNode(static_cast<uint64_t>(fileId->FileId.QuadPart));
  if (node == nullptr) return failOpen(ERROR_INVALID_PARAMETER);
  if (objectFails(Op::OpenFileById, node, &error)) return failOpen(error);
  if (node->link && !(flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT)) {
    node = followLink(node, parentOf(node), &error);
    if (node == nullptr) return failOpen(error);
  }
  if (node->directory && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
    return failOpen(ERROR_ACCESS_DENIED);
  }
  if (sharingViolation(node, grantedAccess(access), share)) {
    return failOpen(ERROR_SHARING_VIOLATION);
  }
  if (limitReached()) return failOpen(ERROR_TOO_MANY_OPEN_FILES);
  HANDLE handle =
      addHandle(sharedNode(node), access, share, absoluteWidePath(node), 0);
  recordWineName(handle, absoluteWidePath(node));
  return handle;
}

BOOL GetFileInformationByHandleEx(HANDLE file,
                                  FILE_INFO_BY_HANDLE_CLASS informationClass,
                                  PVOID information, DWORD length) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetFileInformationByHandleEx, &error)) {
    return failWith(error);
  }
  Handle *handle = findHandle(file);
  if (handle == nullptr) return failWith(ERROR_INVALID_HANDLE);
  if (information == nullptr) return failWith(ERROR_INVALID_PARAMETER);
  if (informationClass == FileBasicInfo ||
      informationClass == FileStandardInfo) {
    return describe(*handle, informationClass, information, length);
  }
  if (informationClass == FileIdBothDirectoryInfo ||
      informationClass == FileIdBothDirectoryRestartInfo) {
    return listDirectory(handle,
                         informationClass == FileIdBothDirectoryRestartInfo,
                         information, length);
  }
  return failWith(ERROR_INVALID_PARAMETER);
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD length,
                                DWORD flags) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::GetFinalPathNameByHandleW, &error)) {
    SetLastError(error);
    return 0;
  }
  Handle *handle = findHandle(file);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_NT) ||
      (path == nullptr && length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // only the native volume name
    return 0;
  }
  const Node *node = handle->object.get();
  DWORD failure = node->removed           ? ERROR_FILE_NOT_FOUND
                  : !node->device.empty() ? ERROR_INVALID_FUNCTION
                  : wineLinkView() && handle->wineName.empty()
                      ? ERROR_PATH_NOT_FOUND
                      : 0;
  if (failure == 0 &&
      objectFails(Op::GetFinalPathNameByHandleW, node, &error)) {
    failure = error;
  }
  if (failure != 0) {
    SetLastError(failure);
    return 0;
  }
  std::u16string text = kVolumeDevice + volumePath(*handle);
  // Too small: the length needed, terminator included.
  if (text.size() + 1 > length) return static_cast<DWORD>(text.size() + 1);
  requireRoom(path, length * sizeof(WCHAR), "GetFinalPathNameByHandleW");
  std::memcpy(path, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

// Copies one fixed-size record of NtQueryInformationFile into the caller's
// buffer, which must hold it whole.
template <typename Record>
static NTSTATUS answerWith(const Record &record, PVOID information,
                           ULONG length, PIO_STATUS_BLOCK ioStatus) {
  if (length < sizeof(Record)) return STATUS_INFO_LENGTH_MISMATCH;
  requireRoom(information, sizeof(Record), "NtQueryInformationFile");
  std::memcpy(information, &record, sizeof(Record));
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = sizeof(Record);
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK ioStatus,
                                PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS informationClass) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::NtQueryInformationFile, &error)) return statusOf(error);
  Handle *handle = findHandle(file);
  if (handle == nullptr) return STATUS_INVALID_HANDLE;
  if (informationClass != FileHardLinkInformation &&
      informationClass != FileInternalInformation &&
      informationClass != FileBasicInformation &&
      informationClass != FileStandardInformation) {
    return STATUS_INVALID_INFO_CLASS;
  }
  if (ioStatus == nullptr || (information == nullptr && length != 0)) {
    return STATUS_INVALID_PARAMETER;
  }
  const Node *node = handle->object.get();
  if (node->removed) return STATUS_FILE_DELETED;
  if (informationClass == FileHardLinkInformation && !node->device.empty()) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  if (objectFails(Op::NtQueryInformationFile, node, &error)) {
    return statusOf(error);
  }
  if (informationClass == FileBasicInformation) {
    FILE_BASIC_INFORMATION basic;
    std::memset(&basic, 0, sizeof(basic));
    basic.FileAttributes = node->attributes;
    return answerWith(basic, information, length, ioStatus);
  }
  if (informationClass == FileStandardInformation) {
    FILE_STANDARD_INFORMATION standard;
    std::memset(&standard, 0, sizeof(standard));
    standard.NumberOfLinks =
        node->names.empty() ? 1 : static_cast<ULONG>(node->names.size());
    standard.Directory = node->directory && !node->link;
    return answerWith(standard, information, length, ioStatus);
  }
  if (informationClass == FileInternalInformation) {
    FILE_INTERNAL_INFORMATION internal;
    internal.IndexNumber.QuadPart = static_cast<LONGLONG>(node->id);
    return answerWith(internal, information, length, ioStatus);
  }
  // One record per name, each at an 8-byte boundary after the header.
  const size_t header = offsetof(FILE_LINKS_INFORMATION, Entry);
  const size_t entryHeader = offsetof(FILE_LINK_ENTRY_INFORMATION, FileName);
  std::vector<BYTE> bytes(header, 0);
  size_t previous = SIZE_MAX;
  for (const Entry *entry : node->names) {
    size_t offset = aligned(bytes.size());
    size_t nameBytes = entry->name.size() * sizeof(WCHAR);
    bytes.resize(offset + entryHeader + nameBytes, 0);
    FILE_LINK_ENTRY_INFORMATION record;
    std::memset(&record, 0, sizeof(record));
    record.ParentFileId = static_cast<LONGLONG>(entry->parent->id);
    record.FileNameLength = static_cast<ULONG>(entry->name.size());
    std::memcpy(bytes.data() + offset, &record, entryHeader);
    std::memcpy(bytes.data() + offset + entryHeader, entry->name.data(),
                nameBytes);
    if (previous != SIZE_MAX) {
      ULONG step = static_cast<ULONG>(offset - previous);
      std::memcpy(bytes.data() + previous, &step, sizeof(step));
    }
    previous = offset;
  }
  FILE_LINKS_INFORMATION counts;
  counts.BytesNeeded = static_cast<ULONG>(bytes.size());
  counts.EntriesReturned = static_cast<ULONG>(node->names.size());
  if (length < header) return STATUS_BUFFER_TOO_SMALL;
  requireRoom(information, length, "NtQueryInformationFile");
  if (length < bytes.size()) {
    // Only the header: the room the names need.
    counts.EntriesReturned = 0;
    std::memcpy(information, &counts, header);
    ioStatus->Status = STATUS_BUFFER_OVERFLOW;
    ioStatus->Information = header;
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(bytes.data(), &counts, header);
  std::memcpy(information, bytes.data(), bytes.size());
  ioStatus->Status = STATUS_SUCCESS;
  ioStatus->Information = bytes.size();
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryObject(HANDLE object, OBJECT_INFORMATION_CLASS informationClass,
                       PVOID information, ULONG length, PULONG returnLength) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::NtQueryObject, &error)) return statusOf(error);
  Handle *handle = findHandle(object);
  if (handle == nullptr) return STATUS_INVALID_HANDLE;
  if (informationClass != ObjectNameInformation)
    return STATUS_INVALID_INFO_CLASS;
  if (information == nullptr && length != 0) return STATUS_INVALID_PARAMETER;
  const Node *node = handle->object.get();
  if (node->removed) return STATUS_FILE_DELETED;
  if (objectFails(Op::NtQueryObject, node, &error)) return statusOf(error);
  // In Wine's view a name made from a path that led to nothing is empty.
  std::u16string text = !node->device.empty() ? u"\\Device\\" + node->device
                        : !wineLinkView() ? kVolumeDevice + volumePath(*handle)
                        : handle->wineName.empty()
                            ? u""
                            : u"\\??\\C:" + volumePath(*handle);
  // A native name holds at most 32,767 characters.
  if (text.size() > 32767) return kNameTooLong;
  // The record, then the text and its terminator.
  ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION) +
                                    (text.size() + 1) * sizeof(WCHAR));
  if (returnLength != nullptr) *returnLength = needed;
  if (length < needed) return STATUS_BUFFER_OVERFLOW;
  requireRoom(information, needed, "NtQueryObject");
  BYTE *bytes = static_cast<BYTE *>(information);
  WCHAR *name =
      reinterpret_cast<WCHAR *>(bytes + sizeof(OBJECT_NAME_INFORMATION));
  std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  OBJECT_NAME_INFORMATION record;
  record.Name.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  record.Name.MaximumLength =
      static_cast<USHORT>(record.Name.Length + sizeof(WCHAR));
  record.Name.Buffer = name;
  std::memcpy(bytes, &record, sizeof(record));
  return STATUS_SUCCESS;
}

BOOL CloseHandle(HANDLE object) {
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(Op::CloseHandle, &error)) return failWith(error);
  auto it = state().handles.find(reinterpret_cast<uintptr_t>(object));
  if (it == state().handles.end()) return failWith(ERROR_INVALID_HANDLE);
  countShare(it->second, -1);
  state().handles.erase(it);
  return TRUE;
}
