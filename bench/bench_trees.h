// The emulated trees the host benchmarks call setPermissions on, shared by
// tree_bench.cpp and profile_call.cpp so that a profile is made of the very
// tree a benchmark times.
//
// A tree: below its root, "mid" directories m00, m01, ... each hold up to
// 100 leaf directories d00..d99 of up to 100 files f00..f99, so the depth is
// the same at every size. A chain: C:\t\a\a...\a, ten files at every level.
#pragma once

#include <cstdio>
#include <string>

#include "emulated_control.h"

namespace bench {

const int kFilesPerLeaf = 100;
const int kLeavesPerMid = 100;

// The size of one tree.
struct Shape {
  long files;    // files in all
  long leaves;   // leaf directories, 100 files each
  long mids;     // mid directories, up to 100 leaves each
  long objects;  // everything the call rewrites: root, mids, leaves, files
};

inline Shape shapeOf(long files) {
  Shape shape;
  shape.files = files;
  shape.leaves = (files + kFilesPerLeaf - 1) / kFilesPerLeaf;
  shape.mids = (shape.leaves + kLeavesPerMid - 1) / kLeavesPerMid;
  shape.objects = 1 + shape.mids + shape.leaves + files;
  return shape;
}

// prefix and the number in two digits at least: "f07".
inline std::string twoDigits(const char *prefix, long number) {
  char name[32];
  snprintf(name, sizeof(name), "%s%02ld", prefix, number);
  return name;
}

// Adds the tree of shape below root, which must not exist yet.
inline bool addTree(const std::string &root, const Shape &shape) {
  if (!emulated::addDirectory(root)) return false;
  long files = 0;
  for (long leaf = 0; leaf < shape.leaves; leaf++) {
    std::string mid = root + "\\" + twoDigits("m", leaf / kLeavesPerMid);
    if (leaf % kLeavesPerMid == 0 && !emulated::addDirectory(mid)) return false;
    std::string directory = mid + "\\" + twoDigits("d", leaf % kLeavesPerMid);
    if (!emulated::addDirectory(directory)) return false;
    for (int file = 0; file < kFilesPerLeaf && files < shape.files;
         file++, files++)
      if (!emulated::addFile(directory + "\\" + twoDigits("f", file)))
        return false;
  }
  return true;
}

// A fresh volume holding the chain C:\t\a\a...\a of the given depth with ten
// files at every level. Returns the number of objects, or -1.
inline long buildChain(int depth) {
  emulated::reset();
  std::string directory = "C:\\t";
  if (!emulated::addDirectory(directory)) return -1;
  long objects = 1;
  for (int level = 0; level <= depth; level++) {
    for (int file = 0; file < 10; file++, objects++)
      if (!emulated::addFile(directory + "\\" + twoDigits("f", file)))
        return -1;
    if (level == depth) break;
    directory += "\\a";
    if (!emulated::addDirectory(directory)) return -1;
    objects++;
  }
  return objects;
}

}  // namespace bench
