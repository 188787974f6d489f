/*
 * Calls the custom action on the emulated installer session, sorts the messages it sent by kind,
 * and builds the texts of its log lines for comparison.
 */
#include "action_call.h"

#include "msi/set_permissions_ca.h"

namespace action {

Run runAsIs() {
  Run run;
  // The message list may already hold earlier entries, so its length here marks where this run's
  // begin.
  size_t before = emulated::messages().size();
  run.status = SetPermissionsCA(emulated::installHandle());
  std::vector<emulated::Message> all = emulated::messages();
  run.messages.assign(all.begin() + before, all.end());
  for (const emulated::Message &message : run.messages) {
    if (message.kind == INSTALLMESSAGE_INFO) run.log.push_back(message.text);
    // A message without field 1 adds a placeholder, so progress keeps one entry per ACTIONDATA
    // message.
    if (message.kind == INSTALLMESSAGE_ACTIONDATA)
      run.progress.push_back(message.fields.size() > 1 ? message.fields[1]
                                                       : "<no field 1>");
    if (message.kind == INSTALLMESSAGE_ACTIONSTART)
      run.starts.push_back(message);
  }
  return run;
}

Run run(const std::string &data) {
  emulated::setProperty("CustomActionData", data);
  return runAsIs();
}

std::string itemSummary(const std::string &path, const std::string &mode,
                        const std::string &result, unsigned long long changed,
                        unsigned long long leftAlone, unsigned ms) {
  // The wording is fixed whatever the count: changed 1 and leftAlone 0 give "1 objects changed, 0
  // left alone".
  return "setperm: " + path + " (" + mode + "): " + result + ", " +
         std::to_string(changed) + " objects changed, " +
         std::to_string(leftAlone) + " left alone, " + std::to_string(ms) +
         " ms";
}

std::string notChanged(const std::string &why, const std::string &path) {
  return "setperm: not changed (" + why + "): " + path;
}

}  // namespace action
