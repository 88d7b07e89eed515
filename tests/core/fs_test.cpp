/*
 * Runs the file helpers against real temporary folders and checks what is left on disk: bytes,
 * modes, names and error texts. The tests go from finding and preparing the program's folders,
 * through sweeping up old temporaries, to atomic saves, setting bad files aside and reading.
 * Environment, umask, working folder and the save hook belong to the whole process, so a test that
 * changes one has to put it back before the next runs. Many saves are followed by a full listing
 * of the folder, which is how a forgotten temporary file would show.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using quelt_lib::core::atomic_write;
using quelt_lib::core::os_error_text;
using quelt_test::ScopedEnv;

// A file that cannot be opened also reads as "", so comparing with an empty string does not prove
// that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the old content but keeps the mode of an existing file; a new one gets its mode from
// the umask, which is why tests that depend on the mode call chmod afterwards.
void spit(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sorted because a directory is listed in no particular order and the callers compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives nullopt when the user has no entry or an empty home in it, so that callers can expect the
// last fallback.
std::optional<std::string> password_home() {
  passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') return std::nullopt;
  return std::string(pw->pw_dir);
}

// The destructor restores the umask even when a failed ASSERT leaves the test early; otherwise
// later tests would create files with the wrong modes.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(umask(m)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// The old folder is read in the initializer, before the constructor body changes it, and the
// destructor goes back there.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

bool running_as_root() { return geteuid() == 0; }

// ---- app_data_dir / home_dir

struct DataDirCase {
  // nullopt means the variable is unset, which is a different case from one set to an empty
  // string.
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;
  std::string expected;  // "<pw>" stands for the password database's home
};

// The two variables follow different rules: a relative or empty XDG_DATA_HOME is passed over in
// favour of HOME, while a relative HOME is used as it stands and only an empty or unset one leads
// on to the password database.
TEST(AppDataDir, FollowsXdgThenHomeThenPasswordDatabase) {
  const std::string pw = password_home().value_or("");
  // With no home to be found anywhere, the expected folder is relative to the working folder.
  const std::string pw_dir = pw.empty() ? "./quelt" : (fs::path(pw) / ".local/share/quelt").native();
  const DataDirCase cases[] = {
      {std::nullopt, "/Users/dev", "/Users/dev/.local/share/quelt"},
      {std::nullopt, "/Users/dev/", "/Users/dev/.local/share/quelt"},
      {std::nullopt, "/", "/.local/share/quelt"},
      {std::nullopt, "relative/home", "relative/home/.local/share/quelt"},
      {"/xdg/data", "/Users/dev", "/xdg/data/quelt"},
      {"/xdg/data/", "/Users/dev", "/xdg/data/quelt"},
      {"not/absolute", "/Users/dev", "/Users/dev/.local/share/quelt"},
      {"", "/Users/dev", "/Users/dev/.local/share/quelt"},
      {std::nullopt, "", "<pw>"},
      {std::nullopt, std::nullopt, "<pw>"},
  };
  for (const DataDirCase& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv home("HOME", c.home);
    const std::string expected = c.expected == "<pw>" ? pw_dir : c.expected;
    EXPECT_EQ(quelt_lib::core::app_data_dir().native(), expected)
        << "XDG_DATA_HOME=" << c.xdg_data_home.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
    EXPECT_EQ(quelt_lib::core::app_data_dir_text(), expected) << "the text form, for the same case";
  }
}

TEST(AppDataDir, CreatesNothing) {
  quelt_test::TempHome home;
  fs::path dir = quelt_lib::core::app_data_dir();
  EXPECT_EQ(dir, home.data_home() / "quelt");
  // Asking for the path must stay free of side effects; creating the folder is the task of
  // prepare_app_data_dir.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(HomeDir, EmptyHomeFallsBackToPasswordDatabase) {
  {
    ScopedEnv home("HOME", "/somewhere");
    EXPECT_EQ(quelt_lib::core::home_dir(), fs::path("/somewhere"));
  }
  // An empty HOME and an unset one must both end at the same fallback.
  for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv home("HOME", value);
    std::optional<fs::path> got = quelt_lib::core::home_dir();
    if (auto pw = password_home()) {
      EXPECT_EQ(got, fs::path(*pw));
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// ---- private_temp_dir

TEST(PrivateTempDir, CreatedOwnerOnlyUnderRuntimeDir) {
  quelt_test::TempHome home;
  // A plain mkdir with 0700 would give 0500 here, because 0200 in the mask takes away the owner's
  // write bit, so the mode has to be set apart from the creation.
  ScopedUmask strict_umask(0270);  // the folder must end up 0700 whatever the umask
  auto dir = quelt_lib::core::private_temp_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, home.runtime_dir() / "quelt");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);

  // The second call meets the folder made by the first and must accept it rather than fail because
  // it exists.
  auto again = quelt_lib::core::private_temp_dir();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *dir);
}

TEST(PrivateTempDir, WiderModeOnOurOwnFolderIsNarrowed) {
  quelt_test::TempHome home;
  fs::path dir = home.runtime_dir() / "quelt";
  fs::create_directory(dir);
  // 0500 is the row that needs a bit added: merely masking with 0700 would leave it at 0500.
  for (mode_t m : {0755, 0777, 0500}) {
    ASSERT_EQ(chmod(dir.c_str(), m), 0);
    auto got = quelt_lib::core::private_temp_dir();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(mode_of(dir), 0700u) << std::oct << m;
  }
}

TEST(PrivateTempDir, RefusesLinksAndFiles) {
  quelt_test::TempHome home;
  fs::path dir = home.runtime_dir() / "quelt";
  fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directory(elsewhere);
  // The link's target is a folder of ours with mode 0700, so the link itself is the only thing
  // left to object to.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);

  fs::create_directory_symlink(elsewhere, dir);
  auto linked = quelt_lib::core::private_temp_dir();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "私有临时目录是符号链接: " + dir.native());

  // Removes just the link, which frees the name for the plain file of the next case.
  fs::remove(dir);
  spit(dir, "not a folder");
  auto file = quelt_lib::core::private_temp_dir();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "私有临时目录不是目录: " + dir.native());
}

// ---- prepare_app_data_dir / keep_file_private / remove_stale_temporaries

TEST(PrepareAppDataDir, CreatedOwnerOnlyAndAWiderOneOfOursNarrowed) {
  quelt_test::TempHome home;
  ScopedUmask usual_umask(022);
  const fs::path dir = quelt_lib::core::app_data_dir();
  // With the parent gone as well, the call has to create both levels; the parent then follows the
  // umask, 0777 without 022 being 0755.
  fs::remove_all(home.data_home());
  ASSERT_TRUE(quelt_lib::core::prepare_app_data_dir().ok());
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(home.data_home()), 0755u);  // only our own folder is narrowed
  for (mode_t m : {0755, 0777, 0711}) {
    ASSERT_EQ(chmod(dir.c_str(), m), 0);
    ASSERT_TRUE(quelt_lib::core::prepare_app_data_dir().ok());
    EXPECT_EQ(mode_of(dir), 0700u) << std::oct << m;
  }
  // A plain file in the folder's place must be reported, not replaced.
  fs::remove_all(dir);
  spit(dir, "not a folder");
  EXPECT_EQ(quelt_lib::core::prepare_app_data_dir().error(), "应用数据目录不是目录: " + dir.native());
}

TEST(KeepFilePrivate, CreatesOrNarrowsOurFilesAndLeavesTheRestAlone) {
  quelt_test::TempDir dir;
  ScopedUmask usual_umask(022);
  struct Case {
    const char* what;
    std::optional<mode_t> before;  // nullopt: missing
    bool create;
    std::optional<mode_t> after;
  };
  // Narrowing drops the bits of group and others and leaves the owner's alone: 0660 becomes 0600,
  // but 0755 becomes 0700. The second row shows that a missing file is no error when `create` is
  // false.
  const Case cases[] = {
      {"missing, created", std::nullopt, true, 0600},
      {"missing, left missing", std::nullopt, false, std::nullopt},
      {"readable by all", 0644, false, 0600},
      {"writable by the group", 0660, true, 0600},
      {"owner only already", 0600, false, 0600},
      {"owner bits kept", 0755, false, 0700},
  };
  int i = 0;
  for (const Case& c : cases) {
    const fs::path file = dir / ("f" + std::to_string(i++));
    if (c.before) {
      spit(file, "x");
      // Sets the mode exactly, since the umask of 022 would have turned a new file into 0644.
      ASSERT_EQ(chmod(file.c_str(), *c.before), 0);
    }
    EXPECT_TRUE(quelt_lib::core::keep_file_private(file, c.create).ok()) << c.what;
    if (c.after) {
      EXPECT_EQ(mode_of(file), *c.after) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.what;
    }
  }
  // A link is neither followed nor changed.
  const fs::path target = dir / "target";
  spit(target, "x");
  ASSERT_EQ(chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, dir / "link");
  // The target is deliberately left at 0644: had the link been followed, it would now be 0600.
  EXPECT_FALSE(quelt_lib::core::keep_file_private(dir / "link", false).ok());
  EXPECT_EQ(mode_of(target), 0644u);
}

TEST(RemoveStaleTemporaries, OnlyTheTemporariesOfAWriterThatIsGone) {
  quelt_test::TempDir dir;
  // A child that exits at once supplies a pid that was real and is no longer in use.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit skips the exit handlers and buffered output that the child copied from the test process.
  if (child == 0) _exit(0);
  // Until it is reaped the child is a zombie and its pid still exists, so the sweep could take the
  // writer for a living one.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string alive = std::to_string(getpid());
  const std::string names[] = {
      ".config.json.tmp-" + gone + "-1766130000000-0",   // a save killed before its rename
      ".日志.txt.tmp-" + gone + "-1-12",
      ".config.json.tmp-" + alive + "-1766130000000-1",  // a save in progress
      "config.json",
      "config.json.tmp-" + gone + "-1-0",                // not ours: no leading dot
      ".config.json.tmp-" + gone + "-1",
      ".config.json.tmp-" + gone + "-1-0.bak",
  };
  for (const std::string& name : names) spit(dir / name, "x");
  // The name fits the pattern and the writer is gone, but a folder must stay.
  fs::create_directory(dir / (".folder.tmp-" + gone + "-1-0"));
  EXPECT_EQ(quelt_lib::core::remove_stale_temporaries(dir.path()), 2u);
  // The first two names are the stale ones, hence the count of 2 and the start at index 2; a
  // reordered table needs both changed.
  std::vector<std::string> kept(std::begin(names) + 2, std::end(names));
  kept.push_back(".folder.tmp-" + gone + "-1-0");
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(dir.path()), kept);
  EXPECT_EQ(quelt_lib::core::remove_stale_temporaries(dir / "missing"), 0u);
}

// ---- atomic_write

class AtomicWrite : public ::testing::Test {
 protected:
  quelt_test::TempDir dir_;
};

TEST_F(AtomicWrite, CreatesMissingFoldersAndWritesExactBytes) {
  const std::string big(1 << 20, 'x');
  // The length of 4 is given because the text holds a NUL; without it the view would end after
  // "a".
  const std::string_view contents[] = {"", "hello\n", std::string_view("a\0b\xff", 4), big};
  int i = 0;
  for (std::string_view content : contents) {
    // Each content gets a fresh path with two missing levels above the file.
    fs::path target = dir_ / ("deep" + std::to_string(i++)) / "er" / "file.json";
    auto s = atomic_write(target, content);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(slurp(target), content);
    EXPECT_TRUE(fs::is_regular_file(target));
    // The target being the only name shows that the temporary is gone.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"file.json"});
  }
}

TEST_F(AtomicWrite, ReplacesOldContentWithoutKeepingOldMode) {
  struct Case {
    mode_t umask;
    std::optional<mode_t> mode;
    mode_t expected;
  };
  // Without a mode the file gets 0666 less the umask, so 027 gives 0640. With a mode the umask has
  // no say: 0644 stays 0644 even under 077.
  const Case cases[] = {
      {022, std::nullopt, 0644},
      {027, std::nullopt, 0640},
      {077, std::nullopt, 0600},
      {022, 0600, 0600},
      {077, 0644, 0644},  // the caller's bits exactly, whatever the umask
      {000, 0640, 0640},
  };
  fs::path target = dir_ / "config.json";
  for (const Case& c : cases) {
    // A longer old text would leave its tail behind if the new bytes were written over it in
    // place.
    spit(target, "old content that is longer than the new");
    // 0751 is none of the expected modes, so an old mode carried over would be noticed.
    ASSERT_EQ(chmod(target.c_str(), 0751), 0);
    ScopedUmask mask(c.umask);
    auto s = atomic_write(target, "new", c.mode);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), c.expected) << "umask " << std::oct << c.umask;
  }
}

// atomic_write replaces the name it is given, link or not. To keep a link and replace the file at
// its end there is atomic_replace_file, used in the hook test further down.
TEST_F(AtomicWrite, SymlinkTargetIsReplacedAndItsTargetUntouched) {
  fs::path real = dir_ / "real.txt";
  fs::path link = dir_ / "link.txt";
  spit(real, "original");
  fs::create_symlink(real, link);

  auto s = atomic_write(link, "replacement");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(link));
  EXPECT_EQ(slurp(link), "replacement");
  EXPECT_EQ(slurp(real), "original");
}

TEST_F(AtomicWrite, FolderAsTargetFailsAfterFiveAttemptsAndLeavesNoTempFile) {
  fs::path target = dir_ / "taken";
  fs::create_directory(target);
  spit(target / "inside", "kept");

  auto s = atomic_write(target, "content");
  ASSERT_FALSE(s.ok());
  // Renaming a file onto a folder fails with EISDIR at each attempt, and the text must carry the
  // cause of that failure.
  EXPECT_EQ(s.error(), "原子写失败(重试 5 次仍失败): " + os_error_text(EISDIR));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(slurp(target / "inside"), "kept");
}

// The target is a folder until the temp file shows up beside it; then the folder goes away and
// one of the later rename attempts succeeds. Returns the temp file's name as it was seen.
std::string write_while_target_frees_up(const fs::path& target, std::string_view content) {
  // The folder makes the rename fail with EISDIR, which keeps the save retrying and its temporary
  // in place long enough to be seen.
  fs::create_directory(target);
  const fs::path folder = target.parent_path();
  // Needs no lock: the thread alone writes it, and it is read only after the join.
  std::string seen;
  std::atomic<bool> done{false};
  std::thread freer([&] {
    // The flag lets the thread end when the save returns without a temporary having been seen; the
    // join would hang otherwise.
    while (!done.load()) {
      for (const std::string& name : names_in(folder)) {
        if (name.find(".tmp-") != std::string::npos) {
          seen = name;
          // Works because the folder is empty, and opens the way for the next rename attempt.
          fs::remove(target);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto s = atomic_write(target, content);
  done = true;
  freer.join();
  EXPECT_TRUE(s.ok()) << s.error();
  return seen;
}

TEST_F(AtomicWrite, RenameThatSucceedsOnRetryEndsInSuccess) {
  fs::path target = dir_ / "late.json";
  write_while_target_frees_up(target, "finally");
  EXPECT_EQ(slurp(target), "finally");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"late.json"});
}

TEST_F(AtomicWrite, TempFileNameCarriesNamePidTimeAndCounter) {
  const std::string pid = std::to_string(getpid());
  const std::pair<std::string, std::string> cases[] = {
      {"config.json", ".config.json.tmp-"},
      {"日志.txt", ".日志.txt.tmp-"},
      {"bad\xff", ".quelt.tmp-"},  // not UTF-8
  };
  for (const auto& [name, prefix] : cases) {
    std::string temp = write_while_target_frees_up(dir_ / name, "x");
    // The dots of the prefix are escaped first, so ".config.json.tmp-" matches only literal dots;
    // after it come the pid and two runs of digits.
    EXPECT_TRUE(std::regex_match(temp, std::regex(std::regex_replace(prefix, std::regex(R"([.])"), R"(\.)") +
                                                  pid + "-[0-9]+-[0-9]+")))
        << temp;
  }
}

TEST_F(AtomicWrite, PathsWithoutParentFail) {
  // None of these names a file inside a folder, so the save must stop before it touches the disk.
  for (const char* p : {"/", "", "//"}) {
    auto s = atomic_write(p, "x");
    ASSERT_FALSE(s.ok()) << p;
    EXPECT_EQ(s.error(), "无法获取父目录") << p;
  }
}

TEST_F(AtomicWrite, FolderThatCannotBeCreatedGivesBareOsError) {
  spit(dir_ / "plain", "a file");
  // In the first row the parent itself is the plain file, so creating it gives EEXIST; in the
  // second the parent lies below that file, which gives ENOTDIR.
  const std::pair<fs::path, int> cases[] = {
      {dir_ / "plain" / "x.json", EEXIST},
      {dir_ / "plain" / "sub" / "x.json", ENOTDIR},
  };
  for (const auto& [target, err] : cases) {
    auto s = atomic_write(target, "x");
    ASSERT_FALSE(s.ok()) << target;
    EXPECT_EQ(s.error(), os_error_text(err)) << target;
  }
  EXPECT_EQ(slurp(dir_ / "plain"), "a file");
}

TEST_F(AtomicWrite, TempFileThatCannotBeCreatedLeavesTargetAlone) {
  // A name that fits NAME_MAX on its own, but not with the temp prefix and suffix around it.
  const std::string long_name(250, 'n');
  // NAME_MAX is 255 on Linux, and the leading dot, 250 letters and ".tmp-" already make 256.
  auto s = atomic_write(dir_ / long_name, "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "写临时文件失败: " + os_error_text(ENAMETOOLONG));
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(AtomicWrite, UnwritableFolderFailsWithTempWriteMessage) {
  if (running_as_root()) GTEST_SKIP() << "root writes into read-only folders";
  fs::path folder = dir_ / "locked";
  fs::create_directory(folder);
  spit(folder / "x.json", "old");
  // 0500 still allows listing and reading but no new names, so the temporary cannot be created
  // although the old file itself is writable.
  ASSERT_EQ(chmod(folder.c_str(), 0500), 0);
  auto s = atomic_write(folder / "x.json", "new");
  // Restored before the checks, because a failed ASSERT would leave a folder whose content cannot
  // be deleted.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "写临时文件失败: " + os_error_text(EACCES));
  EXPECT_EQ(slurp(folder / "x.json"), "old");
}

TEST_F(AtomicWrite, BareFileNameIsWrittenInWorkingFolder) {
  // A bare name has an empty parent path, which must here mean the working folder, whereas an
  // entirely empty path is an error.
  ScopedCwd cwd(dir_.path());
  auto s = atomic_write("note.txt", "here");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(slurp(dir_ / "note.txt"), "here");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"note.txt"});
}

// The eight threads make 8 * 40 * 2 = 640 saves under one pid, often within the same millisecond,
// so the counter in the temporary's name has to keep them apart.
TEST_F(AtomicWrite, ConcurrentWritersNeverCollide) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // Counted in an atomic and checked after the joins, which keeps the assertions on the main
  // thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string content = "thread " + std::to_string(t) + " round " + std::to_string(r);
        // One shared target (same temp name prefix, same millisecond) and one of its own.
        if (!atomic_write(dir_ / "shared.json", content).ok()) ++failures;
        if (!atomic_write(dir_ / ("own" + std::to_string(t)), content).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  std::set<std::string> expected_names = {"shared.json"};
  for (int t = 0; t < kThreads; ++t) {
    expected_names.insert("own" + std::to_string(t));
    // A thread saves its own file in sequence, so the last round, 39, must be the one that
    // remains.
    EXPECT_EQ(slurp(dir_ / ("own" + std::to_string(t))),
              "thread " + std::to_string(t) + " round " + std::to_string(kRounds - 1));
  }
  // Any thread may have saved last, so only the form is checked: one whole text, not a mixture of
  // two.
  EXPECT_TRUE(std::regex_match(slurp(dir_ / "shared.json"), std::regex("thread [0-9]+ round [0-9]+")));
  auto names = names_in(dir_.path());
  // Nine names in all, the shared file and eight others; a tenth would be a leftover temporary.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected_names);
}

// What the kill tests rely on: each step reaches the hook once, in order, naming the file that
// is replaced (the end of a link), and the old bytes stay in place until the rename step.
struct SeenStep {
  quelt_lib::core::SaveStep step;
  std::string target;
  std::string bytes;  // of the target at that moment
};
// The hook is a free function without captures, so what it sees has to go through a global,
// cleared before each use.
std::vector<SeenStep> g_seen_steps;

// Runs in the middle of the save and reads the target again at each step, which is how the moment
// of the change from old to new bytes is caught.
void record_step(quelt_lib::core::SaveStep step, const fs::path& target) {
  std::ifstream in(target, std::ios::binary);
  g_seen_steps.push_back({step, target.native(), std::string(std::istreambuf_iterator<char>(in), {})});
}

TEST_F(AtomicWrite, EachSaveStepReachesTheHookInOrder) {
  using quelt_lib::core::SaveStep;
  const fs::path real = dir_ / "real.json";
  const fs::path link = dir_ / "link.json";
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);
  struct Case {
    std::function<quelt_lib::core::Status()> save;
    fs::path target;
  };
  // Both rows expect the real file as the target: the first save names it directly, the second
  // reaches it through the link.
  const Case cases[] = {
      {[&] { return atomic_write(real, "new"); }, real},
      {[&] { return quelt_lib::core::atomic_replace_file(link, "new"); }, real},
  };
  for (const Case& c : cases) {
    // The previous case left "new" in the file, which would hide a rename that came too early.
    std::ofstream(real, std::ios::trunc) << "old";
    g_seen_steps.clear();
    quelt_lib::core::set_save_step_hook(&record_step);
    const quelt_lib::core::Status saved = c.save();
    // Taken off before the assertions, since a failed one leaves the test and later saves would
    // still call the hook.
    quelt_lib::core::set_save_step_hook(nullptr);
    ASSERT_TRUE(saved.ok()) << saved.error();
    ASSERT_EQ(g_seen_steps.size(), 5u);
    const SaveStep order[] = {SaveStep::TempCreated, SaveStep::TempWritten, SaveStep::TempSynced, SaveStep::Renamed,
                              SaveStep::FolderSynced};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(g_seen_steps[i].step, order[i]);
      EXPECT_EQ(g_seen_steps[i].target, c.target.native());
      // Steps 0 to 2 create, write and sync the temporary, so the target still holds "old"; from
      // the rename at step 3 on it holds "new".
      EXPECT_EQ(g_seen_steps[i].bytes, i < 3 ? "old" : "new") << "step " << i;
    }
  }
  // A save that fails before its temporary exists reaches no step.
  g_seen_steps.clear();
  quelt_lib::core::set_save_step_hook(&record_step);
  // `real` is a plain file, so the parent folder of this path cannot be created.
  EXPECT_FALSE(atomic_write(real / "below-a-file", "x").ok());
  quelt_lib::core::set_save_step_hook(nullptr);
  EXPECT_TRUE(g_seen_steps.empty());
}

// In a folder another program keeps, the temp file carries our tag (and so is ours to clean up
// there by name), and the stale-temporary sweep, which knows only "tmp", leaves it alone.
std::vector<std::string> g_names_at_create;

void names_at_create(quelt_lib::core::SaveStep step, const fs::path& target) {
  // Listed at the first step because the rename takes the temporary's name away later.
  if (step == quelt_lib::core::SaveStep::TempCreated) g_names_at_create = names_in(target.parent_path());
}

TEST_F(AtomicWrite, ATaggedTempFileNamesItsWriter) {
  const fs::path target = dir_ / "token";
  quelt_lib::core::set_save_step_hook(&names_at_create);
  // The last argument takes the place of "tmp" in the temporary's name.
  const quelt_lib::core::Status saved = atomic_write(target, "secret", 0600, "quelt-tmp");
  quelt_lib::core::set_save_step_hook(nullptr);
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The target does not exist yet at that step, so the temporary is alone in the folder.
  ASSERT_EQ(g_names_at_create.size(), 1u);
  EXPECT_TRUE(std::regex_match(g_names_at_create[0],
                               std::regex(R"(\.token\.quelt-tmp-)" + std::to_string(getpid()) + "-[0-9]+-[0-9]+")))
      << g_names_at_create[0];
  EXPECT_EQ(slurp(target), "secret");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Linux hands out no pid as high as 999999999, so the writer is surely gone and the tag alone
  // keeps the sweep from removing the file.
  spit(dir_ / ".token.quelt-tmp-999999999-1-1", "left by a writer that is gone");
  EXPECT_EQ(quelt_lib::core::remove_stale_temporaries(dir_.path()), 0u);
}

// ---- setting an unreadable file aside

TEST(SetAsideBadFile, RenamedOrCopiedOwnerOnlyBesideIt) {
  quelt_test::TempDir dir;
  struct Case {
    const char* name;
    bool exists;
    std::optional<std::string> held;  // the bytes read, when the file must stay until the save
  };
  const Case cases[] = {
      {"renamed", true, std::nullopt},
      {"copied", true, "as read"},
      {"missing", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / (std::string(c.name) + ".json");
    if (c.exists) {
      spit(path, "{broken");
      ::chmod(path.c_str(), 0644);
    }
    // A null pointer asks for a rename; a pointer to the bytes asks for a copy made from them,
    // with the original left in place.
    auto aside = quelt_lib::core::set_aside_bad_file(path, ".bad-", c.held ? &*c.held : nullptr);
    ASSERT_TRUE(aside.ok()) << c.name << ": " << aside.error();
    if (!c.exists) {
      // A missing file is a success with no path: there was nothing to set aside.
      EXPECT_FALSE(aside->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(aside->has_value()) << c.name;
    const std::string kept = (*aside)->filename().native();
    EXPECT_TRUE(std::regex_match(kept, std::regex(std::string(c.name) + R"(\.json\.bad-[0-9]+)"))) << kept;
    EXPECT_EQ((*aside)->parent_path(), dir.path()) << c.name;
    // "as read" differs from the "{broken" on disk, so this tells a copy of the bytes passed in
    // from a second reading of the file.
    EXPECT_EQ(slurp(**aside), c.held.value_or("{broken")) << c.name;
    EXPECT_EQ(fs::exists(path), c.held.has_value()) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat((*aside)->c_str(), &st), 0);
    // The original was 0644, so the renamed file must have been narrowed as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
  }
}

// ---- reading

TEST(ReadFileLimited, KeepsAtMostLimitAndSaysWhenCut) {
  quelt_test::TempDir dir;
  struct Case {
    std::string content;
    size_t limit;
    std::string bytes;
    bool truncated;
  };
  // A file of exactly the limit is not cut, so the size of the result alone cannot decide: "abc"
  // and "abcd" with limit 3 both give "abc". With limit 0 the flag is set only if there was
  // something to read.
  const Case cases[] = {
      {"", 10, "", false},   {"abc", 3, "abc", false}, {"abcd", 3, "abc", true},
      {"abc", 0, "", true},  {"", 0, "", false},       {std::string(200000, 'z'), 150000, std::string(150000, 'z'), true},
  };
  for (const Case& c : cases) {
    spit(dir / "f", c.content);
    auto r = quelt_lib::core::read_file_limited(dir / "f", c.limit);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->bytes, c.bytes) << c.content.size() << "/" << c.limit;
    EXPECT_EQ(r->truncated, c.truncated) << c.content.size() << "/" << c.limit;
  }
}

TEST(ReadFileLimited, FollowsLinksButRefusesWhatIsNotARegularFile) {
  quelt_test::TempDir dir;
  spit(dir / "real", "data");
  fs::create_symlink(dir / "real", dir / "link");
  auto linked = quelt_lib::core::read_file_limited(dir / "link", 100);
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(linked->bytes, "data");

  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not block waiting for a writer
  fs::create_directory(dir / "sub");
  for (const char* name : {"fifo", "sub"}) {
    auto r = quelt_lib::core::read_file_limited(dir / name, 100);
    ASSERT_FALSE(r.ok()) << name;
    // The type decides, not a failed read, so both get the same text.
    EXPECT_EQ(r.error(), "不是普通文件") << name;
  }
  auto missing = quelt_lib::core::read_file_limited(dir / "missing", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ReadFile, ReadsWholeFileOrGivesOsError) {
  quelt_test::TempDir dir;
  // The NUL behind the 300000 letters shows that the content is handled by length and not as a C
  // string.
  const std::string content = std::string(300000, 'q') + std::string("\0end", 4);
  spit(dir / "f", content);
  auto r = quelt_lib::core::read_file(dir / "f");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, content);

  auto missing = quelt_lib::core::read_file(dir / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // On Linux a folder can be opened for reading and fails only at the read, so errors from that
  // later call must be passed on too.
  auto folder = quelt_lib::core::read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
}

// Tests above build their expected messages with os_error_text itself, so these literal texts are
// what holds its wording in place.
TEST(OsErrorText, DescriptionThenNumber) {
  const std::pair<int, std::string> cases[] = {
      {ENOENT, "No such file or directory (os error 2)"},
      {EACCES, "Permission denied (os error 13)"},
      {EEXIST, "File exists (os error 17)"},
      {EISDIR, "Is a directory (os error 21)"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(os_error_text(err), text);
}

}  // namespace
