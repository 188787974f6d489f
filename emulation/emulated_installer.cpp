// The installer a custom action runs in: one install session with its
// property table, the records the action makes, and the log of messages it
// sends, answered IDOK until a test cancels the installer. Also the clock
// of GetTickCount.

#include <chrono>
#include <map>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// The session's handle; records get handles above it.
const MSIHANDLE kInstallHandle = 1;
// The package's database, which only an immediate action may open.
const MSIHANDLE kDatabaseHandle = 0x7FFFFFFF;

// One field of a record.
struct Field {
  enum Kind { Empty, Text, Integer };
  Kind kind = Empty;
  std::u16string text;  // for Text
  int number = 0;       // for Integer
};

struct InstallerState {
  std::map<std::u16string, std::u16string> properties;  // name to value
  std::map<MSIHANDLE, std::vector<Field>> records;      // open records
  MSIHANDLE nextRecord = kInstallHandle + 1;            // never reused
  std::vector<Message> messages;                        // in order
  unsigned long cancelCountdown = 0;   // messages left before the cancel
  bool cancelled = false;              // every message now gets IDCANCEL
  int runMode = MSIRUNMODE_SCHEDULED;  // the one mode MsiGetMode reports
};

InstallerState &installer() {
  // Never destroyed, so that no operation outlives its state at exit.
  static InstallerState *state = new InstallerState();
  return *state;
}

struct ClockState {
  DWORD now = 0;         // reported by the next GetTickCount
  DWORD step = 0;        // added after each call
  DWORD perMessage = 0;  // added for each message the installer takes
};

ClockState &tickClock() {
  static ClockState *state = new ClockState();
  return *state;
}

// An installer operation failed by a test: returns error, which the thread's
// last error also holds, as the tests of every operation read it there.
UINT failedWith(DWORD error) {
  SetLastError(error);
  return error;
}

std::string fieldText(const Field &field) {
  switch (field.kind) {
    case Field::Text:
      return narrow(field.text);
    case Field::Integer:
      return std::to_string(field.number);
    default:
      return "";
  }
}

// What formatting one stretch of a template met: references in square
// brackets, and how many of them came out empty (a property with no value,
// a field the record lacks or leaves empty).
struct Formatted {
  std::string text;
  unsigned references = 0;
  unsigned missing = 0;
};

// Formats format[at, end): "[N]" with N a field of the record becomes that
// field's text, "[\c]" the character c, "[NAME]" the value of the property
// NAME ("" when it has none); the text put in is not formatted again. A
// group in braces that holds no reference is kept as it is, braces and
// all; one whose every reference has a value gives its text without the
// braces; one with any empty reference gives nothing.
Formatted formatStretch(const std::vector<std::string> &fields,
                        const std::string &format, size_t at, size_t end) {
  Formatted out;
  for (; at < end; at++) {
    if (format[at] == '{') {
      size_t close = format.find('}', at + 1);
      if (close != std::string::npos && close < end) {
        Formatted group = formatStretch(fields, format, at + 1, close);
        if (group.references == 0)
          out.text += format.substr(at, close - at + 1);
        else if (group.missing == 0)
          out.text += group.text;
        out.references += group.references;
        at = close;
        continue;
      }
    }
    if (format[at] == '[' && at + 3 < end && format[at + 1] == '\\' &&
        format[at + 3] == ']') {
      out.text += format[at + 2];
      out.references++;
      at += 3;
      continue;
    }
    size_t close = format.find(']', at + 1);
    if (format[at] != '[' || close == std::string::npos || close >= end ||
        close == at + 1 || format.find('[', at + 1) < close) {
      out.text += format[at];
      continue;
    }
    std::string name = format.substr(at + 1, close - at - 1);
    std::string value;
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      size_t index = std::stoul(name);
      if (index < fields.size()) value = fields[index];
    } else {
      auto found = installer().properties.find(widen(name));
      if (found != installer().properties.end()) value = narrow(found->second);
    }
    out.references++;
    if (value.empty()) out.missing++;
    out.text += value;
    at = close;
  }
  return out;
}

// Field 0 of fields as a template (see formatStretch).
std::string formatRecord(const std::vector<std::string> &fields) {
  return formatStretch(fields, fields[0], 0, fields[0].size()).text;
}

}  // namespace

void resetInstaller() { installer() = InstallerState(); }
void resetClock() { tickClock() = ClockState(); }

}  // namespace detail

void setTickCount(DWORD start, DWORD step, DWORD perMessage) {
  detail::Guard guard(detail::processLock());
  detail::tickClock().now = start;
  detail::tickClock().step = step;
  detail::tickClock().perMessage = perMessage;
}

MSIHANDLE installHandle() { return detail::kInstallHandle; }

void setProperty(const std::string &name, const std::string &value) {
  detail::Guard guard(detail::processLock());
  detail::installer().properties[widen(name)] = widen(value);
}

std::vector<Message> messages() {
  detail::Guard guard(detail::processLock());
  return detail::installer().messages;
}

void cancelAtMessage(unsigned long nth) {
  detail::Guard guard(detail::processLock());
  detail::installer().cancelCountdown = nth;
  detail::installer().cancelled = false;
}

void setRunMode(int mode) {
  detail::Guard guard(detail::processLock());
  detail::installer().runMode = mode;
}

unsigned openRecords() {
  detail::Guard guard(detail::processLock());
  return static_cast<unsigned>(detail::installer().records.size());
}

}  // namespace emulated

DWORD GetTickCount(void) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD now = tickClock().now;
  tickClock().now += tickClock().step;
  return now;
}

void GetSystemTimeAsFileTime(FILETIME *time) {
  // 100 ns units since 1601: the Unix epoch is 11644473600 s later.
  uint64_t units = static_cast<uint64_t>(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() /
                       100) +
                   116444736000000000ull;
  time->dwLowDateTime = static_cast<DWORD>(units);
  time->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

DWORD GetCurrentProcessId(void) { return 0x1234; }

UINT MsiGetPropertyW(MSIHANDLE install, LPCWSTR name, LPWSTR value,
                     LPDWORD valueLength) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(emulated::Op::MsiGetPropertyW, &error))
    return failedWith(error);
  if (install != kInstallHandle) return ERROR_INVALID_HANDLE;
  if (name == nullptr || (value != nullptr && valueLength == nullptr))
    return ERROR_INVALID_PARAMETER;
  std::u16string text;
  auto found = installer().properties.find(name);
  if (found != installer().properties.end()) text = found->second;
  DWORD length = static_cast<DWORD>(text.size());
  if (value == nullptr) {
    if (valueLength != nullptr) *valueLength = length;
    return ERROR_SUCCESS;
  }
  DWORD room = *valueLength;
  requireRoom(value, static_cast<size_t>(room) * sizeof(WCHAR),
              "MsiGetPropertyW");
  *valueLength = length;
  if (room > length) {
    std::memcpy(value, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return ERROR_SUCCESS;
  }
  if (room > 0) {
    std::memcpy(value, text.c_str(), (room - 1) * sizeof(WCHAR));
    value[room - 1] = 0;
  }
  return ERROR_MORE_DATA;
}

UINT MsiSetPropertyW(MSIHANDLE install, LPCWSTR name, LPCWSTR value) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(emulated::Op::MsiSetPropertyW, &error))
    return failedWith(error);
  if (install != kInstallHandle) return ERROR_INVALID_HANDLE;
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_PARAMETER;
  if (value == nullptr || value[0] == 0)
    installer().properties.erase(name);
  else
    installer().properties[name] = value;
  return ERROR_SUCCESS;
}

MSIHANDLE MsiCreateRecord(UINT fields) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(emulated::Op::MsiCreateRecord, &error))
    return failedWith(error), 0;
  MSIHANDLE handle = installer().nextRecord++;
  installer().records[handle] = std::vector<Field>(fields + 1);
  return handle;
}

// A setter of op: after the call's countdown, set names a field of record
// (ERROR_INVALID_HANDLE for an unknown record, ERROR_INVALID_PARAMETER past
// its last field).
template <typename Set>
static UINT setField(emulated::Op op, MSIHANDLE record, UINT field, Set set) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(op, &error)) return failedWith(error);
  auto found = installer().records.find(record);
  if (found == installer().records.end()) return ERROR_INVALID_HANDLE;
  if (field >= found->second.size()) return ERROR_INVALID_PARAMETER;
  set(found->second[field]);
  return ERROR_SUCCESS;
}

UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, LPCWSTR value) {
  using emulated::detail::Field;
  return setField(
      emulated::Op::MsiRecordSetStringW, record, field, [value](Field &target) {
        target.kind =
            value == nullptr || value[0] == 0 ? Field::Empty : Field::Text;
        target.text = value == nullptr ? u"" : value;
      });
}

UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value) {
  using emulated::detail::Field;
  return setField(emulated::Op::MsiRecordSetInteger, record, field,
                  [value](Field &target) {
                    target.kind = Field::Integer;
                    target.number = value;
                  });
}

int MsiProcessMessage(MSIHANDLE install, INSTALLMESSAGE kind,
                      MSIHANDLE record) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(emulated::Op::MsiProcessMessage, &error))
    return failedWith(error), -1;
  auto found = installer().records.find(record);
  if (install != kInstallHandle || found == installer().records.end())
    return -1;
  emulated::Message message;
  message.kind = kind;
  for (const Field &field : found->second)
    message.fields.push_back(fieldText(field));
  message.text = formatRecord(message.fields);
  installer().messages.push_back(message);
  tickClock().now += tickClock().perMessage;

  InstallerState &state = installer();
  if (!state.cancelled && state.cancelCountdown != 0 &&
      --state.cancelCountdown == 0)
    state.cancelled = true;
  return state.cancelled ? IDCANCEL : IDOK;
}

UINT MsiCloseHandle(MSIHANDLE handle) {
  using namespace emulated::detail;
  Guard guard(processLock());
  DWORD error = 0;
  if (callFails(emulated::Op::MsiCloseHandle, &error)) return failedWith(error);
  if (handle == 0 || handle == kInstallHandle || handle == kDatabaseHandle)
    return ERROR_SUCCESS;
  if (installer().records.erase(handle) == 0) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}

BOOL MsiGetMode(MSIHANDLE install, MSIRUNMODE mode) {
  using namespace emulated::detail;
  Guard guard(processLock());
  return install == kInstallHandle && installer().runMode == (int)mode;
}

MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install) {
  using namespace emulated::detail;
  Guard guard(processLock());
  return install == kInstallHandle && installer().runMode == 0 ? kDatabaseHandle
                                                               : 0;
}
