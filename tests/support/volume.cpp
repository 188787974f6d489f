/*
 * Renders the emulated volume's state as strings that tests can compare directly, with a failed
 * lookup turned into text too.
 */
#include "volume.h"

#include "emulated_control.h"
#include "sddl.h"

std::string securityOf(const std::string &path) {
  emulated::Security security;
  if (!emulated::getSecurity(path, &security))
    return "<no object " + path + ">";
  return sddl::format(security);
}

std::string daclOf(const std::string &path) {
  emulated::Security security;
  // Returning "" here would look like an existing object whose DACL is absent.
  if (!emulated::getSecurity(path, &security))
    return "<no object " + path + ">";
  return sddl::formatDacl(security);
}

std::vector<std::string> writtenTargets() {
  std::vector<std::string> targets;
  for (const emulated::Write &write : emulated::writeLog())
    targets.push_back(write.target);
  return targets;
}
