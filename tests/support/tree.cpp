/*
 * Turns listing lines into objects on the emulated volume. build wraps its lines as entries
 * without security or refusals, so both builders share one loop.
 */
#include "tree.h"

#include "sddl.h"

namespace tree {

std::string path(const std::string &root, const std::string &line) {
  std::string relative = line;
  if (!relative.empty() && relative.back() == '/') relative.pop_back();
  for (char &c : relative)
    if (c == '/') c = '\\';
  return root + "\\" + relative;
}

bool build(const std::string &root, const std::vector<std::string> &lines) {
  std::vector<Entry> entries;
  for (const std::string &line : lines) entries.push_back({line, "", {}});
  return buildEntries(root, entries);
}

bool buildEntries(const std::string &root, const std::vector<Entry> &entries) {
  for (const Entry &entry : entries) {
    // Read from the raw line because path drops the trailing slash: "a/b/" below "C:\t" becomes
    // the directory "C:\t\a\b".
    bool directory = !entry.line.empty() && entry.line.back() == '/';
    std::string object = path(root, entry.line);
    if (!(directory ? emulated::addDirectory(object)
                    : emulated::addFile(object)))
      return false;
    if (!entry.security.empty() &&
        !emulated::setSecurity(object, sddl::security(entry.security)))
      return false;
    // Armed last, so that a refusal cannot hit this entry's own creation or setSecurity.
    for (emulated::Op op : entry.refused) emulated::failOnPath(op, object);
  }
  return true;
}

}  // namespace tree
