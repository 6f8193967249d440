// A group of converted files put in place together.
//
// The order is a single file's, taken by the whole group at once: the data
// of every file made durable (one syncfs for each file system, then each
// file's own write-back error read, which no other descriptor's sync can
// have taken), then each file named, then each folder synced once, with
// the folders that the run made above the files. A file counts as
// converted only then; a step that fails fails exactly the files that
// needed it. No threads: the batch calls the steps from its committing threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "batch.h"
#include "converted_file.h"
#include "file.h"

namespace mmconv {

// A converted file, whole, waiting for its group to be put in place.
struct Converted {
  std::size_t index = 0;  // its task
  Tree* tree = nullptr;
  std::string folder;  // its folder below the tree's top
  std::string name;    // its last name
  ConvertedFile file;
  Identity folder_identity;  // its folder; the device is its file system's
  // The folders on its path that the run made and that were not yet known
  // durable when it was opened.
  std::vector<std::string> new_folders;
  Result result;
  // Its free name was taken, before it could take it, by a whole copy of
  // the same version of its image (another run on the tree): that copy
  // stands, and the file is up to date once the copy's name is durable.
  bool found_in_place = false;
};

// Puts `group` in place and sets each result: converted, or failed with
// the file and the cause. What a killed run left beside each file put in
// place is removed. Does not throw. The same as `make_group_durable`, then
// `name_group`: a batch runs the two on threads of their own, so that one
// group is named while the next one's data is synced.
void put_in_place(std::vector<Converted>& group, const FaultSeam* seam);

// The first step: the data of every file of `group` durable. Sets each
// result converted, or failed with the file and the cause. Does not throw.
void make_group_durable(std::vector<Converted>& group, const FaultSeam* seam);

// The rest, for a group whose data `make_group_durable` made durable: each
// file still converted named, each folder synced, the leftovers removed.
// A file whose free name another run took meanwhile with a whole copy of
// the same version of the image leaves that copy in place, and is up to
// date once its folder is synced.
// A group's folders made by the run are synced by the first group named
// that needs them, so groups are named one at a time. Does not throw.
void name_group(std::vector<Converted>& group, const FaultSeam* seam);

// Marks `item` failed with `message`, removing what it made.
void fail(Converted& item, const std::string& message);

}  // namespace mmconv
