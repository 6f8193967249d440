#include "open_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace mmconv {
namespace {

// Kept for what the run opens beside the batch: the watch's event queue, a
// report's stream, the C library's own.
constexpr std::size_t kReserved = 8;
// The committing threads' own: the naming thread's folder read for
// leftovers or copy that another run put in place, and the syncing
// thread's folder with the one above it while a new folder is synced.
constexpr std::size_t kCommitting = 4;
// A worker's: the image file, the converted file, its folder, and two on
// the way down while a folder of the converted tree is looked up.
constexpr std::size_t kPerWorker = 5;
// A converted file waiting for its group, and its folder.
constexpr std::size_t kPerConverted = 2;
// Converted files that may wait for each worker, at least: a group of one
// or two files costs a sync for so few.
constexpr std::size_t kConvertedPerWorker = 4;
// More converted files at once would only wait on the disk.
constexpr std::size_t kMostConverted = 1024;
// A tree converted in order needs few folders kept open.
constexpr std::size_t kMostFoldersPerTree = 16;
// Of what is left after the fixed shares, the part the trees' folders may
// take.
constexpr std::size_t kFoldersShare = 4;
// Beyond this the limit is taken as no limit.
constexpr std::size_t kMostCounted = std::size_t{1} << 20;
// Where /proc cannot count the open descriptors, those below this are
// looked at one by one.
constexpr int kProbed = 4096;

std::size_t less(std::size_t from, std::size_t taken) { return from > taken ? from - taken : 0; }

std::size_t descriptors_open() {
  if (DIR* const dir = ::opendir("/proc/self/fd")) {
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
    return less(count, 1);  // the folder's own
  }
  std::size_t count = 0;
  for (int fd = 0; fd < kProbed; ++fd) count += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

}  // namespace

OpenFilesBudget share_open_files(std::size_t limit, std::size_t open_now, unsigned jobs,
                                 std::size_t trees) {
  OpenFilesBudget budget;
  std::size_t left = less(less(std::min(limit, kMostCounted), open_now + kReserved), kCommitting);
  budget.folders_per_tree =
      std::min(kMostFoldersPerTree, left / kFoldersShare / std::max<std::size_t>(trees, 1));
  left = less(left, budget.folders_per_tree * trees);
  const std::size_t workers = left / (kPerWorker + kConvertedPerWorker * kPerConverted);
  budget.workers =
      static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(workers, 1)));
  left = less(left, budget.workers * kPerWorker);
  budget.converted = std::clamp<std::size_t>(left / kPerConverted, 1, kMostConverted);
  return budget;
}

OpenFilesBudget open_files_budget(unsigned jobs, std::size_t trees) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) limit = {kMostCounted, kMostCounted};
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::size_t counted =
      limit.rlim_cur == RLIM_INFINITY ? kMostCounted : static_cast<std::size_t>(limit.rlim_cur);
  return share_open_files(counted, descriptors_open(), jobs, trees);
}

}  // namespace mmconv
