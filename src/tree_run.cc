#include "tree_run.h"

#include <signal.h>

#include <cstdio>

#include "failed_list.h"
#include "output.h"
#include "signals.h"
#include "tree_driver.h"
#include "watch.h"

namespace mmconv {

TreeRun::TreeRun(const TreeOptions& options, const FaultSeam* seam, Watch* watch)
    : options_(options),
      seam_(seam),
      watch_(watch),
      start_(Progress::Clock::now()),
      progress_(start_) {
  settings_.jobs = options.jobs;
  settings_.report = options.report;
  settings_.dry_run = options.dry_run;
  settings_.leave_busy = watch != nullptr;
  settings_.seam = seam;
}

int TreeRun::sweep(const std::vector<std::unique_ptr<Tree>>& trees) {
  const Part part{options_.part, options_.parts};
  Found found;
  Walked walked;  // a folder in two trees, or twice in one, is walked once
  for (const auto& tree : trees) {
    try {
      const std::optional<std::size_t> images =
          find_tasks(*tree, "", part, watch_, found, walked, settings_.seam);
      // A watch may well begin on an empty folder, for the files to come.
      if (images == std::size_t{0} && watch_ == nullptr)
        found.notes.push_back(tree->top + ": no image file (*.im) in it");
    } catch (const Failure& failure) {
      if (watch_ != nullptr) throw;  // it cannot be watched
      found.failures.emplace_back(failure.what());
    }
  }
  const int status = convert(found, found.tasks.size());
  const double seconds = std::chrono::duration<double>(Progress::Clock::now() - start_).count();
  say(tally_.summary(options_.dry_run, seconds));
  if (status >= 0) return status;
  return tally_.failed == 0 ? kTreeConverted : kTreeFailed;
}

int TreeRun::convert(Found& found, std::size_t all) {
  for (const std::string& note : found.notes) say(note);
  convert_all(
      found.tasks, settings_, [&](const Task& task, Result& result) { deliver(task, result); },
      [&] { progress_.draw(all == 0 ? tally_.converted : tally_.done, all, tally_.bytes); });
  progress_.clear();
  tally_.failed += found.failures.size() + failures_.size();
  for (const std::string& failure : found.failures) say(failure);
  for (const std::string& failure : failures_) say(failure);
  failures_.clear();
  int status = -1;
  if (!options_.failed.empty() && list_stale_) {
    try {
      write_list(options_.failed, failed_images_, options_.null ? '\0' : '\n', seam_);
      list_stale_ = false;
    } catch (const Failure& failure) {
      say(failure.what());
      status = kTreeUsage;
    }
  }
  if (write_error_ == 0) return status;
  say(Failure("write error", write_error_).what());
  return kTreeUsage;
}

void TreeRun::deliver(const Task& task, Result& result) {
  tally_.count(result);
  const std::string image = task.tree->image(task.relative);
  switch (result.outcome) {
    case Outcome::converted:
      if (options_.report) print(result.report);
      said_.erase(image);
      list_stale_ |= failed_images_.erase(image) != 0;
      break;
    case Outcome::up_to_date:
      said_.erase(image);
      list_stale_ |= failed_images_.erase(image) != 0;
      break;
    case Outcome::pending:
      print(escaped(image) + "\n");
      break;
    case Outcome::busy:
      watch_->later({task.tree, task.relative});
      break;
    case Outcome::failed:
      fail(task, image, result);
      break;
  }
}

void TreeRun::fail(const Task& task, const std::string& image, const Result& result) {
  if (watch_ != nullptr) {
    // Removed while it was converted: dropped, as a file gone before.
    if (result.gone) {
      list_stale_ |= failed_images_.erase(image) != 0;
      return;
    }
    if (result.changed) return watch_->again({task.tree, task.relative});
    // Said once, until the image changes again.
    Version now;
    try {
      now = version_of(image, nullptr);
    } catch (const Failure&) {  // gone meanwhile: said, as it failed
    }
    const auto [said, first] = said_.try_emplace(image, now);
    if (!first && said->second == now) return;
    said->second = now;
  }
  list_stale_ |= failed_images_.insert(image).second;
  failures_.push_back(result.message);
}

void TreeRun::say(const std::string& message) {
  progress_.clear();
  complain(stderr, "mmconv-tree", message);
}

// Standard output, until a write to it fails; a reader that has gone ends
// the process by SIGPIPE, as for any command in a pipe.
void TreeRun::print(std::string_view text) {
  if (write_error_ != 0) return;
  write_error_ = write_all(1, text, seam_);
  if (write_error_ == EPIPE) end_by(SIGPIPE);
}

}  // namespace mmconv
