// Threads that can have no memory. Every allocation of this program goes
// through the operator new below, which fails on every thread but the one
// that starved the others: a batch or a check whose threads cannot have
// one byte ends with one line naming the cause, said by the thread that
// waits for them, and exit status 2, never by an abort; and no hidden file
// is left behind. And every start of a thread goes through the
// pthread_create below, after which the starting thread's next
// allocation can be made to fail: a thread that cannot be started for
// want of memory ends the run as cleanly, or leaves it fewer workers. And
// where the main thread's memory runs out for good at any point, mmconv
// and mmconv-tree end by their own status and leave nothing half made.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "image_fixture.h"
#include "test_support.h"
#include "tree_driver.h"

namespace {

std::atomic<bool> g_starved{false};
std::thread::id g_fed;  // the one thread that may allocate while starved
// Threads to start before g_fed's next allocation fails; 0: none fails.
std::atomic<int> g_starts_left{0};
std::atomic<bool> g_fail_next{false};
// Allocations g_fed may still make before every later one fails; below 0:
// no such end.
std::atomic<long> g_fed_allocations{-1};
// Allocations of any thread before one fails, once; below 0: none fails.
std::atomic<long> g_allocations_before_one_fails{-1};
std::atomic<bool> g_one_failed{false};
// Threads started before every later start is refused (EAGAIN), the first
// refusal then setting g_allocations_before_one_fails to
// g_then_one_fails; below 0: none is refused.
std::atomic<int> g_starts_allowed{-1};
std::atomic<long> g_then_one_fails{-1};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto create = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (g_starts_allowed.load() == 0) {
    if (const long then = g_then_one_fails.exchange(-1); then >= 0)
      g_allocations_before_one_fails = then;
    return EAGAIN;
  }
  const int result = create(thread, attributes, start, argument);
  if (result == 0 && g_starts_allowed.load() > 0) --g_starts_allowed;
  if (result == 0 && g_starts_left.load() > 0 && --g_starts_left == 0) g_fail_next = true;
  return result;
}

void* operator new(std::size_t size) {
  if (g_starved.load(std::memory_order_relaxed) && std::this_thread::get_id() != g_fed)
    throw std::bad_alloc();
  if (g_fail_next.load(std::memory_order_relaxed) && std::this_thread::get_id() == g_fed &&
      g_fail_next.exchange(false))
    throw std::bad_alloc();
  if (const long left = g_fed_allocations.load(std::memory_order_relaxed);
      left >= 0 && std::this_thread::get_id() == g_fed) {
    if (left == 0) throw std::bad_alloc();
    g_fed_allocations.store(left - 1, std::memory_order_relaxed);
  }
  if (g_allocations_before_one_fails.load(std::memory_order_relaxed) >= 0 &&
      g_allocations_before_one_fails.fetch_sub(1) == 0) {
    g_one_failed = true;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// The library's operator new[] comes here, and its operator delete frees
// what malloc gave.

namespace {

namespace fs = std::filesystem;

// Runs mmconv-tree with `args`, the threads it starts starved.
int starved(std::vector<const char*> args) {
  args.insert(args.begin(), "mmconv-tree");
  g_fed = std::this_thread::get_id();
  g_starved = true;
  const int status = mmconv::tree_program(static_cast<int>(args.size()), args.data());
  g_starved = false;
  return status;
}

int hidden_files(const std::string& folder) {
  int found = 0;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(".mmconv-", 0) == 0) ++found;
  }
  return found;
}

// Converts data first where `converted_before`, then runs mmconv-tree
// with `args` starved; ends this process: 0 where that run ended with
// status 2 and left no hidden file.
[[noreturn]] void run_starved(bool converted_before, const std::vector<const char*>& args) {
  ::alarm(60);  // a run that hangs dies, and is seen to
  if (converted_before) {
    const char* const convert[] = {"mmconv-tree", "data"};
    if (mmconv::tree_program(2, convert) != 0) std::_Exit(99);
  }
  const int status = starved(args);
  std::_Exit(status == 2 && hidden_files("SUN_data") == 0 ? 0 : 98);
}

// A tree of four small images in data/.
void write_data() {
  fs::create_directories("data/d");
  for (const char* name : {"data/a.im", "data/d/b.im", "data/d/c.im", "data/e.im"})
    fixture::write_image(name, fixture::single_plane(8, 8));
}

// Runs mmconv-tree on data, the allocation after the start of its
// `starts`-th thread failing; ends this process: 0 where that run ended
// with status 0 (fewer workers) or 2 and left no hidden file.
[[noreturn]] void run_failing_after_start(int starts) {
  ::alarm(60);  // a run that hangs dies, and is seen to
  const char* const args[] = {"mmconv-tree", "-j", "2", "data"};
  g_fed = std::this_thread::get_id();
  g_starts_left = starts;
  const int status = mmconv::tree_program(4, args);
  std::_Exit((status == 0 || status == 2) && hidden_files("SUN_data") == 0 ? 0 : 98);
}

TEST(StarvedThreads, AThreadThatCannotBeStartedForWantOfMemory) {
  testing_support::WorkDir dir;
  write_data();
  // The signal thread, the syncing and naming threads, two workers: the
  // allocation after each.
  for (int starts = 1; starts <= 5; ++starts) {
    SCOPED_TRACE(starts);
    fs::remove_all("SUN_data");
    EXPECT_EXIT(run_failing_after_start(starts), testing::ExitedWithCode(0), "");
  }
}

TEST(StarvedThreads, EndTheRunWithTheCauseNeverAnAbort) {
  testing_support::WorkDir dir;
  write_data();
  const struct {
    const char* label;
    bool converted_before;
    std::vector<const char*> args;
    const char* said;
  } cases[] = {
      {"a batch", false, {"-j", "2", "data"}, "mmconv-tree: the batch stopped: out of memory"},
      {"a check",
       true,
       {"--check", "-j", "2", "data"},
       "mmconv-tree: the check stopped: out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all("SUN_data");
    // In a process of its own: an abort is seen as one, and the starving
    // of this process's threads stays there.
    EXPECT_EXIT(run_starved(c.converted_before, c.args), testing::ExitedWithCode(0), c.said);
  }
}

// Runs `run` in a child process, what it writes thrown away; returns the
// status `run` returns there, or -1 where the child did not exit (an
// abort, a signal).
int in_child(const std::function<int()>& run) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);                                        // a run that hangs dies, and is seen to
    const int nowhere = ::open("/dev/null", O_WRONLY);  // what it says is not looked at
    ::dup2(nowhere, 1);
    ::dup2(nowhere, 2);
    std::_Exit(run());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `program` with `args` in a child process whose main thread has
// `allocations` allocations before all its later ones fail (below 0: all
// it wants); returns as in_child.
int run_out_of_memory_after(long allocations, int (*program)(int, const char* const*),
                            const std::vector<const char*>& args) {
  return in_child([&] {
    g_fed = std::this_thread::get_id();
    g_fed_allocations = allocations;
    const int status = program(static_cast<int>(args.size()), args.data());
    g_fed_allocations = -1;
    return status;
  });
}

TEST(OutOfMemory, FromAnyAllocationOnARunEndsWithAStatusNeverAnAbort) {
  // Memory that runs out for good at any point of a run, the first
  // allocation to the last: the run ends by its own status, what it could
  // not finish is not left half made, and once there is memory again the
  // next run makes every copy. The main thread alone starves: mmconv has
  // no other, and mmconv-tree's one file is converted on it.
  testing_support::WorkDir dir;
  fs::create_directories("data");
  fixture::write_image("data/a.im", fixture::single_plane(8, 8));
  fixture::write_image("a.im", fixture::single_plane(8, 8));
  const auto mmconv = [](int argc, const char* const* argv) {
    return mmconv::main_program(argc, argv, nullptr);
  };
  const auto tree = [](int argc, const char* const* argv) {
    return mmconv::tree_program(argc, argv, nullptr);
  };
  const struct {
    const char* label;
    int (*program)(int, const char* const*);
    std::vector<const char*> args;
    int converted;           // its status once converted
    std::set<int> statuses;  // short of memory
    bool replacing;          // an older copy is there to be replaced
  } cases[] = {
      {"mmconv", mmconv, {"mmconv", "a.im"}, mmconv::kExitConverted, {mmconv::kExitFailed}, false},
      {"mmconv-tree", tree, {"mmconv-tree", "data"}, 0, {2}, false},
      {"mmconv-tree replacing a copy", tree, {"mmconv-tree", "data"}, 0, {2}, true},
  };
  const char* const convert[] = {"mmconv-tree", "data"};
  const char* const check[] = {"mmconv-tree", "--check", "data"};
  for (const auto& c : cases) {
    for (long allocations = 0;; ++allocations) {
      SCOPED_TRACE(std::string(c.label) + ", memory out after " + std::to_string(allocations) +
                   " allocations");
      fs::remove_all("SUN_data");
      fs::remove("SUN_a.im");
      if (c.replacing) {
        ASSERT_EQ(run_out_of_memory_after(-1, tree, {convert, convert + 2}), 0);
        fs::last_write_time("data/a.im",
                            fs::last_write_time("data/a.im") + std::chrono::seconds(1));
      }
      const int status = run_out_of_memory_after(allocations, c.program, c.args);
      if (status == c.converted) break;  // the run needed no more
      ASSERT_EQ(c.statuses.count(status), 1U) << "status " << status;
      EXPECT_EQ(hidden_files("."), 0);
      // With memory again, the next run makes the copy the failed one
      // could not.
      EXPECT_EQ(run_out_of_memory_after(-1, c.program, c.args), c.converted);
      if (c.program == tree) {
        EXPECT_EQ(run_out_of_memory_after(-1, tree, {check, check + 3}), 0);
      }
      ASSERT_LT(allocations, 100000);
    }
  }
}

TEST(OutOfMemory, ABatchOrACheckShortOfMemoryStopsAndCallsNoImageFailed) {
  // One allocation fails, on whichever thread makes it, at each point of a
  // batch, and of a check, in turn: memory is no image's fault, so a run
  // either goes on unharmed or stops (status 2), and never says that an
  // image failed.
  testing_support::WorkDir dir;
  write_data();
  const std::vector<const char*> runs[] = {{"mmconv-tree", "-j", "2", "data"},
                                           {"mmconv-tree", "--check", "-j", "2", "data"}};
  for (const std::vector<const char*>& args : runs) {
    const bool check = args.size() == 5;
    if (check) {
      const char* const convert[] = {"mmconv-tree", "data"};
      ASSERT_EQ(mmconv::tree_program(2, convert), 0);
    }
    for (long allocations = 0;; ++allocations) {
      SCOPED_TRACE(std::string(check ? "check" : "batch") + ", allocation " +
                   std::to_string(allocations) + " fails");
      if (!check) fs::remove_all("SUN_data");
      const int status = in_child([&] {
        g_allocations_before_one_fails = allocations;
        const int ended = mmconv::tree_program(static_cast<int>(args.size()), args.data());
        return g_one_failed ? ended : 77;
      });
      ASSERT_GE(status, 0) << "ended by a signal";
      if (status == 77) break;  // the run needed fewer
      EXPECT_TRUE(status == 0 || status == 2) << "status " << status;
      EXPECT_EQ(hidden_files("SUN_data"), 0);
      ASSERT_LT(allocations, 100000);
    }
  }
}

TEST(OutOfMemory, ACheckWhoseWorkersCannotBeStartedStopsWithTheCause) {
  // No worker can be started: the main thread checks every copy itself,
  // and one allocation fails at each point from there on. The check goes
  // on unharmed or stops as a worker short of memory stops it, saying so.
  testing_support::WorkDir dir;
  write_data();
  const char* const convert[] = {"mmconv-tree", "data"};
  ASSERT_EQ(mmconv::tree_program(2, convert), 0);
  const char* const check[] = {"mmconv-tree", "--check", "-j", "2", "data"};
  for (long allocations = 0;; ++allocations) {
    SCOPED_TRACE("allocation " + std::to_string(allocations) + " fails");
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      ::alarm(60);  // a run that hangs dies, and is seen to
      const int nowhere = ::open("/dev/null", O_WRONLY);
      const int err = ::open(dir.side_file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(nowhere, 1);
      ::dup2(err, 2);
      // The signal thread and the lister of the converted tree.
      g_starts_allowed = 2;
      g_then_one_fails = allocations;
      const int ended = mmconv::tree_program(5, check);
      std::_Exit(g_one_failed ? ended : 77);
    }
    const int status = testing_support::wait_for(child);
    if (status == 77) break;  // the check needed fewer
    const std::vector<std::uint8_t> err = testing_support::read_file(dir.side_file("err"));
    const std::string said(err.begin(), err.end());
    if (status == 0) continue;
    EXPECT_EQ(status, 2) << said;
    EXPECT_EQ(said, "mmconv-tree: the check stopped: out of memory\n");
    ASSERT_LT(allocations, 100000);
  }
}

}  // namespace
