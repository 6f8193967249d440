// A folder of image files and its converted tree.
#pragma once

#include <string>

#include "converted_tree.h"
#include "file.h"

namespace mmconv {

struct Tree {
  std::string top;  // the folder, as the user names it
  ConvertedTree converted;
  std::string name{};   // its last name, the real one where the user names it "." or ".."
  Identity identity{};  // of the folder, when it was located
  // Of the folder that holds the converted tree, when the tree was located
  // (none where it could not be looked up).
  Identity converted_in{};

  // The image file or folder `relative` below the top ("" the top itself),
  // as the user names it.
  std::string image(const std::string& relative) const {
    return relative.empty() ? top : top + "/" + relative;
  }
};

}  // namespace mmconv
