// A run of the installer's custom action as the installer makes it: the
// session's CustomActionData set, SetPermissionsCA called with the
// session's handle, and what it sent to the installer read back.
#pragma once

#include <string>
#include <vector>

#include "emulated_control.h"

namespace action {

// What one run left.
struct Run {
  UINT status = 0xDEADBEEF;                 // the action's return value
  std::vector<std::string> log;             // INSTALLMESSAGE_INFO texts
  std::vector<std::string> progress;        // ACTIONDATA field 1, in order
  std::vector<emulated::Message> starts;    // ACTIONSTART messages
  std::vector<emulated::Message> messages;  // everything, in order
};

// Sets CustomActionData to data (UTF-8) and runs the action.
Run run(const std::string &data);

// Runs the action on whatever the session holds (no property set).
Run runAsIs();

// The summary line the action logs for one request: the objects it
// changed and left alone, and its time.
std::string itemSummary(const std::string &path, const std::string &mode,
                        const std::string &result, unsigned long long changed,
                        unsigned long long leftAlone, unsigned ms = 0);

// The line for a path it could not change, and why ("access denied, error
// 5", "a link", ...).
std::string notChanged(const std::string &why, const std::string &path);

}  // namespace action
