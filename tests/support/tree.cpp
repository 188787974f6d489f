#include "tree.h"

#include "emulated_control.h"

namespace tree {

std::string path(const std::string &root, const std::string &line) {
  std::string relative = line;
  if (!relative.empty() && relative.back() == '/') relative.pop_back();
  for (char &c : relative)
    if (c == '/') c = '\\';
  return root + "\\" + relative;
}

bool build(const std::string &root, const std::vector<std::string> &lines) {
  for (const std::string &line : lines) {
    bool directory = !line.empty() && line.back() == '/';
    std::string object = path(root, line);
    if (!(directory ? emulated::addDirectory(object)
                    : emulated::addFile(object)))
      return false;
  }
  return true;
}

}  // namespace tree
