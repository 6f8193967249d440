// A batch's failure paths, in process: each kind of system call the batch
// makes fails at its k-th call, once or from then on, and what must hold
// holds: the batch ends normally; each file named as failed is named with
// the cause; each file reported converted is the model's copy; a failed
// file's old copy is untouched unless the copy was already in place; no
// hidden name is left; a run without faults then converts the rest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "batch.h"
#include "convert_task.h"
#include "group_commit.h"
#include "image_fixture.h"
#include "model.h"
#include "run_mark.h"
#include "test_support.h"
#include "walk.h"

namespace {

namespace fs = std::filesystem;
using mmconv::Operation;
using mmconv::Outcome;
using testing_support::read_file;
using testing_support::WorkDir;
using testing_support::write_file;
using Bytes = std::vector<std::uint8_t>;

const Bytes kPrevious(3000, 0x5C);

// The batch: an image with an older copy, one without, two in folders the
// batch makes, and, where write-back is the point, a large one.
const char* const kImages[] = {"a.im", "b.im", "new/c.im", "new/deep/d.im"};
const char* const kLarge = "large.im";

fixture::Image small_image() {
  fixture::Image image = fixture::sample();
  image.width = 40;
  image.height = 30;
  return image;
}

// 20 MiB of pixels: write-back is started and awaited along the way.
fixture::Image twenty_mib() { return fixture::single_plane(1024, 10240); }

std::vector<std::string> images(bool large) {
  std::vector<std::string> names(std::begin(kImages), std::end(kImages));
  if (large) names.emplace_back(kLarge);
  return names;
}

void prepare(bool large) {
  static const Bytes small = fixture::image_bytes(small_image());
  static const Bytes big = fixture::image_bytes(twenty_mib());
  fs::remove_all("data");
  fs::remove_all("SUN_data");
  fs::create_directories("data/new/deep");
  fs::create_directories("SUN_data");
  for (const char* name : kImages) write_file(std::string("data/") + name, small);
  if (large) write_file(std::string("data/") + kLarge, big);
  write_file("SUN_data/a.im", kPrevious);
  // Older than its image, as an old copy is: written in the same tick of
  // the clock, it could have the image's time.
  fs::last_write_time("SUN_data/a.im", fs::last_write_time("data/a.im") - std::chrono::hours(1));
}

struct Delivered {
  Outcome outcome;
  std::string message;
};

// Runs `tasks` with `settings`; the results by image.
std::map<std::string, Delivered> run_tasks(const mmconv::TaskList& tasks,
                                           const mmconv::BatchSettings& settings) {
  std::map<std::string, Delivered> results;
  mmconv::convert_all(
      tasks, settings,
      [&](const mmconv::Task& task, mmconv::Result& result) {
        results[task.relative] = {result.outcome, result.message};
      },
      [] {});
  return results;
}

// Runs a batch over the images with `seam`; the results by image.
std::map<std::string, Delivered> run_batch(bool large, const mmconv::FaultSeam* seam,
                                           unsigned jobs) {
  mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
  struct stat top {};
  EXPECT_EQ(::stat("data", &top), 0);
  tree.identity = mmconv::identity_of(top);  // as located: the tree can be marked
  mmconv::TaskList tasks;
  for (const std::string& name : images(large)) tasks.add(&tree, name);
  mmconv::BatchSettings settings;
  settings.jobs = jobs;
  settings.seam = seam;
  return run_tasks(tasks, settings);
}

// Hidden names left anywhere in the converted tree.
std::vector<std::string> hidden_names() {
  std::vector<std::string> names;
  if (!fs::exists("SUN_data")) return names;
  for (const auto& entry : fs::recursive_directory_iterator("SUN_data")) {
    if (entry.path().filename().string().rfind(".mmconv-", 0) == 0)
      names.push_back(entry.path().string());
  }
  return names;
}

// The model's copy of an image of the batch, made once: the images are
// the same in every run.
const Bytes& model_copy(const std::string& name) {
  static std::map<std::string, Bytes> copies;
  auto found = copies.find(name);
  if (found == copies.end())
    found = copies.emplace(name, model::convert(read_file("data/" + name)).converted).first;
  return found->second;
}

// How the batch runs: with unnamed files; with hidden names for all, as on
// a file system without unnamed files; or with unnamed files while another
// run on the tree names its whole copy of the image without a copy, kTaken,
// as the batch comes to name its files.
enum class Mode { unnamed, hidden, taken };
const char* const kTaken = "b.im";

// Another run's copy of kTaken, converted in process with no faults.
void another_run_converts_taken() {
  mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
  mmconv::BatchSettings settings;
  Outcome outcome = Outcome::failed;
  mmconv::convert_all(
      {{&tree, kTaken}}, settings,
      [&](const mmconv::Task&, mmconv::Result& result) { outcome = result.outcome; }, [] {});
  EXPECT_EQ(outcome, Outcome::converted);
}

// Fails the k-th call of `op` with `error`, and every later one when
// `persistent`; counts the calls, from any thread. In the taken mode,
// another run's copy is put in place at the first link.
struct Failing {
  Failing(Operation failed, int errno_value, int call, bool from_then_on, Mode how)
      : op(failed), error(errno_value), k(call), persistent(from_then_on), mode(how) {}

  Operation op;
  int error;
  int k;
  bool persistent;
  Mode mode;
  std::mutex lock;  // guards calls and taken
  int calls = 0;
  bool taken = false;  // whether another run's copy was put in place

  mmconv::FaultSeam seam() {
    return [this](Operation called) {
      if (mode == Mode::hidden && called == Operation::create_unnamed) return EOPNOTSUPP;
      const std::lock_guard<std::mutex> locked(lock);
      if (mode == Mode::taken && called == Operation::link && !taken) {
        another_run_converts_taken();
        taken = true;
      }
      if (called != op) return 0;
      ++calls;
      return calls == k || (persistent && calls > k) ? error : 0;
    };
  }
};

// What must hold after any batch, with faults or without; `taken` is
// whether another run put its copy of kTaken in place meanwhile, which
// stands whatever this batch does, and may stand for this batch's.
void expect_sound(const std::map<std::string, Delivered>& results, bool large,
                  const std::string& cause, bool taken = false) {
  for (const std::string& name : images(large)) {
    SCOPED_TRACE(name);
    const auto found = results.find(name);
    ASSERT_NE(found, results.end()) << "no result";
    const Delivered& result = found->second;
    const std::string copy = "SUN_data/" + name;
    const bool other_run = taken && name == kTaken;
    if (result.outcome == Outcome::converted || other_run) {
      EXPECT_TRUE(read_file(copy) == model_copy(name));
      if (result.outcome != Outcome::failed) continue;
    }
    ASSERT_EQ(result.outcome, Outcome::failed);
    EXPECT_NE(result.message.find(name), std::string::npos) << result.message;
    if (!cause.empty()) {
      EXPECT_NE(result.message.find(cause), std::string::npos) << result.message;
    }
    // Only a copy already in place may have changed.
    if (other_run) {
    } else if (result.message.find("in place, but") != std::string::npos) {
      EXPECT_TRUE(read_file(copy) == model_copy(name));
    } else if (name == "a.im") {
      EXPECT_EQ(read_file(copy), kPrevious);
    } else {
      EXPECT_FALSE(fs::exists(copy));
    }
  }
  EXPECT_EQ(hidden_names(), std::vector<std::string>{});
}

// A run without faults converts the rest, every file that `before` named
// as failed among them (one in place whose name is not known durable is
// not up to date), but for another run's copy (`taken`), which may be up
// to date: then every copy is right.
void expect_rest_converted(bool large, const std::map<std::string, Delivered>& before = {},
                           bool taken = false) {
  const auto results = run_batch(large, nullptr, 2);
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    const auto earlier = before.find(name);
    if (earlier != before.end() && earlier->second.outcome == Outcome::failed &&
        !(taken && name == kTaken)) {
      EXPECT_EQ(result.outcome, Outcome::converted) << result.message;
    }
    EXPECT_TRUE(result.outcome == Outcome::converted || result.outcome == Outcome::up_to_date)
        << result.message;
    EXPECT_TRUE(read_file("SUN_data/" + name) == model_copy(name));
  }
  EXPECT_EQ(hidden_names(), std::vector<std::string>{});
}

// Each kind of call a batch makes, with the error it fails with.
struct Kind {
  Operation op;
  const char* name;
  int error;
  bool large;         // write-back is started only on a large file
  bool always_fails;  // a failed call always fails a file: nothing stands in for it
};
const Kind kKinds[] = {
    {Operation::open, "open", EACCES, false, true},
    {Operation::create_unnamed, "create unnamed", EACCES, false, true},
    {Operation::status, "status", EIO, false, false},  // a copy not found is converted again
    {Operation::read, "read", EIO, false, true},
    {Operation::allocate, "allocate", ENOSPC, true, true},  // a small file is not preallocated
    {Operation::write, "write", ENOSPC, false, true},
    {Operation::write_back, "write-back", EIO, true, true},
    {Operation::times, "times", EIO, false, true},
    {Operation::record, "record", EIO, false, true},
    {Operation::sync_file_system, "file-system sync", EIO, false, false},  // each file's sync
    {Operation::file_system, "file-system type", EIO, false, false},       // each file's sync
    {Operation::close, "close", EIO, false, true},
    {Operation::link, "link", EIO, false, true},
    {Operation::rename, "rename", EACCES, false, true},
    {Operation::make_folder, "make folder", EACCES, false, true},
    {Operation::sync_folder, "folder sync", EIO, false, true},
    {Operation::mark, "run mark", EIO, false, false},  // only the order of the files changes
};

TEST(BatchFaults, EveryFailingSystemCallFailsOnlyItsFiles) {
  WorkDir dir;
  const struct {
    Mode mode;
    const char* name;
  } modes[] = {{Mode::unnamed, "unnamed, "}, {Mode::hidden, "hidden, "}, {Mode::taken, "taken, "}};
  for (const auto& [mode, mode_name] : modes) {
    for (const Kind& kind : kKinds) {
      const bool unnamed_only = kind.op == Operation::create_unnamed || kind.op == Operation::link;
      if (mode == Mode::hidden && unnamed_only) continue;
      for (const bool persistent : {false, true}) {
        for (int k = 1;; ++k) {
          SCOPED_TRACE(mode_name + std::string(kind.name) +
                       (persistent ? " from call " : " at call ") + std::to_string(k));
          prepare(kind.large);
          Failing failing{kind.op, kind.error, k, persistent, mode};
          const mmconv::FaultSeam seam = failing.seam();
          const auto results = run_batch(kind.large, &seam, 2);
          std::size_t failed = 0;
          for (const auto& [name, result] : results)
            failed += result.outcome == Outcome::failed ? 1 : 0;
          if (failing.calls < k) {  // the batch was done before call k
            EXPECT_EQ(failed, 0U);
            EXPECT_GT(k, 1);
            break;
          }
          // A call that fails while the copy another run put in place is
          // looked at sends the file the way of a replacement instead.
          const bool replaced = failing.taken && results.at(kTaken).outcome == Outcome::converted;
          // A file short of room once is tried again where copies were
          // held then, and may find room.
          const bool tried_again = kind.error == ENOSPC && !persistent;
          if (kind.always_fails && !tried_again) {
            EXPECT_GE(failed + (replaced ? 1 : 0), 1U);
          }
          expect_sound(results, kind.large, std::strerror(kind.error), failing.taken);
          expect_rest_converted(kind.large, results, failing.taken);
        }
      }
    }
  }
}

TEST(BatchFaults, AnotherRunsCopyOfTheSameImageStands) {
  // Without faults, the file whose free name another run took with a
  // whole copy of the same image is up to date, and that copy is kept.
  WorkDir dir;
  prepare(false);
  Failing none{Operation::report, EIO, 1, false, Mode::taken};
  const mmconv::FaultSeam seam = none.seam();
  const auto results = run_batch(false, &seam, 2);
  ASSERT_TRUE(none.taken);
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.outcome, name == kTaken ? Outcome::up_to_date : Outcome::converted)
        << result.message;
  }
  expect_sound(results, false, "", true);
  expect_rest_converted(false, results, true);
}

// Runs each image as a batch of its own, as a run of one file does, with
// `seam`; the results by image.
std::map<std::string, Delivered> run_each_alone(bool large, const mmconv::FaultSeam* seam) {
  std::map<std::string, Delivered> results;
  mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
  for (const std::string& name : images(large)) {
    mmconv::BatchSettings settings;
    settings.jobs = 2;
    settings.seam = seam;
    mmconv::convert_all(
        {{&tree, name}}, settings,
        [&](const mmconv::Task& task, mmconv::Result& result) {
          results[task.relative] = {result.outcome, result.message};
        },
        [] {});
  }
  return results;
}

TEST(BatchFaults, AFileAloneFailsAsInABatch) {
  // A batch of one file is converted and put in place on the caller's
  // thread, its data made durable by its own sync: each failing call fails
  // it, and leaves what it leaves, as in a batch of many.
  WorkDir dir;
  std::vector<Kind> kinds(std::begin(kKinds), std::end(kKinds));
  kinds.push_back({Operation::sync, "file sync", EIO, false, true});
  for (const bool hidden : {false, true}) {
    for (const Kind& kind : kinds) {
      const bool unnamed_only = kind.op == Operation::create_unnamed || kind.op == Operation::link;
      if (hidden && unnamed_only) continue;
      for (const bool persistent : {false, true}) {
        for (int k = 1;; ++k) {
          SCOPED_TRACE(std::string(hidden ? "hidden, " : "unnamed, ") + kind.name +
                       (persistent ? " from call " : " at call ") + std::to_string(k));
          prepare(kind.large);
          Failing failing{kind.op, kind.error, k, persistent,
                          hidden ? Mode::hidden : Mode::unnamed};
          const mmconv::FaultSeam seam = failing.seam();
          const auto results = run_each_alone(kind.large, &seam);
          std::size_t failed = 0;
          for (const auto& [name, result] : results)
            failed += result.outcome == Outcome::failed ? 1 : 0;
          if (failing.calls < k) {  // the batches were done before call k
            EXPECT_EQ(failed, 0U);
            // A lone file neither syncs a file system, nor asks which it is,
            // nor marks its tree.
            EXPECT_TRUE(k > 1 || kind.op == Operation::sync_file_system ||
                        kind.op == Operation::file_system || kind.op == Operation::mark);
            break;
          }
          if (kind.always_fails) {
            EXPECT_GE(failed, 1U);
          }
          expect_sound(results, kind.large, std::strerror(kind.error));
          expect_rest_converted(kind.large, results);
        }
      }
    }
  }
}

TEST(BatchFaults, AProgressLineIsRedrawnWhileALoneFileIsConverted) {
  // A progress line is redrawn by the delivering thread while the batch's
  // only file is written: the write waits (5 s at most) for a redraw.
  WorkDir dir;
  prepare(false);
  mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
  std::mutex lock;  // guards ticked
  std::condition_variable redrawn;
  bool ticked = false;
  const mmconv::FaultSeam seam = [&](Operation op) {
    if (op == Operation::write) {
      std::unique_lock<std::mutex> locked(lock);
      redrawn.wait_for(locked, std::chrono::seconds(5), [&] { return ticked; });
    }
    return 0;
  };
  mmconv::BatchProgress progress;
  mmconv::BatchSettings settings;
  settings.jobs = 2;
  settings.seam = &seam;
  settings.progress = &progress;
  bool ticked_before = false;
  Outcome outcome = Outcome::failed;
  mmconv::convert_all(
      {{&tree, "b.im"}}, settings,
      [&](const mmconv::Task&, mmconv::Result& result) {
        const std::lock_guard<std::mutex> locked(lock);
        ticked_before = ticked;
        outcome = result.outcome;
      },
      [&] {
        const std::lock_guard<std::mutex> locked(lock);
        ticked = true;
        redrawn.notify_all();
      });
  EXPECT_EQ(outcome, Outcome::converted);
  EXPECT_TRUE(ticked_before);
}

TEST(BatchFaults, TheProgressCountsEachImageWholeOnceHoweverItEnds) {
  // Converted, up to date or failed, an image's whole length is counted
  // once among the bytes dealt with and once among those begun, so that
  // a run of copies mostly up to date reaches its total.
  WorkDir dir;
  prepare(true);
  write_file("data/short.im", Bytes(20, 0));  // too short for a header
  mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
  mmconv::TaskList tasks;
  std::vector<std::string> names = images(true);
  names.emplace_back("short.im");
  std::uint64_t all = 0;
  for (const std::string& name : names) {
    tasks.add(&tree, name);
    all += fs::file_size("data/" + name);
  }
  for (const char* run : {"the first run", "again, the copies up to date"}) {
    SCOPED_TRACE(run);
    mmconv::BatchProgress progress;
    mmconv::BatchSettings settings;
    settings.jobs = 2;
    settings.progress = &progress;
    std::map<Outcome, std::size_t> outcomes;
    mmconv::convert_all(
        tasks, settings,
        [&](const mmconv::Task&, mmconv::Result& result) { ++outcomes[result.outcome]; }, [] {});
    EXPECT_EQ(outcomes[Outcome::failed], 1U);
    EXPECT_EQ(progress.files, names.size());
    EXPECT_EQ(progress.bytes, all);
    EXPECT_EQ(progress.begun, all);
  }
}

TEST(BatchFaults, AFileShortOfRoomIsTriedAgainOnceTheCopiesHeldAreInPlace) {
  // Until a batch's converted files are put in place, they take room beside
  // the copies they replace: a file short of room then is tried once more,
  // once those are in place, and fails only where room does not come back.
  // One worker: the files stay held until it has converted them all. The
  // third file's data finds no room, or the folder it is the first to need.
  WorkDir dir;
  const struct {
    Operation op;
    int error;
    int passed;  // calls that find room
  } cases[] = {
      {Operation::write, ENOSPC, 2},
      {Operation::write, EDQUOT, 2},
      {Operation::make_folder, ENOSPC, 0},
  };
  for (const auto& c : cases) {
    for (const bool room_comes_back : {true, false}) {
      SCOPED_TRACE(std::strerror(c.error) +
                   std::string(c.op == Operation::write ? "" : ", folder") +
                   (room_comes_back ? ", room comes back" : ""));
      prepare(false);
      std::uint64_t all = 0;
      for (const std::string& name : images(false)) all += fs::file_size("data/" + name);
      std::mutex lock;
      int calls = 0;
      bool in_place = false;
      const mmconv::FaultSeam seam = [&](Operation op) {
        const std::lock_guard<std::mutex> locked(lock);
        if (op == Operation::link || op == Operation::rename) in_place = room_comes_back;
        return op == c.op && ++calls > c.passed && !in_place ? c.error : 0;
      };
      mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
      mmconv::TaskList tasks;
      for (const std::string& name : images(false)) tasks.add(&tree, name);
      mmconv::BatchProgress progress;
      mmconv::BatchSettings settings;
      settings.seam = &seam;
      settings.progress = &progress;
      const auto results = run_tasks(tasks, settings);
      std::size_t failed = 0;
      for (const auto& [name, result] : results)
        failed += result.outcome == Outcome::failed ? 1 : 0;
      EXPECT_EQ(failed, room_comes_back ? 0U : 2U);
      expect_sound(results, false, std::strerror(c.error));
      // Each image counted once, however many tries it took.
      EXPECT_EQ(progress.files, results.size());
      EXPECT_EQ(progress.bytes, all);
      EXPECT_EQ(progress.begun, all);
      expect_rest_converted(false, results);
    }
  }
}

TEST(BatchFaults, ARunThatFindsTheTreeMarkedTakesItsFilesFromTheLast) {
  // One worker, and the first image read fails: which one shows which file
  // the batch took first. Another run's mark stands for that run.
  WorkDir dir;
  for (const bool marked : {false, true, false}) {
    SCOPED_TRACE(marked ? "marked by another run" : "not marked");
    prepare(false);
    struct stat top {};
    ASSERT_EQ(::stat("data", &top), 0);
    const mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}, "data", mmconv::identity_of(top)};
    mmconv::RunMark other;
    if (marked) {
      ASSERT_FALSE(other.marked_by_another(tree, nullptr));
    }
    Failing failing{Operation::read, EIO, 1, false, Mode::unnamed};
    const mmconv::FaultSeam fail_first_read = failing.seam();
    bool seen = false;
    mmconv::RunMark seer;
    const mmconv::FaultSeam seam = [&](Operation called) {
      if (called == Operation::read && failing.calls == 0 && !marked)
        seen = seer.marked_by_another(tree, nullptr);
      return fail_first_read(called);
    };
    const auto results = run_batch(false, &seam, 1);
    EXPECT_EQ(seen, !marked);  // the batch marks the tree while it runs
    const std::string first = marked ? "new/deep/d.im" : "a.im";
    for (const auto& [name, result] : results) {
      SCOPED_TRACE(name);
      EXPECT_EQ(result.outcome, name == first ? Outcome::failed : Outcome::converted)
          << result.message;
    }
    expect_rest_converted(false, results);
  }
}

TEST(BatchFaults, InterruptedSystemCallsAreRunAgain) {
  WorkDir dir;
  for (const Operation op : {Operation::open, Operation::status, Operation::read, Operation::write,
                             Operation::sync_file_system, Operation::link, Operation::rename,
                             Operation::make_folder, Operation::sync_folder}) {
    SCOPED_TRACE(static_cast<int>(op));
    prepare(false);
    Failing failing{op, EINTR, 1, false, Mode::unnamed};
    const mmconv::FaultSeam seam = failing.seam();
    const auto results = run_batch(false, &seam, 2);
    for (const auto& [name, result] : results)
      EXPECT_EQ(result.outcome, Outcome::converted) << name << ": " << result.message;
    expect_sound(results, false, "");
  }
}

TEST(BatchFaults, EachFailedStepFailsExactlyTheFilesThatNeedIt) {
  // Persistent failures, where which files need the step is known: with no
  // file-system sync, every file needs a folder sync; only the files below
  // new folders need a folder made; where the file-system sync fails, or
  // the file system cannot be told, a file's own sync decides for it alone. A copy in place whose
  // name could not be made durable is converted again by the next run; where it cannot even be
  // given the time that says so, the failure says that.
  WorkDir dir;
  const std::set<std::string> all{std::begin(kImages), std::end(kImages)};
  const char* const kUnmarked = "; and it could not be marked to be converted again: ";
  const struct {
    const char* label;
    std::vector<std::pair<Operation, int>> failing;  // each from its k-th call on
    std::set<std::string> failed;
    bool marked;  // the failed copies in place are marked to be converted again
  } cases[] = {
      {"every folder sync and the file-system sync",
       {{Operation::sync_folder, 1}, {Operation::sync_file_system, 1}},
       all,
       true},
      {"every folder sync, the file-system sync and each time after the copies' own",
       {{Operation::sync_folder, 1}, {Operation::sync_file_system, 1}, {Operation::times, 5}},
       all,
       false},
      {"every folder made", {{Operation::make_folder, 1}}, {"new/c.im", "new/deep/d.im"}, true},
      {"the file-system sync alone", {{Operation::sync_file_system, 1}}, {}, true},
      {"the file-system sync and every file's own",
       {{Operation::sync_file_system, 1}, {Operation::sync, 1}},
       all,
       true},
      // Where the file system cannot be told, its sync is not trusted for
      // the files (a FUSE file system's succeeds and reaches no server).
      {"the file system's type and every file's own sync",
       {{Operation::file_system, 1}, {Operation::sync, 1}},
       all,
       true},
      {"every write-back check", {{Operation::write_back, 1}}, all, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    prepare(false);
    std::mutex lock;
    std::map<Operation, int> calls;
    const mmconv::FaultSeam seam = [&](Operation op) {
      const std::lock_guard<std::mutex> locked(lock);
      const int call = ++calls[op];
      for (const auto& [failing, from] : c.failing) {
        if (op == failing && call >= from) return EIO;
      }
      return 0;
    };
    const auto results = run_batch(false, &seam, 2);
    std::set<std::string> failed;
    for (const auto& [name, result] : results) {
      if (result.outcome == Outcome::failed) failed.insert(name);
      EXPECT_EQ(result.message.find(kUnmarked) != std::string::npos, !c.marked) << result.message;
    }
    EXPECT_EQ(failed, c.failed);
    expect_sound(results, false, std::strerror(EIO));
    expect_rest_converted(false, c.marked ? results : std::map<std::string, Delivered>{});
  }
}

// Each of `names` in `tree` converted as `settings` ask, whole, waiting to
// be put in place as one group.
std::vector<mmconv::Converted> converted_group(mmconv::Tree& tree,
                                               const mmconv::BatchSettings& settings,
                                               const std::vector<std::string>& names) {
  std::vector<mmconv::Converted> group(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_TRUE(mmconv::convert_task({&tree, names[i]}, settings, group[i]));
  return group;
}

TEST(BatchFaults, NamesAreDurableByTheNextGroupsFileSystemSyncOrByTheirFolders) {
  // Two groups, the first named before the second's data is synced, and
  // every folder sync fails: the second's syncfs makes the first's names
  // durable, and where it fails each folder's sync decides. The last group
  // has no sync after it: its folders' syncs decide.
  WorkDir dir;
  for (const bool file_system_fails : {false, true}) {
    SCOPED_TRACE(file_system_fails ? "the second syncfs fails" : "the second syncfs succeeds");
    prepare(false);
    mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
    bool second = false;
    const mmconv::FaultSeam seam = [&](Operation op) {
      if (op == Operation::sync_folder) return EIO;
      return op == Operation::sync_file_system && second && file_system_fails ? EIO : 0;
    };
    mmconv::BatchSettings settings;
    settings.seam = &seam;
    const auto group_of = [&](const std::vector<std::string>& names) {
      return converted_group(tree, settings, names);
    };
    std::vector<mmconv::Converted> first = group_of({"a.im", "b.im"});
    mmconv::make_group_durable(first, &seam);
    mmconv::name_group(first, &seam);
    second = true;
    std::vector<mmconv::Converted> last = group_of({"new/c.im", "new/deep/d.im"});
    const std::set<dev_t> synced = mmconv::make_group_durable(last, &seam);
    mmconv::make_names_durable(first, synced, &seam);
    mmconv::name_group(last, &seam);
    mmconv::make_names_durable(last, {}, &seam);
    std::map<std::string, Delivered> results;
    std::set<std::string> failed;
    for (std::vector<mmconv::Converted>* group : {&first, &last}) {
      for (mmconv::Converted& item : *group) {
        const std::string name = mmconv::path_below(item.folder, item.name);
        results[name] = {item.result.outcome, item.result.message};
        if (item.result.outcome == Outcome::failed) failed.insert(name);
      }
    }
    first.clear();
    last.clear();
    const std::set<std::string> expected =
        file_system_fails ? std::set<std::string>{"a.im", "b.im", "new/c.im", "new/deep/d.im"}
                          : std::set<std::string>{"new/c.im", "new/deep/d.im"};
    EXPECT_EQ(failed, expected);
    expect_sound(results, false, std::strerror(EIO));
    expect_rest_converted(false, results);
  }
}

TEST(BatchFaults, EveryFileBelowAFolderTheRunMadeNeedsItsSync) {
  // new/ is made for the first file; the second finds it made, not yet
  // durable. With no file-system sync, new/'s own sync makes both names
  // durable, and the sync of the folder that holds new/ fails: both files
  // fail, not only the one that made the folder.
  WorkDir dir;
  prepare(false);
  write_file("data/new/e.im", fixture::image_bytes(small_image()));
  mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
  int folder_syncs = 0;
  const mmconv::FaultSeam seam = [&](Operation op) {
    if (op == Operation::sync_file_system) return EIO;
    return op == Operation::sync_folder && ++folder_syncs > 1 ? EIO : 0;
  };
  mmconv::BatchSettings settings;
  settings.seam = &seam;
  std::vector<mmconv::Converted> group = converted_group(tree, settings, {"new/c.im", "new/e.im"});
  mmconv::put_in_place(group, &seam);
  for (const mmconv::Converted& item : group) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.result.outcome, Outcome::failed);
    EXPECT_EQ(item.result.message, "SUN_data/new/" + item.name +
                                       ": in place, but the folder SUN_data/new above it could "
                                       "not be made durable: " +
                                       std::strerror(EIO));
  }
  EXPECT_EQ(folder_syncs, 2);
  group.clear();
  // In place, whole, and converted again by the next run.
  EXPECT_TRUE(read_file("SUN_data/new/e.im") == model_copy("new/e.im"));
  mmconv::TaskList again;
  for (const char* name : {"new/c.im", "new/e.im"}) again.add(&tree, name);
  for (const auto& [name, result] : run_tasks(again, {})) {
    EXPECT_EQ(result.outcome, Outcome::converted) << name << ": " << result.message;
  }
}

TEST(BatchFaults, AGroupDroppedOnceNamedIsConvertedAgain) {
  // A batch that stops, as one short of memory does, drops the groups it
  // named whose names are not yet known durable: the next run must not
  // take those copies as up to date.
  WorkDir dir;
  for (const bool short_of_memory : {false, true}) {
    SCOPED_TRACE(short_of_memory ? "out of memory at the folders' syncs" : "dropped once named");
    prepare(false);
    mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
    std::vector<mmconv::Converted> group =
        converted_group(tree, {}, {std::begin(kImages), std::end(kImages)});
    std::map<std::string, Delivered> dropped;
    for (const char* name : kImages) dropped[name] = {Outcome::failed, ""};
    const mmconv::FaultSeam seam = [](Operation op) {
      if (op == Operation::sync_folder) throw std::bad_alloc();
      return 0;
    };
    mmconv::make_group_durable(group, nullptr);
    mmconv::name_group(group, nullptr);
    for (const char* name : kImages)
      EXPECT_TRUE(read_file(std::string("SUN_data/") + name) == model_copy(name));
    if (short_of_memory) {
      EXPECT_THROW(mmconv::make_names_durable(group, {}, &seam), std::bad_alloc);
    }
    group.clear();
    expect_rest_converted(false, dropped);
  }
}

// Writes `name` back and drops it from the page cache; false where it is
// still there after some tries (a page the journal still holds is kept a
// moment) or the kernel cannot tell (no RWF_NOWAIT).
bool drop_from_the_page_cache(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool dropped = false;
  for (int tries = 0; !dropped && tries < 50; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    char byte = 0;
    iovec to{&byte, 1};
    dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
              ::preadv2(fd, &to, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
    if (!dropped && (errno == ENOSYS || errno == EOPNOTSUPP)) break;
  }
  ::close(fd);
  return dropped;
}

TEST(BatchFaults, SmallImagesWaitForTheirWorkersUntilALargeOneOrDiskReadsAreBegun) {
  // Four workers, one for small images: each small image is read on that
  // one thread, and the batch still ends, a stray image read from the disk
  // among them too. A large image second, or images that must be read from
  // the disk, wake the others: the large image's preallocation, or the
  // first worker's read from the disk, waits (5 s at most) for a read on
  // another thread, which only a worker that took a later task can make.
  enum class Images { small, large_second, one_from_the_disk, from_the_disk };
  WorkDir dir;
  // Those read from the disk last: where the page cache cannot be emptied,
  // the others have run.
  for (const Images images :
       {Images::small, Images::large_second, Images::one_from_the_disk, Images::from_the_disk}) {
    SCOPED_TRACE(images == Images::small               ? "small images only"
                 : images == Images::one_from_the_disk ? "one image of them read from the disk"
                 : images == Images::large_second      ? "a large image second"
                                                       : "small images read from the disk");
    prepare(images == Images::large_second);
    mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}};
    std::vector<std::string> names(std::begin(kImages), std::end(kImages));
    if (images == Images::large_second) names.insert(names.begin() + 1, kLarge);
    const bool from_the_disk = images == Images::from_the_disk;
    if (from_the_disk || images == Images::one_from_the_disk) {
      for (const std::string& name : names) {
        if (!drop_from_the_page_cache("data/" + name))
          GTEST_SKIP() << "the page cache cannot be emptied of an image here";
        if (!from_the_disk) break;
      }
    }
    mmconv::TaskList tasks;
    for (const std::string& name : names) tasks.add(&tree, name);
    std::mutex lock;  // guards readers
    std::condition_variable read;
    std::set<std::thread::id> readers;
    bool read_elsewhere = false;
    const mmconv::FaultSeam seam = [&](Operation op) {
      std::unique_lock<std::mutex> locked(lock);
      const auto elsewhere = [&] {
        return read.wait_for(locked, std::chrono::seconds(5), [&] { return readers.size() > 1; });
      };
      if (op == Operation::read) {
        // The first read of an image from the disk asks only for what is
        // cached, and wakes the others; the next one waits for the disk.
        if (from_the_disk && readers.count(std::this_thread::get_id()) != 0)
          read_elsewhere = elsewhere() || read_elsewhere;
        readers.insert(std::this_thread::get_id());
        read.notify_all();
      } else if (op == Operation::allocate) {
        read_elsewhere = elsewhere();
      }
      return 0;
    };
    mmconv::BatchSettings settings;
    settings.jobs = 4;
    settings.small_image_jobs = 1;
    // Where all are read from the disk, the first one wakes the others.
    if (from_the_disk) settings.uncached_to_wake = 1;
    settings.seam = &seam;
    const auto results = run_tasks(tasks, settings);
    ASSERT_EQ(results.size(), names.size());
    for (const auto& [name, result] : results) {
      SCOPED_TRACE(name);
      EXPECT_EQ(result.outcome, Outcome::converted) << result.message;
      // The large copy's bytes are the other tests' business.
      if (name != kLarge) {
        EXPECT_TRUE(read_file("SUN_data/" + name) == model_copy(name));
      }
    }
    if (images == Images::small || images == Images::one_from_the_disk) {
      EXPECT_EQ(readers.size(), 1U);
    } else {
      EXPECT_TRUE(read_elsewhere);
    }
  }
}

TEST(BatchFaults, UpToDateImagesAreNeitherOpenedNorRead) {
  // A second batch decides on the status of each image and its copy and
  // the copy's record: it opens no image and reads none, so that a tree
  // converted once costs about a walk.
  WorkDir dir;
  prepare(false);
  expect_rest_converted(false);
  std::mutex lock;  // guards counts
  std::map<Operation, int> counts;
  const mmconv::FaultSeam counting = [&](Operation op) {
    const std::lock_guard<std::mutex> locked(lock);
    ++counts[op];
    return 0;
  };
  const auto results = run_batch(false, &counting, 2);
  for (const auto& [name, result] : results) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result.outcome, Outcome::up_to_date) << result.message;
  }
  EXPECT_EQ(counts[Operation::read], 0);
  // The converted tree's folders are opened; no image is.
  EXPECT_LE(counts[Operation::open], 4);
}

TEST(WalkFaults, AFolderThatCannotBeReadIsNamedAndTheRestWalked) {
  // Each call of the walk fails in turn, once or from then on: a folder it
  // cannot open, read, look at or open again to go on is named as failed,
  // with the error met, the top alone ends the walk, and every image outside
  // the folders named is still found.
  WorkDir dir;
  prepare(false);
  for (const bool onward : {false, true}) {
    for (const Operation op : {Operation::open, Operation::read_folder, Operation::status}) {
      for (int k = 1;; ++k) {
        SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " at call " + std::to_string(k) +
                     (onward ? " and on" : ""));
        int calls = 0;
        const mmconv::FaultSeam seam = [&](Operation called) {
          if (called != op) return 0;
          ++calls;
          return calls == k || (onward && calls > k) ? EIO : 0;
        };
        std::set<std::string> found;
        std::vector<std::string> failed;
        mmconv::WalkVisitor visitor;
        visitor.image = [&](const std::string& image) { found.insert(image); };
        visitor.problem = [&](const std::string& folder, const std::string& why,
                              mmconv::WalkVisitor::Missed missed) {
          EXPECT_EQ(missed, mmconv::WalkVisitor::Missed::unread) << folder << ": " << why;
          EXPECT_EQ(why.substr(0, why.find(':')), std::strerror(EIO)) << folder << ": " << why;
          failed.push_back(folder);
        };
        mmconv::Walked walked;
        bool top_failed = false;
        try {
          mmconv::walk("data", "", visitor, walked, &seam);
        } catch (const mmconv::Failure& failure) {
          EXPECT_EQ(std::string(failure.what()), "data: " + std::string(std::strerror(EIO)));
          top_failed = true;
        }
        if (calls < k) {
          EXPECT_EQ(found, std::set<std::string>(std::begin(kImages), std::end(kImages)));
          break;
        }
        if (top_failed) continue;
        if (!onward) {
          EXPECT_LE(failed.size(), 1U);
        }
        for (const char* image : kImages) {
          const std::string name = image;
          const bool below_failed = std::any_of(failed.begin(), failed.end(), [&](const auto& f) {
            return f.empty() || name.rfind(f + "/", 0) == 0;
          });
          if (!below_failed) {
            EXPECT_EQ(found.count(name), 1U) << name;
          }
        }
      }
    }
  }
}

}  // namespace
