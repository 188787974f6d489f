// The installer a custom action runs in: one install session with its
// property table, the records the action makes, and the log of messages it
// sends, answered IDOK until a test cancels the installer. Also the clock
// of GetTickCount.

#include <map>

#include "emulated_internal.h"

namespace emulated {
namespace detail {

namespace {

// The session's handle; records get handles above it.
const MSIHANDLE kInstallHandle = 1;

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
  unsigned long cancelCountdown = 0;  // messages left before the cancel
  bool cancelled = false;             // every message now gets IDCANCEL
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

// Field 0 of fields as a template: "[N]" with N a field of the record
// becomes that field's text, "[\c]" the character c, "[NAME]" the value of
// the property NAME ("" when it has none); the text put in is not
// formatted again.
std::string formatRecord(const std::vector<std::string> &fields) {
  const std::string &format = fields[0];
  std::string text;
  for (size_t at = 0; at < format.size(); at++) {
    size_t close = format.find(']', at + 1);
    if (format[at] == '[' && at + 3 < format.size() && format[at + 1] == '\\' &&
        format[at + 3] == ']') {
      text += format[at + 2];
      at += 3;
      continue;
    }
    if (format[at] != '[' || close == std::string::npos || close == at + 1 ||
        format.find('[', at + 1) < close) {
      text += format[at];
      continue;
    }
    std::string name = format.substr(at + 1, close - at - 1);
    if (name.find_first_not_of("0123456789") == std::string::npos) {
      size_t index = std::stoul(name);
      if (index < fields.size()) text += fields[index];
    } else {
      auto found = installer().properties.find(widen(name));
      if (found != installer().properties.end()) text += narrow(found->second);
    }
    at = close;
  }
  return text;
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
  if (handle == 0 || handle == kInstallHandle) return ERROR_SUCCESS;
  if (installer().records.erase(handle) == 0) return ERROR_INVALID_HANDLE;
  return ERROR_SUCCESS;
}
