/*
 * Runs batches of image conversions and turns each result into output, counts and an exit status.
 * `sweep` walks the trees into one `Found` and passes it to `convert`, which hands the tasks to
 * `convert_all` and gets each result back through `deliver`. Failures gather in `failures_` while
 * the batch runs and are said once its progress line is gone. `tally_`, `said_` and
 * `failed_images_` outlive a batch, so a watch that calls `convert` again adds to the same totals.
 * A copy of the tally is kept under a lock for the summary said on a signal.
 */
#include "tree_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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
      start_(ProgressClock::now()),
      report_on_terminal_(::isatty(1) == 1) {
  settings_.jobs = options.jobs;
  settings_.jobs_given = options.jobs_given;
  settings_.report = options.report;
  settings_.dry_run = options.dry_run;
  settings_.leave_busy = watch != nullptr;
  settings_.seam = seam;
  // Stays unset where no progress line is shown; `dealt_` is then read by nobody.
  if (progress_.shown()) settings_.progress = &dealt_;
  // A watch ends by a signal: what it converted is said first. A batch
  // stopped so takes its progress line away.
  if (watch != nullptr || progress_.shown()) say_on_stop([this] { return farewell(); });
}

// The callback given to `say_on_stop` holds `this`, so it is withdrawn under the same condition
// before the members go.
TreeRun::~TreeRun() {
  if (watch_ != nullptr || progress_.shown()) say_on_stop(nullptr);
}

int TreeRun::sweep(const std::vector<std::unique_ptr<Tree>>& trees) {
  const Part part{options_.part, options_.parts};
  Found found;
  Walked walked;  // a folder in two trees, or twice in one, is walked once
  for (const auto& tree : trees) {
    try {
      // An empty optional differs from zero: some folder was not read through, so "no image"
      // cannot be claimed and no note is made.
      const std::optional<std::size_t> images =
          find_tasks(*tree, "", part, watch_, found, walked, settings_.seam);
      // A watch may well begin on an empty folder, for the files to come.
      if (images == std::size_t{0} && watch_ == nullptr)
        found.notes.push_back(no_image_note(tree->top));
    } catch (const Failure& failure) {
      if (watch_ != nullptr) throw;  // it cannot be watched
      found.failures.emplace_back(failure.what());
    }
  }
  const int status = convert(found, found.tasks.size());
  say_summary();
  // A status from `convert` wins over the tally: an unwritten list or output gives kTreeUsage even
  // if every file converted.
  if (status >= 0) return status;
  return tally_.failed == 0 ? kTreeConverted : kTreeFailed;
}

int TreeRun::convert(Found& found, std::size_t all) {
  for (const std::string& note : found.notes) say(note);
  watching_ = all == 0;
  if (!watching_) progress_.begin(all, progress_.shown() ? bytes_of(found.tasks) : 0);
  // The counters are per batch, so they go back to zero before `convert_all` starts.
  dealt_.bytes = 0;
  dealt_.files = 0;
  dealt_.begun = 0;
  try {
    convert_all(
        found.tasks, settings_, [&](const Task& task, Result& result) { deliver(task, result); },
        [&] {
          if (watching_) {
            progress_.draw_watching(tally_.converted);
          } else {
            progress_.draw(dealt_.files, dealt_.bytes, dealt_.begun);
          }
        });
  } catch (...) {
    progress_.clear();
    throw;
  }
  progress_.clear();
  // Added before `publish`, so that a signal arriving while the failures are being said already
  // finds them counted. A repeat that `fail` dropped is not in `failures_` and adds nothing here.
  tally_.failed += found.failures.size() + failures_.size();
  publish();
  for (const std::string& failure : found.failures) say(failure);
  for (const std::string& failure : failures_) say(failure);
  failures_.clear();
  int status = -1;
  // `list_stale_` starts true, so the first batch writes the list even with no failures, replacing
  // what an earlier run left. It is cleared only after a successful write; a failed one is tried
  // again at the next batch.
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

void TreeRun::watching() { progress_.draw_watching(tally_.converted); }

// An image that cannot be looked up, or is not a regular file, adds nothing: the total serves the
// progress line alone, and the conversion reports the error.
std::uint64_t TreeRun::bytes_of(const TaskList& tasks) const {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    struct stat st {};
    const std::string image = tasks.tree(i)->image(std::string(tasks.relative(i)));
    if (system_call(seam_, Operation::status, [&] { return ::stat(image.c_str(), &st); }) == 0 &&
        S_ISREG(st.st_mode))
      bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return bytes;
}

double TreeRun::seconds() const {
  return std::chrono::duration<double>(ProgressClock::now() - start_).count();
}

void TreeRun::publish() {
  const std::lock_guard<std::mutex> locked(published_lock_);
  published_ = tally_;
}

void TreeRun::say_summary() { say(tally_.summary(options_.dry_run, seconds())); }

std::string TreeRun::farewell() {
  if (watch_ == nullptr) return progress_.last_words("");
  Tally tally;
  {
    const std::lock_guard<std::mutex> locked(published_lock_);
    tally = published_;
  }
  return progress_.last_words("mmconv-tree: " + tally.summary(options_.dry_run, seconds()) + "\n");
}

void TreeRun::deliver(const Task& task, Result& result) {
  tally_.count(result);
  publish();
  const std::string image = task.tree->image(task.relative);
  switch (result.outcome) {
    case Outcome::converted:
      if (options_.report) print(result.report);
      // A watch on a terminal names each file as it is converted.
      if (watching_ && progress_.shown()) say(image + ": converted");
      said_.erase(image);
      // `|=` runs the erase even when the flag is already set, where `||` would skip it. The flag
      // rises only if the image was listed.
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
      // Relies on `busy` coming only with `leave_busy`, which the constructor sets only when there
      // is a watch.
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
    // An image failing at version A is said; failing again at A it is silent, being listed
    // already; rewritten as B and failing, it is said again. A success in between erases the
    // entry, so the next failure is said whatever its version.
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
  // After the first failed write the rest is dropped, while the conversions go on; `convert` says
  // the kept error at the end of the batch.
  if (write_error_ != 0) return;
  if (report_on_terminal_) progress_.clear();
  write_error_ = write_all(1, text, seam_);
  if (write_error_ == EPIPE) end_by(SIGPIPE);
}

}  // namespace mmconv
