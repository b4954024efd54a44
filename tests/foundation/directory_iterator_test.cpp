// Recursive directory iteration against find and std::filesystem, and over a fake directory source
// for what a real file system will not produce on demand.
#include "foundation/directory_iterator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/directory_iteration_state.h"
#include "foundation/filesystem_operations.h"
#include "tests/support/command.h"
#include "tests/support/descriptors.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = korvane::filesystem;
namespace stdfs = std::filesystem;
using fs::directory_options;
using fs::file_type;
using fs::path;
using fs::ifilesystem::iterator_state;

// One call of increment. A failed step has an error and an empty path; depth is read from the
// state after the call.
struct Step {
  std::string path;
  file_type type;
  int depth;
  std::error_code error;
};

// Every step of a walk, failed ones included, until its end.
std::vector<Step> walk(iterator_state& state) {
  std::vector<Step> steps;
  // The bound turns a walk that does not finish into a failed at_end check instead of a hanging
  // test.
  for (int guard = 0; guard < 100000; ++guard) {
    int type = -99;
    std::error_code ec;
    path p = state.increment(type, ec);
    // Both conditions are needed: an empty path with an error is a failed step, after which the
    // walk goes on, and only an empty path without one is the end.
    if (p.empty() && !ec) break;
    steps.push_back({p.string().str(), static_cast<file_type>(type), state.depth(), ec});
  }
  EXPECT_TRUE(state.at_end());
  return steps;
}

// The state is destroyed on return, which closes its directories; the descriptor tests rely on
// that. A start that fails is recorded and gives no steps.
std::vector<Step> walk(const std::string& dir, int options) {
  std::error_code ec;
  auto state = fs::ifilesystem::make_iterator_state(path(dir), options, ec);
  EXPECT_FALSE(ec) << ec.message();
  if (!state) return {};
  return walk(*state);
}

// For walks that should have no failed steps: one is recorded as a test failure and leaves an
// empty string in the result.
std::vector<std::string> paths_of(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    EXPECT_FALSE(s.error) << s.path << ": " << s.error.message();
    out.push_back(s.path);
  }
  return out;
}

// Drops the order but keeps the counts, so an entry reported twice still differs from one reported
// once.
std::multiset<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A failed ASSERT returns from this helper only; the calling test carries on.
void make_dir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }
void make_file(const std::string& p, const std::string& content = "x") { qmtest::write_file(p, content); }
void make_link(const std::string& target, const std::string& p) {
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
}

// root/
//   a/ f1 .hidden_file b/ f2  back -> ..
//   .hidden_dir/ inside
//   Tool.app/ Contents/ exe
//   X ._X   ._Y   ._Z/ z
//   link_to_a -> a   loop -> .   dangling -> nowhere   fifo
class Tree : public ::testing::Test {
 protected:
  // Parents are made before their contents. Besides X and its companion, the tree holds ._Y with
  // no main file and ._Z, which is a directory, to separate the cases in which a ._ name is
  // dropped or kept.
  void SetUp() override {
    root_ = dir_.file("root");
    make_dir(root_);
    make_dir(root_ + "/a");
    make_file(root_ + "/a/f1");
    make_file(root_ + "/a/.hidden_file");
    make_dir(root_ + "/a/b");
    make_file(root_ + "/a/b/f2");
    make_dir(root_ + "/.hidden_dir");
    make_file(root_ + "/.hidden_dir/inside");
    make_dir(root_ + "/Tool.app");
    make_dir(root_ + "/Tool.app/Contents");
    make_file(root_ + "/Tool.app/Contents/exe");
    make_file(root_ + "/X");
    make_file(root_ + "/._X");
    make_file(root_ + "/._Y");
    make_dir(root_ + "/._Z");
    make_file(root_ + "/._Z/z");
    // Targets are resolved from the folder that holds the link, so this one reaches root_/a.
    make_link("a", root_ + "/link_to_a");
    make_link("nowhere", root_ + "/dangling");
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  }
  // Both links lead back to the root, one from inside a, so following either would enter a
  // directory that is still being walked. They stay out of SetUp so that only a test that asks for
  // them has to deal with loops.
  void add_loops() {
    make_link("..", root_ + "/a/back");
    make_link(".", root_ + "/loop");
  }

  // std::filesystem's walk in readdir order, without following links.
  std::vector<std::string> reference_walk() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) out.push_back(e.path().string());
    return out;
  }

  std::string find(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"find"};
    argv.insert(argv.end(), args.begin(), args.end());
    return qmtest::run(argv).out;
  }

  qmtest::TempDir dir_;
  std::string root_;
};

TEST_F(Tree, DefaultWalkFollowsReaddirOrderAndDropsCompanions) {
  QM_REQUIRE_PROGRAM("find");
  std::vector<std::string> expected = reference_walk();
  // Only ._X goes, because X exists beside it. Erasing keeps the remaining order, which matters
  // since the next comparison is between vectors: both walks read the same unchanged directories
  // and should meet the entries in the same sequence.
  expected.erase(std::remove(expected.begin(), expected.end(), root_ + "/._X"), expected.end());
  std::vector<Step> steps = walk(root_, 0);
  EXPECT_EQ(paths_of(steps), expected);

  std::multiset<std::string> by_find = qmtest::line_set(find({root_, "-mindepth", "1", "!", "-path", root_ + "/._X"}));
  EXPECT_EQ(as_set(paths_of(steps)), by_find);

  for (const auto& s : steps) {
    SCOPED_TRACE(s.path);
    std::error_code ec;
    // Asks about the entry itself and not a link's target, so link_to_a is expected to be a
    // symlink and dangling still has a type.
    file_type expected_type = fs::symlink_status(path(s.path), 0, ec).type;
    EXPECT_EQ(s.type, expected_type);
    // Counts the slashes after the root and takes one off: "/a/b/f2" has three and gives depth 2,
    // while a direct child such as "/X" gives 0.
    int depth = static_cast<int>(std::count(s.path.begin() + root_.size(), s.path.end(), '/')) - 1;
    EXPECT_EQ(s.depth, depth);
  }
}

TEST_F(Tree, OptionsAgainstFind) {
  QM_REQUIRE_PROGRAM("find");
  struct Case {
    const char* name;
    int options;
    std::vector<std::string> find_args;
  };
  const std::string r = root_;
  // Every row keeps the companions, because find has no such notion and would list ._X where the
  // walk drops it. For hidden names, -prune cuts off the entry and all below it, so
  // .hidden_dir/inside goes too. For packages the pattern matches only what lies under Tool.app,
  // so the package itself is still listed.
  const Case cases[] = {
      {"no recursion", directory_options::no_recursion | directory_options::keep_apple_double,
       {r, "-mindepth", "1", "-maxdepth", "1"}},
      {"skip hidden", directory_options::skip_hidden | directory_options::keep_apple_double,
       {r, "-mindepth", "1", "-name", ".*", "-prune", "-o", "-print"}},
      {"skip packages", directory_options::skip_packages | directory_options::keep_apple_double,
       {r, "-mindepth", "1", "-path", r + "/Tool.app/*", "-prune", "-o", "-print"}},
      {"keep companions", directory_options::keep_apple_double, {r, "-mindepth", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_set(paths_of(walk(root_, c.options))), qmtest::line_set(find(c.find_args)));
  }
}

TEST_F(Tree, AppleDoubleCompanions) {
  struct Case {
    const char* name;
    bool listed;
    bool listed_when_kept;
  };
  const Case cases[] = {
      {"X", true, true},
      {"._X", false, true},  // its main file exists
      {"._Y", true, true},   // no main file
      {"._Z", true, true},   // a directory, whatever is beside it
      {"._Z/z", true, true},
  };
  auto listed = as_set(paths_of(walk(root_, 0)));
  auto kept = as_set(paths_of(walk(root_, directory_options::keep_apple_double)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with a count of exactly one also catches an entry that is listed twice.
    EXPECT_EQ(listed.count(root_ + "/" + c.name), c.listed ? 1u : 0u);
    EXPECT_EQ(kept.count(root_ + "/" + c.name), c.listed_when_kept ? 1u : 0u);
  }
}

TEST_F(Tree, PostOrderReportsEachDirectoryAfterItsContents) {
  std::string r = dir_.file("small");
  make_dir(r);
  make_dir(r + "/a");
  make_dir(r + "/a/b");
  make_file(r + "/a/b/f");
  std::vector<Step> steps = walk(r, directory_options::post_order);
  // Each directory here has a single entry, so the full sequence is known whatever order readdir
  // uses. a and a/b appear once on the way down and once on the way up, the innermost first.
  ASSERT_EQ(paths_of(steps), (std::vector<std::string>{r + "/a", r + "/a/b", r + "/a/b/f", r + "/a/b", r + "/a"}));
  EXPECT_EQ(steps[3].type, file_type::directory);
  EXPECT_EQ(steps[4].type, file_type::directory);

  // Held-back packages come back right after their first report; the walk's own start never does.
  steps = walk(root_, directory_options::post_order | directory_options::skip_packages);
  std::vector<std::string> seen = paths_of(steps);
  auto package = std::find(seen.begin(), seen.end(), root_ + "/Tool.app");
  ASSERT_NE(package, seen.end());
  ASSERT_NE(package + 1, seen.end());
  EXPECT_EQ(*(package + 1), root_ + "/Tool.app");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), root_), 0);
  for (const std::string d : {"/a", "/a/b", "/.hidden_dir", "/._Z", "/Tool.app"}) {
    SCOPED_TRACE(d);
    auto first = std::find(seen.begin(), seen.end(), root_ + d);
    // Starts one past the first report to find the second.
    auto second = std::find(first + 1, seen.end(), root_ + d);
    ASSERT_NE(second, seen.end());
    // rfind with position 0 tests for a prefix. Between the two reports of a directory, only paths
    // below it may appear; for /a that includes both reports of /a/b. For the package the range is
    // empty, as its contents are held back.
    for (auto it = first + 1; it != second; ++it) EXPECT_EQ(it->rfind(root_ + d + "/", 0), 0u) << *it;
  }
}

TEST_F(Tree, FollowedLinksAgainstFindAndLoopsEnd) {
  QM_REQUIRE_PROGRAM("find");
  add_loops();
  // Compare by the resolved folder of each entry plus its own name: entries below a followed link
  // carry the link target's canonical path, find's carry the link's path.
  auto key = [](const std::string& p) {
    // Only the parent is resolved, not the entry, so links keep their own names and the dangling
    // one does not make canonical throw. For example, link_to_a/f1 from find and a/f1 from the
    // walk both become a/f1 under the real root.
    stdfs::path entry(p);
    return stdfs::canonical(entry.parent_path()).string() + "/" + entry.filename().string();
  };
  // A multiset, since the contents of a are reached twice, directly and through link_to_a, and
  // both visits turn into the same key.
  std::multiset<std::string> ours;
  for (const auto& s : paths_of(walk(root_, directory_options::follow_directory_symlink |
                                               directory_options::keep_apple_double)))
    ours.insert(key(s));
  std::multiset<std::string> expected;
  for (const auto& line : qmtest::line_set(find({"-L", root_, "-mindepth", "1"}))) expected.insert(key(line));
  // find leaves the links that close a loop out; the walk reports them without descending.
  std::string real_root = stdfs::canonical(root_).string();
  expected.insert(real_root + "/loop");
  expected.insert(real_root + "/a/back");  // reached through a and through link_to_a
  expected.insert(real_root + "/a/back");
  EXPECT_EQ(ours, expected);

  // The trailing slash in the searched text lets link_to_a itself pass; only entries that still
  // carry the link's name in their parent path would match.
  std::vector<Step> steps = walk(root_, directory_options::follow_directory_symlink);
  for (const auto& s : steps)
    EXPECT_EQ(s.path.find("/link_to_a/"), std::string::npos) << "entry below a followed link: " << s.path;
}

TEST_F(Tree, DisableRecursionPendingDeclinesOnlyTheDirectoryJustReported) {
  std::error_code ec;
  // Taken before the state exists, so it is also the value to return to once the state is gone.
  // The later count, listing, includes the open starting directory.
  int before = qmtest::open_descriptor_count();
  auto state = fs::ifilesystem::make_iterator_state(path(root_), 0, ec);
  ASSERT_TRUE(state);
  std::vector<std::string> seen;
  int listing = qmtest::open_descriptor_count();  // the starting directory is open
  for (;;) {
    int type = 0;
    path p = state->increment(type, ec);
    ASSERT_FALSE(ec);
    if (p.empty()) break;
    seen.push_back(p.string().str());
    // Declining after a file must not close the directory being listed; after a directory it
    // closes that directory at once.
    state->disable_recursion_pending();
    // A subdirectory is opened by the very step that reports it, so without the call above the
    // count would be one higher after each directory. After a file the count has to stay as it
    // was.
    EXPECT_EQ(qmtest::open_descriptor_count(), listing) << p.string();
    EXPECT_EQ(state->depth(), 0);
  }
  state.reset();
  EXPECT_EQ(qmtest::open_descriptor_count(), before);
  std::vector<std::string> expected;
  // The reference is the plain, non-recursive listing: with every descent declined, just the
  // direct children remain, less the companion ._X.
  for (const auto& e : stdfs::directory_iterator(root_))
    if (e.path().filename() != "._X") expected.push_back(e.path().string());
  EXPECT_EQ(seen, expected);
}

TEST_F(Tree, NoDescriptorLeaks) {
  int before = qmtest::open_descriptor_count();
  {
    std::error_code ec;
    auto state = fs::ifilesystem::make_iterator_state(path(root_), 0, ec);
    ASSERT_TRUE(state);
    // The loop below stops at a path two levels down. An empty path without an error would mean
    // that the walk ended before reaching it, which fails the test instead of looping on.
    int type;
    // Stop deep inside the tree: every open directory on the way down must be closed.
    for (path p; (p = state->increment(type, ec)).string().str() != root_ + "/a/b/f2";)
      ASSERT_FALSE(p.empty() && !ec);
    // Shows that directories really are open at this point; otherwise the equal count after the
    // block would prove nothing.
    EXPECT_GT(qmtest::open_descriptor_count(), before);
  }
  EXPECT_EQ(qmtest::open_descriptor_count(), before);
  // The steps are thrown away; what matters is that descriptors are returned after followed links
  // and after packages that were held back.
  walk(root_, directory_options::post_order | directory_options::follow_directory_symlink);
  walk(root_, directory_options::skip_packages | directory_options::post_order);
  EXPECT_EQ(qmtest::open_descriptor_count(), before);
}

TEST_F(Tree, StartingDirectoryErrors) {
  std::error_code ec;
  EXPECT_FALSE(fs::ifilesystem::make_iterator_state(path(root_ + "/missing"), 0, ec));
  EXPECT_EQ(ec.value(), ENOENT);
  // X exists but is a regular file, which sets this case apart from the missing path above.
  EXPECT_FALSE(fs::ifilesystem::make_iterator_state(path(root_ + "/X"), 0, ec));
  EXPECT_EQ(ec.value(), ENOTDIR);
}

TEST_F(Tree, UnreadableDirectoriesAsAnUnprivilegedUser) {
  // The child gives up its privileges, so it needs search permission on the temporary directory to
  // reach anything inside.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/a/b").c_str(), 0300), 0);  // enterable, not listable
  std::string closed = dir_.file("closed");
  make_dir(closed);
  ASSERT_EQ(chmod(closed.c_str(), 0300), 0);
  // Without root, b loses its search bit as well. Opening it for listing fails in both setups,
  // since neither mode grants read permission.
  if (!qmtest::running_as_root()) {
    ASSERT_EQ(chmod((root_ + "/a/b").c_str(), 0200), 0);
  }
  auto in_child = [&] {
    // Must come first: root is not held back by permission bits, and every expectation below
    // depends on the refusal.
    ASSERT_TRUE(qmtest::become_unprivileged());
    // A subdirectory that cannot be read: one failed step, the walk goes on.
    std::vector<Step> steps = walk(root_, 0);
    auto failed = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return bool(s.error); });
    ASSERT_NE(failed, steps.end());
    EXPECT_EQ(failed->error, fs::ifilesystem::permission_denied_error());
    EXPECT_TRUE(failed->path.empty());
    // Exactly one, because a/b is the only unreadable directory under root_; closed lies beside
    // root_, outside this walk.
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return bool(s.error); }), 1);
    // Looked up by presence and not by position, since the order of readdir is not fixed.
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.path == root_ + "/X"; }));
    bool b_listed = std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.path == root_ + "/a/b"; });
    EXPECT_FALSE(b_listed);  // the entry whose directory failed to open is not reported

    // Passed over silently: listed as an entry, not descended.
    steps = walk(root_, directory_options::skip_permission_denied | directory_options::post_order);
    std::vector<std::string> seen = paths_of(steps);
    auto b = std::find(seen.begin(), seen.end(), root_ + "/a/b");
    ASSERT_NE(b, seen.end());
    ASSERT_NE(b + 1, seen.end());
    EXPECT_EQ(*(b + 1), root_ + "/a/b");  // its post-order report follows at once

    std::error_code ec;
    // An unreadable starting directory has no parent to go on with, so by default there is no
    // state at all. With skip_permission_denied there is one that yields no steps, and ec, which
    // still held EACCES from the first call, must have been cleared.
    EXPECT_FALSE(fs::ifilesystem::make_iterator_state(path(closed), 0, ec));
    EXPECT_EQ(ec.value(), EACCES);
    auto state = fs::ifilesystem::make_iterator_state(path(closed), directory_options::skip_permission_denied, ec);
    ASSERT_TRUE(state);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(walk(*state).empty());
  };
  EXPECT_TRUE(qmtest::run_in_child(in_child)) << "the child reported failures (above)";
}

TEST_F(Tree, DecomposedNamesStayReachable) {
  // The file system keeps names byte for byte: these are two files.
  std::string decomposed = root_ + "/e\xCC\x81";
  std::string composed = root_ + "/\xC3\xA9";
  make_file(decomposed, "decomposed");
  make_file(composed, "composed");
  make_dir(root_ + "/d\xCC\x88ir");
  make_file(root_ + "/d\xCC\x88ir/inner", "inner");
  make_file(root_ + "/._e\xCC\x81", "companion");

  std::map<std::string, std::string> contents;
  for (const auto& p : paths_of(walk(root_, 0))) {
    struct stat st;
    // Success here is not enough: a wrongly composed path would still reach the other file. The
    // differing contents read below tell the two apart.
    ASSERT_EQ(lstat(p.c_str(), &st), 0) << "the path handed out does not reach its entry: " << p;
    if (S_ISREG(st.st_mode)) contents[p] = qmtest::read_file(p);
  }
  EXPECT_EQ(contents[decomposed], "decomposed");
  EXPECT_EQ(contents[composed], "composed");
  EXPECT_EQ(contents[root_ + "/d\xCC\x88ir/inner"], "inner");
  EXPECT_EQ(contents.count(root_ + "/._e\xCC\x81"), 0u);  // its decomposed main file was found
}

// A directory source of our own: entries per folder path, with failures where the test wants them.
struct FakeOps {
  // A nonzero fail_with makes this entry a read failure, and its name and type are then ignored.
  struct Entry {
    std::string name;
    unsigned char type;
    int fail_with = 0;  // readdir fails here with this errno instead
  };
  // current holds the entry last returned, so the pointer handed out by readdir is valid until the
  // next read from the same handle.
  struct Dir {
    std::vector<Entry> entries;
    size_t next = 0;
    dirent current{};
  };
  using handle = Dir*;

  // Keyed by the full path given to opendir. A folder can therefore be listed by its parent and
  // still fail to open, by leaving out its key.
  std::map<std::string, std::vector<Entry>> tree;
  // Handles are raw pointers into these objects. Shared ownership keeps them in place while the
  // vector grows, and they outlive closedir, which only counts.
  std::vector<std::shared_ptr<Dir>> open;
  int closed = 0;

  handle opendir(const char* p) {
    auto it = tree.find(p);
    if (it == tree.end()) {
      errno = ENOENT;
      return nullptr;
    }
    open.push_back(std::make_shared<Dir>());
    open.back()->entries = it->second;
    return open.back().get();
  }
  const dirent* readdir(handle d) {
    // As with the real readdir, the end and a failure both return null; errno is set only for a
    // failure.
    if (d->next == d->entries.size()) return nullptr;
    const Entry& e = d->entries[d->next++];
    if (e.fail_with) {
      errno = e.fail_with;
      return nullptr;
    }
    d->current = dirent{};
    // The record was zeroed just before and the last byte is left alone, so the name is terminated
    // even when it is cut short.
    std::strncpy(d->current.d_name, e.name.c_str(), sizeof d->current.d_name - 1);
    d->current.d_type = e.type;
    return &d->current;
  }
  void closedir(handle) { ++closed; }
  bool identify(handle, uint64_t&, uint64_t&) { return false; }
};

using FakeState = fs::ifilesystem::state<FakeOps>;

// The state owns its own copy of ops. Tests must read counters such as closed through
// state->ops(), because their local ops does not change. The push opens /fake as the starting
// directory.
std::shared_ptr<FakeState> fake_walk(FakeOps ops, int options) {
  auto state = std::make_shared<FakeState>(std::move(ops), options);
  std::error_code ec;
  EXPECT_TRUE(state->push(path("/fake"), ec));
  return state;
}

TEST(FakeDirectories, ReadFailuresAndUnknownTypes) {
  FakeOps ops;
  ops.tree["/fake"] = {{".", DT_DIR}, {"..", DT_DIR}, {"sub", DT_DIR}, {"odd", DT_UNKNOWN},
                       {"gone", DT_WHT}, {"last", DT_REG}};
  ops.tree["/fake/sub"] = {{"one", DT_REG}, {"", 0, EIO}, {"never", DT_REG}};
  // Gives the folder of unknown type some contents, so that entering it by mistake would show up
  // as an extra step.
  ops.tree["/fake/odd"] = {{"hidden inside", DT_REG}};
  auto state = fake_walk(ops, 0);
  std::vector<Step> steps = walk(*state);
  // The five are sub, one, the EIO failure, odd and last. The dot entries and the DT_WHT entry
  // give no step, and the entry after the failed read is not reached.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[0].path, "/fake/sub");
  EXPECT_EQ(steps[1].path, "/fake/sub/one");
  // The failed read ends the subdirectory; the next step goes on in its parent.
  EXPECT_TRUE(steps[2].path.empty());
  EXPECT_EQ(steps[2].error, std::error_code(EIO, std::system_category()));
  EXPECT_EQ(steps[3].path, "/fake/odd");  // an unknown type is never descended
  EXPECT_EQ(steps[3].type, file_type::unknown);
  EXPECT_EQ(steps[4].path, "/fake/last");
  EXPECT_EQ(steps[4].type, file_type::regular);
  // /fake/sub, closed after its failed read, and /fake at the end; odd was not opened.
  EXPECT_EQ(state->ops().closed, 2);
}

TEST(FakeDirectories, TypesOfEntries) {
  FakeOps ops;
  ops.tree["/fake"] = {{"p", DT_FIFO}, {"c", DT_CHR}, {"b", DT_BLK}, {"r", DT_REG},
                       {"l", DT_LNK},  {"s", DT_SOCK}, {"u", DT_UNKNOWN}};
  std::vector<file_type> types;
  for (const auto& s : walk(*fake_walk(ops, 0))) types.push_back(s.type);
  EXPECT_EQ(types, (std::vector<file_type>{file_type::fifo, file_type::character, file_type::block,
                                           file_type::regular, file_type::symlink, file_type::socket,
                                           file_type::unknown}));
}

TEST(FakeDirectories, NamesThatAreNotUtf8AreSkippedWithAnError) {
  FakeOps ops;
  // The byte FF cannot occur in UTF-8. Unlike a failed read, a bad name costs only its own entry,
  // so after is still reported.
  ops.tree["/fake"] = {{"before", DT_REG}, {"bad\xFF", DT_REG}, {"after", DT_REG}};
  std::vector<Step> steps = walk(*fake_walk(ops, 0));
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].path, "/fake/before");
  EXPECT_TRUE(steps[1].path.empty());
  EXPECT_EQ(steps[1].error.category(), fs::ifilesystem::iterator_error_category());
  EXPECT_EQ(steps[1].error.value(), 1);
  EXPECT_STREQ(steps[1].error.category().name(), "Filesystem iterator");
  EXPECT_EQ(steps[1].error.message(), "A non-UTF8 path name was encountered. It has been skipped.");
  EXPECT_EQ(steps[2].path, "/fake/after");
  // For value 7 the category answers with the system's text for EINVAL.
  EXPECT_EQ(fs::ifilesystem::iterator_error_category().message(7), std::system_category().message(EINVAL));
}

TEST(FakeDirectories, EndOfDirectoryWithEnoentIsNoError) {
  FakeOps ops;
  ops.tree["/fake"] = {{"a", DT_DIR}, {"z", DT_REG}};
  // Unlike the EIO case, a read that stops with ENOENT counts as the normal end of the directory.
  // The post-order report of /fake/a therefore follows directly, without a failed step.
  ops.tree["/fake/a"] = {{"f", DT_REG}, {"", 0, ENOENT}};
  std::vector<Step> steps = walk(*fake_walk(ops, directory_options::post_order));
  ASSERT_EQ(paths_of(steps), (std::vector<std::string>{"/fake/a", "/fake/a/f", "/fake/a", "/fake/z"}));
}

TEST(FakeDirectories, UnopenableSubdirectoryIsOneFailedStep) {
  FakeOps ops;
  // missing is listed as a directory but has no key in the tree, so opening it fails with ENOENT.
  // The failed step takes the place of its report.
  ops.tree["/fake"] = {{"missing", DT_DIR}, {"z", DT_REG}};
  std::vector<Step> steps = walk(*fake_walk(ops, 0));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0].path.empty());
  EXPECT_EQ(steps[0].error.value(), ENOENT);
  EXPECT_EQ(steps[1].path, "/fake/z");
}

TEST(FakeDirectories, DepthAndDecliningDescent) {
  FakeOps ops;
  ops.tree["/fake"] = {{"a", DT_DIR}, {"z", DT_REG}};
  ops.tree["/fake/a"] = {{"b", DT_DIR}, {"f", DT_REG}, {"g", DT_REG}};
  ops.tree["/fake/a/b"] = {{"deep", DT_REG}};
  auto state = fake_walk(ops, 0);
  std::vector<std::pair<std::string, int>> seen;
  int type;
  std::error_code ec;
  for (path p; !(p = state->increment(type, ec)).empty();) {
    seen.emplace_back(p.string().str(), state->depth());
    // b was opened by the step that reported it, so declining has something to close, and deep
    // stays out of the result.
    if (p.string().str() == "/fake/a/b") {
      state->disable_recursion_pending();
      EXPECT_EQ(state->ops().closed, 1);  // closed at once, not when the walk ends
    }
    // If this closed the folder being listed, /fake/a/g would be missing from the result.
    if (p.string().str() == "/fake/a/f") state->disable_recursion_pending();  // a file: no effect
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"/fake/a", 0}, {"/fake/a/b", 1}, {"/fake/a/f", 1}, {"/fake/a/g", 1}, {"/fake/z", 0}}));
  // b when it was declined, then a and /fake as each came to its end.
  EXPECT_EQ(state->ops().closed, 3);
}

}  // namespace
