// Trees of image files for the end-to-end tests of mmconv-tree: made in the
// working folder, folders as needed, and looked at afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file.h"
#include "image_fixture.h"
#include "test_support.h"

namespace tree_files {

using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;

// Makes the folders that `path` is in.
void folders_of(const std::string& path);

// Writes `image` (or the bytes) to `path`, its folders made.
void image(const std::string& path, const fixture::Image& image = fixture::sample());
void file(const std::string& path, const Bytes& bytes);

// The sample cut short, which fails with kShort.
void broken(const std::string& path);
inline constexpr const char* kShort =
    "file too short: 2000 bytes, its header and pixel block need 2528";

// A symbolic link at `path` to `target`, its folders made.
void link(const std::string& target, const std::string& path);

// The regular files below `top`, links not followed.
Names files_below(const std::string& top);

// Every name below the working folder that begins with `prefix`.
Names named_below(const std::string& prefix);

std::vector<std::string> lines(const std::string& text);
std::string text(const Bytes& bytes);

// Whether `condition` comes true within a minute: what is waited for may
// take long on a loaded machine, but must come.
bool comes(const std::function<bool()>& condition);

// Whether the file `path` exists and holds `bytes`.
bool holds(const std::string& path, const Bytes& bytes);

// The model's converted file of the image at `image_path`.
Bytes converted(const std::string& image_path);

// mmconv-tree run with `args` in a child of this process, in the working
// folder, each system call it makes through `seam`: its status and what it
// wrote, as run_tree gives them.
testing_support::Outcome run_tree_in_process(const testing_support::WorkDir& dir,
                                             const std::vector<std::string>& args,
                                             const mmconv::FaultSeam& seam);

}  // namespace tree_files
