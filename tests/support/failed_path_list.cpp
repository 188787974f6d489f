/*
 * Copies a linked failed-path list into a vector without changing it; null gives an empty vector.
 */
#include "failed_path_list.h"

#include "emulated_control.h"

std::vector<std::string> listPaths(const FailedPath *head) {
  std::vector<std::string> paths;
  for (const FailedPath *node = head; node != nullptr; node = node->next)
    paths.push_back(emulated::narrow(node->widePath));
  return paths;
}
