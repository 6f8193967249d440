// The task list of a batch: each task given back as it was added, from the
// one buffer its paths share.
#include "batch.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tree.h"
#include "tree_tasks.h"

namespace {

using mmconv::Task;
using mmconv::TaskList;
using mmconv::Tree;

using Added = std::vector<std::pair<Tree*, std::string>>;

// The tasks of `tasks` as (tree, path), read back one by one.
Added read_back(const TaskList& tasks) {
  Added got;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const Task task = tasks[i];
    EXPECT_EQ(task.tree, tasks.tree(i));
    EXPECT_EQ(task.relative, tasks.relative(i));
    got.emplace_back(task.tree, task.relative);
  }
  return got;
}

TEST(TaskList, GivesBackEachTaskAsAdded) {
  Tree a{"a", {"", "SUN_a", "SUN_a"}};
  Tree b{"b", {"", "SUN_b", "SUN_b"}};
  const std::string deep = std::string(300, 'd') + "/e.im";
  struct Row {
    const char* label;
    Added added;
  };
  const Row rows[] = {
      {"none", {}},
      {"one", {{&a, "x.im"}}},
      {"one tree", {{&a, "x.im"}, {&a, "f/y.im"}, {&a, "f/g/z.im"}}},
      {"paths longer than a string holds itself",
       {{&a, "a-folder-of-images/x.im"}, {&a, deep}, {&a, "y.im"}}},
      {"two trees in turn", {{&a, "x.im"}, {&b, "x.im"}, {&a, "y.im"}, {&b, "f/y.im"}}},
      {"the same task twice", {{&b, "x.im"}, {&b, "x.im"}, {&a, "x.im"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TaskList tasks;
    for (const auto& [tree, relative] : row.added) tasks.add(tree, relative);
    ASSERT_EQ(tasks.size(), row.added.size());
    EXPECT_EQ(tasks.empty(), row.added.empty());
    EXPECT_EQ(read_back(tasks), row.added);
    std::set<Tree*> trees;
    for (const auto& added : row.added) trees.insert(added.first);
    EXPECT_EQ(tasks.trees(), trees);

    // Repeats dropped: each task once, by tree and then path.
    const std::set<std::pair<Tree*, std::string>> once(row.added.begin(), row.added.end());
    mmconv::drop_repeats(tasks);
    EXPECT_EQ(read_back(tasks), Added(once.begin(), once.end()));
  }
}

TEST(TaskList, MadeFromTasks) {
  Tree a{"a", {"", "SUN_a", "SUN_a"}};
  const TaskList tasks{{&a, "x.im"}, {&a, "f/y.im"}};
  EXPECT_EQ(read_back(tasks), (Added{{&a, "x.im"}, {&a, "f/y.im"}}));
}

}  // namespace
