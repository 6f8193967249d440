#include "convert_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <tuple>

#include "conversion.h"
#include "conversion_state.h"
#include "header.h"
#include "quick_check.h"
#include "walk.h"
#include "writers.h"

namespace mmconv {
namespace {

// The converted file's folder, open, made if `make`; -1 where it does not
// exist and is not to be made.
int open_folder(Converted& item, bool make, const FaultSeam* seam) {
  try {
    return item.tree->converted.open_folder(item.folder, make, seam,
                                            make ? &item.new_folders : nullptr);
  } catch (const Failure& failure) {
    throw Failure(item.tree->converted.shown(path_below(item.folder, item.name)),
                  "cannot be made in " + std::string(failure.what()));
  }
}

// Whether the copy is up to date (quick_check.h).
bool up_to_date(ConversionState& state, Converted& item, const Version& image,
                const FaultSeam* seam) {
  const int fd = open_folder(item, false, seam);
  if (fd < 0) return false;
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};
  return copy_is_up_to_date(
      fd, item.name, image,
      [&] {
        read_header(state);
        return converted_size(state);
      },
      seam);
}

// The steps of a conversion; throws what fails.
bool convert_steps(const Task& task, const BatchSettings& settings, Converted& item,
                   ConversionState& state, std::uint64_t& size) {
  const FaultSeam* const seam = settings.seam;
  const std::string image_name = task.tree->image(task.relative);
  Result& result = item.result;
  state.input = open_input(image_name, seam);
  const Version image = state.input.version();
  size = static_cast<std::uint64_t>(image.size);
  if (settings.leave_busy && held_for_writing(state.input, seam)) {
    result.outcome = Outcome::busy;
    return false;
  }
  if (up_to_date(state, item, image, seam)) {
    result.outcome = Outcome::up_to_date;
    return false;
  }
  if (settings.dry_run) {
    result.outcome = Outcome::pending;
    return false;
  }
  const std::vector<std::uint8_t> header = read_header(state);
  ConvertedTree& tree = task.tree->converted;
  state.output =
      ConvertedFile::prepare_in(open_folder(item, true, seam), tree.shown(item.folder) + "/",
                                item.name, ConvertedFile::Links::refused, image_name, image, seam);
  convert_after_header(state, header, [&](const std::string& report) {
    if (settings.report) result.report = image_name + "\n" + report;
  });
  // The quick check of the next run compares these.
  stamp_copy(state.output, image, seam);
  result.bytes = static_cast<std::uint64_t>(image.size);
  struct stat st {};
  if (system_call(seam, Operation::status, [&] { return ::fstat(state.output.folder(), &st); }) !=
      0)
    throw Failure(state.output.target(), errno);
  item.folder_identity = identity_of(st);
  item.file = std::move(state.output);
  return true;
}

}  // namespace

bool convert_task(const Task& task, const BatchSettings& settings, Converted& item) {
  const std::string image_name = task.tree->image(task.relative);
  item.tree = task.tree;
  std::tie(item.folder, item.name) = split_path(task.relative);
  ConversionState state;
  if (settings.progress != nullptr) state.progress = &settings.progress->bytes;
  // The image's bytes not counted as they were converted: all of a file
  // skipped, the bytes past the converted file's end of another.
  std::uint64_t size = 0;
  const auto count_the_rest = [&] {
    state.count(size - std::min(size, state.counted));
    if (settings.progress != nullptr)
      settings.progress->files.fetch_add(1, std::memory_order_relaxed);
  };
  Result& result = item.result;
  try {
    const bool converted = convert_steps(task, settings, item, state, size);
    count_the_rest();
    return converted;
  } catch (const ImageChanged& changed) {
    result.message = changed.what();
    result.changed = true;
  } catch (const std::bad_alloc&) {
    result.message = image_name + ": out of memory";
  } catch (const std::exception& e) {
    result.message = e.what();
  }
  if (const std::string problem = state.output.discard(); !problem.empty())
    result.message += "; " + problem;
  count_the_rest();
  result.outcome = Outcome::failed;
  result.report.clear();
  // An image removed meanwhile is gone, not failed: a watch drops it.
  struct stat st {};
  result.gone = ::lstat(image_name.c_str(), &st) != 0 && errno == ENOENT;
  return false;
}

}  // namespace mmconv
