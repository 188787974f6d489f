// Whether every name of a file lies inside the tree being walked. A DACL
// belongs to the file, not to one of its names, so a file that also has a
// name elsewhere is not the tree's alone to rewrite.
#pragma once

#include "platform/platform_api.h"

// The top of the walk as the names of its files are compared with it.
struct TreeRoot {
  HANDLE top;        // open handle of the walk's top directory
  WCHAR *finalPath;  // its path on the volume, heap; null until first needed
};

enum NamesVerdict {
  NAMES_INSIDE,     // every name lies in the tree
  NAMES_OUTSIDE,    // a name lies elsewhere
  NAMES_UNKNOWN,    // the names, or where one lies, cannot be read
  NAMES_NO_MEMORY,  // memory ran out while they were compared
};

// Lists the names of the open file and looks up the directory holding each
// one. Fills root->finalPath on first use; the caller releases it.
NamesVerdict namesInsideTree(HANDLE file, TreeRoot *root);
