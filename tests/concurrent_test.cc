// Runs beside each other on one tree, and one run's files beside another's:
// each hidden name belongs to one converted file, and the removal of what a
// killed run left never takes a file that a live run holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "batch.h"
#include "converted_file.h"
#include "converted_tree.h"
#include "image_fixture.h"
#include "model.h"
#include "run_mark.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using mmconv::ConvertedFile;
using mmconv::ConvertedTree;
using mmconv::Operation;
using testing_support::exists;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::WorkDir;
using testing_support::write_file;
using Bytes = std::vector<std::uint8_t>;
using Names = std::set<std::string>;
using Messages = std::vector<std::string>;

// Refuses unnamed files, as a file system without them does: every
// converted file is given a hidden name.
mmconv::FaultSeam hidden_only(std::function<void(Operation)> also = nullptr) {
  return [also = std::move(also)](Operation op) {
    if (also) also(op);
    return op == Operation::create_unnamed ? EOPNOTSUPP : 0;
  };
}

Names hidden_in(const std::string& folder) {
  Names names;
  for (const std::string& name : list_dir(folder))
    if (name.rfind(".mmconv-", 0) == 0) names.insert(name);
  return names;
}

// A converted file of `name` in `folder`, created, of the image x.im; its
// hidden name into `hidden`.
ConvertedFile created(const std::string& folder, const std::string& name,
                      const mmconv::FaultSeam* seam, std::string& hidden) {
  const Names before = hidden_in(folder);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ConvertedFile file =
      ConvertedFile::prepare_in(fd, folder + "/", name, ConvertedFile::Links::refused, "x.im",
                                mmconv::version_of("x.im", nullptr), seam);
  file.create();
  Names added;
  for (const std::string& now : hidden_in(folder))
    if (before.count(now) == 0) added.insert(now);
  hidden = added.size() == 1 ? *added.begin() : "";
  return file;
}

TEST(Concurrent, HiddenNamesBelongToOneFile) {
  // Names that share their first 200 bytes, the most a hidden name keeps
  // of them whole, and shorter ones.
  WorkDir dir;
  fixture::write_image("x.im", fixture::sample());
  fs::create_directory("out");
  const std::string shared(200, 'n');
  const std::vector<std::string> targets = {"x.im",          "x.i",           shared,
                                            shared + "1.im", shared + "2.im", std::string(255, 'n'),
                                            shared + "~.im"};
  const mmconv::FaultSeam seam = hidden_only();
  std::vector<ConvertedFile> files;
  std::vector<std::string> hidden(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i].size() > 20 ? std::to_string(targets[i].size()) + " bytes"
                                        : targets[i]);
    files.push_back(created("out", targets[i], &seam, hidden[i]));
    ASSERT_NE(hidden[i], "");
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    for (std::size_t j = 0; j < targets.size(); ++j) {
      SCOPED_TRACE("hidden name of target " + std::to_string(i) + " as one of target " +
                   std::to_string(j));
      EXPECT_EQ(mmconv::is_hidden_name_of(hidden[i], targets[j]), i == j);
    }
  }
  for (ConvertedFile& file : files) file.commit();
  EXPECT_EQ(list_dir("out"), Names(targets.begin(), targets.end()));
}

TEST(Concurrent, LeftoversOfLiveRunsAreKept) {
  // x.im's hidden files: one left by a killed run, one of a run in this
  // process, one of a run in another; and y.im's, left by a killed run.
  WorkDir dir;
  fixture::write_image("x.im", fixture::sample());
  fs::create_directory("SUN_data");
  const std::string dead = ".mmconv-x.im.dead00";
  const std::string other = ".mmconv-y.im.dead00";
  write_file("SUN_data/" + dead, Bytes(100, 0x11));
  write_file("SUN_data/" + other, Bytes(100, 0x11));
  const mmconv::FaultSeam seam = hidden_only();
  std::string here;
  ConvertedFile live = created("SUN_data", "x.im", &seam, here);
  int told[2];
  int hold[2];
  ASSERT_EQ(::pipe(told), 0);
  ASSERT_EQ(::pipe(hold), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string name;
    ConvertedFile file = created("SUN_data", "x.im", &seam, name);
    [[maybe_unused]] const ssize_t sent = ::write(told[1], name.data(), name.size());
    ::close(told[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t got = ::read(hold[0], &byte, 1);  // until it is killed
    ::_exit(0);
  }
  ::close(told[1]);
  char name[256] = {};
  const ssize_t n = ::read(told[0], name, sizeof name - 1);
  ::close(told[0]);
  ASSERT_GT(n, 0);
  const std::string there(name, static_cast<std::size_t>(n));

  const auto remove_leftovers = [](const mmconv::FaultSeam* with) {
    ConvertedTree tree("", "SUN_data", "SUN_data");
    const mmconv::SharedFolder folder = tree.open_folder("", false, nullptr);
    return tree.remove_leftovers("", folder->fd, "x.im", with);
  };
  // Without locks no file can be told a killed run's: all stay.
  const mmconv::FaultSeam no_locks = [](Operation op) {
    return op == Operation::lease ? ENOLCK : 0;
  };
  EXPECT_EQ(remove_leftovers(&no_locks), Messages{});
  EXPECT_EQ(hidden_in("SUN_data"), (Names{dead, here, there, other}));
  // A removal that fails says so, and leaves the file.
  const mmconv::FaultSeam refuse = [](Operation op) {
    return op == Operation::remove ? EACCES : 0;
  };
  EXPECT_EQ(remove_leftovers(&refuse),
            Messages{"SUN_data/" + dead + ": cannot remove the temporary file: Permission denied"});
  EXPECT_EQ(hidden_in("SUN_data"), (Names{dead, here, there, other}));

  EXPECT_EQ(remove_leftovers(nullptr), Messages{});
  EXPECT_EQ(hidden_in("SUN_data"), (Names{here, there, other}));
  ::kill(pid, SIGKILL);
  EXPECT_EQ(testing_support::wait_for(pid), 128 + SIGKILL);
  ::close(hold[1]);
  ::close(hold[0]);
  EXPECT_EQ(remove_leftovers(nullptr), Messages{});
  EXPECT_EQ(hidden_in("SUN_data"), (Names{here, other}));
  live.commit();
  EXPECT_EQ(hidden_in("SUN_data"), Names{other});
  EXPECT_TRUE(exists("SUN_data/x.im"));
}

TEST(Concurrent, HiddenNameTakenBeforeItIsLocked) {
  // Between the creation of a hidden name and its lock, another run may
  // take it for a leftover: the file takes another name and is put in
  // place all the same.
  const struct {
    const char* label;
    bool removed;  // removed as a leftover; otherwise held by a remover
  } cases[] = {{"removed as a leftover", true}, {"held by a remover as it is locked", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    fixture::write_image("x.im", fixture::sample());
    fs::create_directory("SUN_data");
    write_file("SUN_data/x.im", Bytes(3000, 0x5C));
    bool taken = false;
    int remover = -1;
    const mmconv::FaultSeam seam = hidden_only([&](Operation op) {
      if (op != Operation::lease || taken) return;
      taken = true;
      const Names names = hidden_in("SUN_data");
      if (names.size() != 1) return;
      if (c.removed) {
        ConvertedTree tree("", "SUN_data", "SUN_data");
        const mmconv::SharedFolder folder = tree.open_folder("", false, nullptr);
        EXPECT_EQ(tree.remove_leftovers("", folder->fd, "x.im", nullptr), Messages{});
        EXPECT_EQ(hidden_in("SUN_data"), Names{});
      } else {
        remover = ::open(("SUN_data/" + *names.begin()).c_str(), O_RDONLY | O_CLOEXEC);
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        EXPECT_EQ(::fcntl(remover, F_OFD_SETLK, &lock), 0);
      }
    });
    std::string hidden;
    ConvertedFile file = created("SUN_data", "x.im", &seam, hidden);
    EXPECT_TRUE(taken);
    EXPECT_EQ(hidden_in("SUN_data").size(), 1U);
    if (remover >= 0) ::close(remover);
    const Bytes bytes{1, 2, 3};
    file.write_at(0, bytes);
    file.commit();
    EXPECT_EQ(list_dir("SUN_data"), Names{"x.im"});
    EXPECT_EQ(read_file("SUN_data/x.im"), bytes);
  }
}

#ifdef MMCONV_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Runs `run` in a child with an empty /proc, in a mount namespace of its
// own: as on a system without /proc, every converted file has a hidden name
// until it is in place. Returns its exit status, or 77 where that cannot be
// set up.
int without_proc(const std::function<int()>& run) {
  // A sanitizer's runtime reads its options and stops the threads for its
  // leak check through /proc: without it, every run ends in its error.
  if (kSanitized) return 77;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    ::_exit(run());
  }
  return testing_support::wait_for(pid);
}

// `count` small images in folders of 100, named by `name_of`, every other
// one with an older converted copy; returns the converted copies that the
// tree must end with.
std::map<std::string, Bytes> small_tree(int count, const std::function<std::string(int)>& name_of) {
  fixture::Image small = fixture::sample();
  small.width = 64;
  small.height = 16;
  const Bytes bytes = fixture::image_bytes(small);
  const Bytes copy = model::convert(bytes).converted;
  fs::remove_all("data");
  fs::remove_all("SUN_data");
  std::map<std::string, Bytes> copies;
  for (int i = 0; i < count; ++i) {
    const std::string folder = std::string("d").append(std::to_string(i / 100)).append("/");
    fs::create_directories("data/" + folder);
    fs::create_directories("SUN_data/" + folder);
    std::string name = folder;
    name += name_of(i);
    write_file("data/" + name, bytes);
    if (i % 2 == 0) write_file("SUN_data/" + name, Bytes(3000, 0x5C));
    copies["SUN_data/" + name] = copy;
  }
  return copies;
}

// Every copy the model's, and no hidden file left.
void expect_converted(const std::map<std::string, Bytes>& copies) {
  int wrong = 0;
  for (const auto& [copy, bytes] : copies) {
    if (!exists(copy) || read_file(copy) != bytes) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  Names hidden;
  for (const auto& entry : fs::recursive_directory_iterator("SUN_data")) {
    if (entry.path().filename().string().rfind(".mmconv-", 0) == 0)
      hidden.insert(entry.path().string());
  }
  EXPECT_EQ(hidden, Names{});
}

std::string text(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// Converts the image `name` of the tree `top` into SUN_ + `top`, in
// process, each system call through `seam`; its result.
mmconv::Result convert_one(const std::string& top, const std::string& name,
                           const mmconv::FaultSeam* seam) {
  mmconv::Tree tree{top, {"", "SUN_" + top, "SUN_" + top}};
  mmconv::BatchSettings settings;
  settings.seam = seam;
  mmconv::Result got;
  mmconv::convert_all(
      {{&tree, name}}, settings, [&](const mmconv::Task&, mmconv::Result& result) { got = result; },
      [] {});
  return got;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Concurrent, FreeNameTakenByAnotherRun) {
  // Another run names what it made between this run's conversion of x.im
  // and its naming. Its whole copy of the same image stands, and this run
  // says the file is up to date; anything else is replaced as an old copy
  // is, but for a link, which is refused.
  enum class There { same_copy, copy_of_another_image, not_a_copy, link };
  const struct {
    const char* label;
    There there;
    mmconv::Outcome outcome;
  } cases[] = {
      {"a whole copy of the same image", There::same_copy, mmconv::Outcome::up_to_date},
      {"a copy of another image", There::copy_of_another_image, mmconv::Outcome::converted},
      {"a file not made from an image", There::not_a_copy, mmconv::Outcome::converted},
      {"a symbolic link", There::link, mmconv::Outcome::failed},
  };
  fixture::Image other = fixture::sample();
  other.width = 16;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WorkDir dir;
    fs::create_directories("data");
    fs::create_directories("SUN_data");
    fixture::write_image("data/x.im", fixture::sample());
    const Bytes copy = model::convert(read_file("data/x.im")).converted;
    ino_t put = 0;
    const mmconv::FaultSeam seam = [&](Operation op) {
      if (op != Operation::link || put != 0) return 0;
      // The first link is the one to the free name.
      switch (c.there) {
        case There::same_copy:
          EXPECT_EQ(convert_one("data", "x.im", nullptr).outcome, mmconv::Outcome::converted);
          break;
        case There::copy_of_another_image:
          fs::create_directories("other");
          fixture::write_image("other/x.im", other);
          EXPECT_EQ(convert_one("other", "x.im", nullptr).outcome, mmconv::Outcome::converted);
          fs::rename("SUN_other/x.im", "SUN_data/x.im");
          break;
        case There::not_a_copy:
          write_file("SUN_data/x.im", copy);
          break;
        case There::link:
          fs::create_symlink("elsewhere", "SUN_data/x.im");
          break;
      }
      put = inode_of("SUN_data/x.im");
      return 0;
    };
    const mmconv::Result result = convert_one("data", "x.im", &seam);
    ASSERT_NE(put, 0U) << "nothing was put in place";
    EXPECT_EQ(result.outcome, c.outcome) << result.message;
    if (c.there == There::link) {
      EXPECT_NE(result.message.find("a symbolic link, which is not replaced"), std::string::npos)
          << result.message;
      EXPECT_TRUE(fs::is_symlink("SUN_data/x.im"));
    } else {
      EXPECT_EQ(read_file("SUN_data/x.im"), copy);
      // The other run's copy stands only where it is the same.
      EXPECT_EQ(inode_of("SUN_data/x.im") == put, c.there == There::same_copy);
    }
    EXPECT_EQ(list_dir("SUN_data"), Names{"x.im"});
    // A run after them both finds the copy up to date.
    if (c.there != There::link) {
      EXPECT_EQ(convert_one("data", "x.im", nullptr).outcome, mmconv::Outcome::up_to_date);
    }
  }
}

TEST(Concurrent, LongNamesThatShareTheirStart) {
  // Without /proc every file has a hidden name while it is converted; the
  // names of these files keep the same first 200 bytes.
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace without /proc needs root";
  WorkDir dir;
  const std::map<std::string, Bytes> copies =
      small_tree(400, [](int i) { return std::string(200, 'n') + std::to_string(i) + ".im"; });
  const int status = without_proc([&] {
    return testing_support::run_tree(dir, {"-j", "8", "data"}).status;
  });
  if (status == 77)
    GTEST_SKIP() << "no mount namespace without /proc here, or a sanitizer build, which needs it";
  EXPECT_EQ(status, 0) << text(read_file(dir.side_file("stderr")));
  expect_converted(copies);
}

TEST(Concurrent, WithoutProcAnAppendOnlyFolderFailsTheDryRunAsTheRun) {
  // Without /proc even a new copy takes its name by a rename from a hidden
  // one, which a folder that keeps every name refuses: the dry run says so
  // as the run does, and nothing is left in the folder.
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace without /proc needs root";
  WorkDir dir;
  fs::create_directories("data");
  fs::create_directories("SUN_data");
  fixture::write_image("data/a.im", fixture::sample());
  if (!testing_support::set_flag("SUN_data", FS_APPEND_FL, true))
    GTEST_SKIP() << "no append-only folders here";
  const std::string said =
      "mmconv-tree: SUN_data/a.im: its folder is append-only, so no file "
      "there can be replaced or renamed\n";
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "run");
    const std::vector<std::string> args =
        dry ? std::vector<std::string>{"-n", "data"} : std::vector<std::string>{"data"};
    const int status = without_proc([&] { return testing_support::run_tree(dir, args).status; });
    if (status == 77) {
      testing_support::set_flag("SUN_data", FS_APPEND_FL, false);
      GTEST_SKIP() << "no mount namespace without /proc here, or a sanitizer build, which needs it";
    }
    EXPECT_EQ(status, 1);
    const std::string err = text(read_file(dir.side_file("stderr")));
    EXPECT_EQ(err.substr(0, err.find('\n') + 1), said) << err;
  }
  EXPECT_EQ(list_dir("SUN_data"), Names{});
  testing_support::set_flag("SUN_data", FS_APPEND_FL, false);
}

TEST(Concurrent, TheTreeMarkTellsRunsApart) {
  // Marks stand for runs: a run that marks a tree its converted tree is
  // another's sees it, and each sees the other, until that one ends; runs
  // into another converted tree, of another folder, or of a folder that is
  // no longer the one located, see none.
  WorkDir dir;
  fs::create_directories("data");
  fs::create_directories("other");
  fs::create_directories("elsewhere");
  struct stat st {};
  ASSERT_EQ(::stat("data", &st), 0);
  const mmconv::Identity data = mmconv::identity_of(st);
  ASSERT_EQ(::stat(".", &st), 0);
  const mmconv::Identity here = mmconv::identity_of(st);
  ASSERT_EQ(::stat("elsewhere", &st), 0);
  const mmconv::Identity elsewhere = mmconv::identity_of(st);
  ASSERT_EQ(::stat("other", &st), 0);
  const mmconv::Identity other = mmconv::identity_of(st);
  const mmconv::Tree tree{"data", {"", "SUN_data", "SUN_data"}, "data", data, here};
  const mmconv::Tree into{
      "data", {"elsewhere", "SUN_data", "elsewhere/SUN_data"}, "data", data, elsewhere};
  const mmconv::Tree other_tree{"other", {"", "SUN_other", "SUN_other"}, "other", other, here};
  const mmconv::Tree moved{"other", {"", "SUN_data", "SUN_data"}, "data", data, here};

  auto first = std::make_unique<mmconv::RunMark>();
  mmconv::RunMark second;
  EXPECT_FALSE(first->marked_by_another(tree, nullptr));
  EXPECT_FALSE(first->shared(nullptr));
  EXPECT_TRUE(second.marked_by_another(tree, nullptr));
  EXPECT_TRUE(first->shared(nullptr));
  EXPECT_TRUE(second.shared(nullptr));
  for (const mmconv::Tree* unseen : {&into, &other_tree, &moved}) {
    SCOPED_TRACE(unseen->converted.shown(""));
    mmconv::RunMark mark;
    EXPECT_FALSE(mark.marked_by_another(*unseen, nullptr));
    EXPECT_FALSE(mark.shared(nullptr));
  }
  first.reset();
  EXPECT_FALSE(second.shared(nullptr));
  mmconv::RunMark third;
  EXPECT_TRUE(third.marked_by_another(tree, nullptr));
}

TEST(Concurrent, TwoRunsOnOneTree) {
  // As a requeued task leaves one run going while another starts: both
  // convert every file and neither takes the other's temporary files, with
  // unnamed files and, without /proc, with hidden names for all.
  const struct {
    const char* label;
    bool without_proc;
  } cases[] = {{"unnamed files", false}, {"without /proc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.without_proc && ::geteuid() != 0) {
      std::printf("%s: skipped, a mount namespace without /proc needs root\n", c.label);
      continue;
    }
    WorkDir dir;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::map<std::string, Bytes> copies = small_tree(
          3000, [](int i) { return std::string("f").append(std::to_string(i)).append(".im"); });
      const auto two_runs = [&] {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int first = testing_support::start_mmconv({"data"}, null, dir.side_file("first"),
                                                        testing_support::Program::tree);
        const int second = testing_support::start_mmconv({"data"}, null, dir.side_file("second"),
                                                         testing_support::Program::tree);
        ::close(null);
        const int first_status = testing_support::wait_for(first);
        const int second_status = testing_support::wait_for(second);
        return first_status == 0 && second_status == 0 ? 0 : 1;
      };
      const int status = c.without_proc ? without_proc(two_runs) : two_runs();
      if (status == 77) {
        std::printf("%s: skipped, no mount namespace without /proc here, or a sanitizer build\n",
                    c.label);
        break;
      }
      EXPECT_EQ(status, 0) << text(read_file(dir.side_file("first")))
                           << text(read_file(dir.side_file("second")));
      expect_converted(copies);
    }
  }
}

}  // namespace
