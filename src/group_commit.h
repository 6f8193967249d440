// A group of converted files put in place together.
//
// The order is a single file's, taken by the whole group at once: the data
// of every file made durable (one syncfs for each file system, then each
// file's own write-back error read, which no other descriptor's sync can
// have taken), then each file named, then each name made durable, by the
// next group's syncfs or by each folder's sync, with the folders that the
// run made above the files. A file counts as
// converted only then; a step that fails fails exactly the files that
// needed it. No threads: the batch calls the steps from its committing threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <set>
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
// place is removed. The same as `make_group_durable`, then
// `name_group`, then `make_names_durable`: a batch runs the first and the
// last on one thread and the naming on another, so that one group is
// named while the next one's data is synced, and that sync makes the
// names durable too.
void put_in_place(std::vector<Converted>& group, const FaultSeam* seam);

// The first step: the data of every file of `group` durable. Sets each
// result converted, or failed with the file and the cause. A group of two
// files or more takes one syncfs for each of its file systems, which makes
// every name made there before it began durable as well: returns the file
// systems (devices) whose syncfs succeeded.
std::set<dev_t> make_group_durable(std::vector<Converted>& group, const FaultSeam* seam);

// The next, for a group whose data `make_group_durable` made durable: each
// file still converted named, and what a killed run left beside it
// removed. A file whose free name another run took meanwhile with a whole
// copy of the same version of the image leaves that copy in place, and is
// up to date once that name is durable.
void name_group(std::vector<Converted>& group, const FaultSeam* seam);

// The last, for a group that `name_group` named: the names durable, by a
// syncfs begun after they were made, of the file systems `synced`, or else
// by each folder's sync, with the folders the run made above the files.
// A group's folders made by the run are made durable by the first group
// that needs them, so groups take this step one at a time.
//
// None of these throws but std::bad_alloc: a batch short of memory stops,
// which is no file's fault, and drops its files, each removing what it
// made, or, in place but not known durable, made stale.
void make_names_durable(std::vector<Converted>& group, const std::set<dev_t>& synced,
                        const FaultSeam* seam);

// Marks `item` failed with `message`, removing what it made, or where it
// is in place already, making it stale.
void fail(Converted& item, const std::string& message);

}  // namespace mmconv
