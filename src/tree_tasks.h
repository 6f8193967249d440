// The trees named on the command line, and the image files in them that
// fall to this process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch.h"
#include "tree.h"
#include "walk.h"

namespace mmconv {

class Watch;

// --part K/N: the files whose path below the top falls to part K of N.
struct Part {
  unsigned part = 1;
  unsigned parts = 1;
  bool takes(const std::string& relative) const;
};

// DIR as given, and its converted tree: SUN_ and DIR's last name, in the
// folder `into`, or beside DIR where that is "". For a DIR named by "." or
// "..", the name is its real one. Throws `Failure` for a DIR or a folder
// `into` that cannot be read.
std::unique_ptr<Tree> locate(const std::string& dir, const std::string& into);

// Throws `Failure` naming `into` where a converted tree of `trees` is yet
// to be made there and the folder cannot be written to, as it is a user's
// mistake to be said once: read-only, or not this user's.
void check_into_can_be_written(const std::vector<std::unique_ptr<Tree>>& trees,
                               const std::string& into);

// Whether a folder of this last name is a converted tree, which is not
// converted again.
bool is_converted_name(const std::string& name);

// What a walk found.
struct Found {
  TaskList tasks;
  std::vector<std::string> failures;  // folders that could not be read
  std::vector<std::string> notes;     // folders not entered (a loop), or not watched
};

// The image files below `relative` of `tree` that fall to `part`, into
// `found`, and each folder entered to `watch`, where there is one. No
// folder of `walked` is entered, and each folder entered joins it. Returns
// the count of image files found, those of other parts too, or none where
// the folder `relative` was not entered or some folder below it could not
// be read through or was walked already.
// Throws `Failure` naming the tree's folder where that cannot be opened,
// or watched.
std::optional<std::size_t> find_tasks(Tree& tree, const std::string& relative, const Part& part,
                                      Watch* watch, Found& found, Walked& walked,
                                      const FaultSeam* seam);

// The warning for a tree in which the walk found no image file.
std::string no_image_note(const std::string& top);

// Each task once: a folder's walk and the names told inside it may give a
// file twice.
void drop_repeats(TaskList& tasks);

}  // namespace mmconv
