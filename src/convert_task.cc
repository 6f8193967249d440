#include "convert_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "conversion.h"
#include "conversion_state.h"
#include "header.h"
#include "quick_check.h"
#include "walk.h"
#include "writers.h"

namespace mmconv {
namespace {

// Whether the image `name`, open as `input`, is no longer the version
// opened: rewritten, cut short or replaced since.
bool changed_meanwhile(const File& input, const std::string& name) {
  try {
    return input.is_open() && version_of(name, nullptr) != input.version();
  } catch (const Failure&) {
    return false;  // gone, which is told apart below
  }
}

// The failure of the converted file of `item` where its folder, or one on
// the way, fails as `failure` says.
Failure cannot_be_made(const Converted& item, const Failure& failure) {
  return Failure(item.tree->converted.shown(path_below(item.folder, item.name)),
                 "cannot be made in " + std::string(failure.what()), failure.error());
}

// The converted file's folder, open, made if `make`; null where it does not
// exist and is not to be made. The folders on its path that the run made
// and that are not yet durable, whether this file made them or another one
// did, are the file's to make durable: they are what its new folders hold
// then.
SharedFolder open_folder(Converted& item, bool make, const FaultSeam* seam) {
  item.new_folders.clear();
  try {
    return item.tree->converted.open_folder(item.folder, make, seam, &item.new_folders);
  } catch (const Failure& failure) {
    throw cannot_be_made(item, failure);
  }
}

// The steps of a conversion; throws what fails. `size` is the image's
// length once known, `begun` the same once it is counted as begun.
bool convert_steps(const Task& task, const BatchSettings& settings, Converted& item,
                   ConversionState& state, std::uint64_t& size, std::uint64_t& begun) {
  const FaultSeam* const seam = settings.seam;
  const std::string image_name = task.tree->image(task.relative);
  Result& result = item.result;
  // The image's status first: it alone decides most quick checks, and it is
  // looked at before the image is opened, which a FIFO would block.
  const PathAt image_at(image_name, seam);
  if (!image_at.reached()) throw Failure(image_name, image_at.error());
  struct stat image_status {};
  if (system_call(seam, Operation::status, [&] {
        return ::fstatat(image_at.folder(), image_at.name(), &image_status, 0);
      }) != 0)
    throw Failure(image_name, errno);
  check_regular(image_name, image_status);
  size = static_cast<std::uint64_t>(image_status.st_size);
  const bool workers_wait = settings.workers_wait && settings.workers_wait();
  if (workers_wait && size >= kLargeImage) settings.wake_workers();
  const auto open_image = [&] {
    if (state.input.descriptor() >= 0) return;
    state.input = open_regular(image_at.folder(), image_at.name(), image_name, seam);
    if (workers_wait) state.input.before_reading_the_disk(&settings.image_not_cached);
  };
  // The copy's folder, where it exists, and what stands under the copy's
  // name there: looked at once, for the quick check and the conversion.
  SharedFolder folder = open_folder(item, false, seam);
  TargetStatus copy;
  copy.error = ENOENT;
  if (folder) {
    copy.error = system_call(seam, Operation::status,
                             [&] {
                               return ::fstatat(folder->fd, item.name.c_str(), &copy.status,
                                                AT_SYMLINK_NOFOLLOW);
                             }) == 0
                     ? 0
                     : errno;
  }
  // Read where the quick check needs it, then kept for the conversion.
  std::vector<std::uint8_t> header;
  if (folder && copy_is_up_to_date(
                    folder->fd, item.name, copy, version_in(image_status),
                    [&] {
                      open_image();
                      header = read_header(state);
                      return converted_size(state);
                    },
                    seam)) {
    result.outcome = Outcome::up_to_date;
    return false;
  }
  open_image();
  const Version image = state.input.version();
  size = static_cast<std::uint64_t>(image.size);
  // All of it is counted as begun, before any of it as read.
  begun = size;
  if (settings.progress != nullptr)
    settings.progress->begun.fetch_add(begun, std::memory_order_relaxed);
  if (settings.leave_busy && held_for_writing(state.input, seam)) {
    result.outcome = Outcome::busy;
    return false;
  }
  if (settings.dry_run) {
    // A header that cannot be read, or a file too short for it, would fail;
    // so would what stands under the copy's name where it cannot be
    // replaced (a link, a folder, a file that may not go), looked at as the
    // run looks at it, and a folder the copy cannot be made in.
    read_header(state);
    if (folder) {
      const std::string shown = task.tree->converted.shown(item.folder) + "/";
      ConvertedFile::prepare_in(folder, shown, item.name, ConvertedFile::Links::refused, image_name,
                                image, seam, &copy)
          .check_can_take_name();
      if (const int error = may_make_in(folder->fd, seam); error != 0)
        throw Failure(shown + item.name, error);
    } else {
      try {
        task.tree->converted.check_can_make(item.folder, seam);
      } catch (const Failure& failure) {
        throw cannot_be_made(item, failure);
      }
    }
    result.outcome = Outcome::pending;
    return false;
  }
  if (header.empty()) header = read_header(state);
  ConvertedTree& tree = task.tree->converted;
  // A folder made now has nothing in it that this run can count on: the
  // target is looked at there.
  const bool made = !folder;
  if (made) folder = open_folder(item, true, seam);
  item.folder_identity = folder->identity;
  state.output = ConvertedFile::prepare_in(std::move(folder), tree.shown(item.folder) + "/",
                                           item.name, ConvertedFile::Links::refused, image_name,
                                           image, seam, made ? nullptr : &copy);
  convert_after_header(state, header, [&](const std::string& report) {
    if (settings.report) result.report = image_name + "\n" + report;
  });
  // The quick check of the next run compares these.
  stamp_copy(state.output, image, converted_size(state), seam);
  result.bytes = static_cast<std::uint64_t>(image.size);
  item.file = std::move(state.output);
  return true;
}

// What one try at a task counted of its image: its length, and of it the
// bytes counted as begun and as read.
struct Counted {
  std::uint64_t size = 0;
  std::uint64_t begun = 0;
  std::uint64_t read = 0;
};

// One try at converting the image of `task` into `item`, as
// `convert_task`, but for the counting of what is left of the image once
// it is dealt with, left to the caller. `no_room` is set where it failed
// for want of room.
bool try_task(const Task& task, const BatchSettings& settings, Converted& item, Counted& counted,
              bool& no_room) {
  const std::string image_name = task.tree->image(task.relative);
  ConversionState state;
  if (settings.progress != nullptr) state.progress = &settings.progress->bytes;
  Result& result = item.result;
  try {
    const bool converted = convert_steps(task, settings, item, state, counted.size, counted.begun);
    counted.read = state.counted;
    return converted;
  } catch (const ImageChanged& changed) {
    result.message = changed.what();
    result.changed = true;
  } catch (const std::bad_alloc&) {
    // Neither the image's fault nor one file's: the conversion takes the
    // same memory whatever the image, and the batch stops.
    throw;
  } catch (const std::exception& e) {
    result.message = e.what();
    const auto* const failure = dynamic_cast<const Failure*>(&e);
    no_room = failure != nullptr && (failure->error() == ENOSPC || failure->error() == EDQUOT);
    // A read cut short by the image cut short, say: the change is the
    // cause, and a later try may succeed.
    if (changed_meanwhile(state.input, image_name)) {
      result.message = Failure(image_name, "the image file changed while it was converted").what();
      result.changed = true;
      no_room = false;
    }
  }
  if (const std::string problem = state.output.discard(); !problem.empty())
    result.message += "; " + problem;
  counted.read = state.counted;
  result.outcome = Outcome::failed;
  result.report.clear();
  // An image removed meanwhile is gone, not failed: a watch drops it.
  result.gone = is_gone(image_name);
  return false;
}

}  // namespace

bool convert_task(const Task& task, const BatchSettings& settings, Converted& item) {
  const std::size_t index = item.index;
  for (bool again = false;; again = true) {
    item = Converted{};
    item.index = index;
    item.tree = task.tree;
    std::tie(item.folder, item.name) = split_path(task.relative);
    Counted counted;
    bool no_room = false;
    const bool converted = try_task(task, settings, item, counted, no_room);
    BatchProgress* const progress = settings.progress;
    if (!converted && no_room && settings.short_of_room && settings.short_of_room(again)) {
      // Tried again from the start: what this try counted is taken back.
      if (progress != nullptr) {
        progress->bytes.fetch_sub(counted.read, std::memory_order_relaxed);
        progress->begun.fetch_sub(counted.begun, std::memory_order_relaxed);
      }
      continue;
    }
    // The image's bytes not counted as they were converted: all of a file
    // skipped, the bytes past the converted file's end of another; and as
    // begun, all of a file skipped.
    if (progress != nullptr) {
      progress->bytes.fetch_add(counted.size - std::min(counted.size, counted.read),
                                std::memory_order_relaxed);
      progress->begun.fetch_add(counted.size - std::min(counted.size, counted.begun),
                                std::memory_order_relaxed);
      progress->files.fetch_add(1, std::memory_order_relaxed);
    }
    return converted;
  }
}

}  // namespace mmconv
