// The start before the window: the sixteen state objects in their order, the image tasks that a
// previous process left unfinished, and what the state objects start with.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "account_switch/account_switch_store.hpp"
#include "state/app_state.hpp"
#include "config/config.hpp"
#include "app/states.hpp"
#include "state/state_registry.hpp"
#include "core/fs.hpp"
#include "engineering/delivery/delivery.hpp"
#include "imagen/imagen_state.hpp"
#include "index/index_state.hpp"
#include "index/mcp_pool.hpp"
#include "preview/preview_state.hpp"
#include "support/temp_home.hpp"
#include "vault/vault_state.hpp"

namespace quelt_lib {
namespace {

namespace fs = std::filesystem;
using core::json::ordered_json;

// Checks what the process prepares before it has a window: the data folder, the state objects and
// the image tasks left by an earlier run. Most tests plant files in a temporary home, run the
// start-up functions and compare exactly what remains. For image tasks the order is load, then
// fail: loading keeps a running task as it is, and fail_interrupted_imagen_tasks marks it and
// saves the list. The last tests work on the output ring, the index job channel and the table of
// running deliveries directly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders and replaces existing content. The stream is a temporary, so the
// file is flushed and closed when the statement ends, before the code under test looks at it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A save killed between writing its temporary and renaming it leaves the temporary behind; the
// next start removes it, and narrows a data folder that others could read.
TEST(PrepareDataFolder, NarrowsTheFolderAndRemovesTemporariesOfKilledSaves) {
  quelt_test::TempHome home;
  const fs::path dir = core::app_data_dir();
  // The child kills itself at once, so it runs none of the test's later code. After waitpid has
  // reaped it, its ID belongs to no process; an unreaped child would still count as existing.
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) raise(SIGKILL);
  ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
  // The writer's process ID follows "tmp-": for process 4242 the name is
  // .config.json.tmp-4242-1766130000000-0. That is how a start can tell a dead writer's file from
  // a live one's.
  const std::string tmp = ".config.json.tmp-" + std::to_string(killed) + "-1766130000000-0";
  put(dir / tmp, "{\"projects\":[]}");
  put(dir / "imagen" / (".tasks.json.tmp-" + std::to_string(killed) + "-1766130000000-3"), "[]");
  put(dir / "config.json", "{}");
  // Opens the folder to other users on purpose, so that the mode found afterwards must come from
  // prepare_data_folder.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);

  prepare_data_folder();

  struct stat st{};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission and
  // special bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir)) left.push_back(fs::relative(e.path(), dir).native());
  std::sort(left.begin(), left.end());
  // Both temporaries are gone, but the "imagen" folder that held one of them stays, although it is
  // now empty.
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "imagen"}));
}

// Returns the ID of a child that has died and been reaped, for naming temporaries whose writer is
// gone.
pid_t killed_process() {
  const pid_t pid = fork();
  if (pid == 0) raise(SIGKILL);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Lists links as entries of their own, even those to folders; is_directory follows a link, so
// is_symlink has to be asked first. The iterator does not enter linked folders by default. Real
// folders are left out, and the result is sorted because the iteration order is unspecified.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_directory()) out.push_back(e.path().lexically_relative(dir).native());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Saves into the agent CLI's folder and into projects leave their temporaries there when killed;
// the start clears those of dead writers in the registered projects only, follows no link, and
// leaves a live writer's temporary and names of another form alone. A killed index scan's scratch
// database goes too.
TEST(StaleSaveTemporaries, ClearedInTheAgentFolderTheProjectsAndTheIndexFolder) {
  quelt_test::TempHome home;
  const std::string dead = std::to_string(killed_process());
  // The test's own ID serves as the live writer, since this process surely runs during the
  // clean-up.
  const std::string live = std::to_string(getpid());
  const fs::path agy = home.home() / ".gemini" / "config";
  const fs::path project = home.home() / "proj";
  const fs::path other = home.home() / "other";
  const fs::path index = core::app_data_dir() / "index";
  // These six carry the dead writer's ID and must all go. They cover the agent folder itself, an
  // enabled and a disabled skill, a project's root, its rules folder and an index scan's scratch
  // database.
  for (const fs::path& p : {agy / (".hooks.json.tmp-" + dead + "-1766130000000-0"),
                            agy / "skills" / "kill" / (".SKILL.md.tmp-" + dead + "-1766130000000-1"),
                            agy / "skills" / ".disabled" / "kill" / (".SKILL.md.tmp-" + dead + "-1766130000000-2"),
                            project / (".AGENTS.md.tmp-" + dead + "-1766130000000-3"),
                            project / ".agents" / "rules" / (".kill.md.tmp-" + dead + "-1766130000000-4"),
                            index / ("0123456789abcdef.db.rows-" + dead + "-0")}) {
    put(p, "x");
  }
  // Everything planted from here on must survive the clean-up, each for a reason of its own.
  put(agy / "hooks.json", "{}");
  put(agy / (".mcp_config.json.tmp-" + live + "-1766130000000-5"), "x");
  // Resembles a temporary, but has neither the leading dot nor the full row of numbers, so it
  // counts as an ordinary file.
  put(agy / "notes.tmp-1", "x");
  put(project / ".agents" / "rules" / "kill.md", "x");
  // The writer is dead, but this folder is not a registered project, so its files are not the
  // clean-up's to remove.
  put(other / ".agents" / (".hooks.json.tmp-" + dead + "-1766130000000-6"), "x");
  put(index / "0123456789abcdef.db", "");
  put(index / ("0123456789abcdef.db.rows-" + live + "-1"), "");
  // Makes the unregistered folder's temporary reachable from inside the registered project. A
  // clean-up that followed links would delete it.
  fs::create_symlink(other / ".agents", project / ".agents" / "linked");

  prepare_data_folder();
  Config config = default_config();
  // Only "proj" is registered; "other" is left out on purpose.
  config.projects.push_back({project.native(), "proj", std::nullopt, false});
  remove_stale_save_temporaries(config);

  EXPECT_EQ(files_below(agy), (std::vector<std::string>{".mcp_config.json.tmp-" + live + "-1766130000000-5",
                                                         "hooks.json", "notes.tmp-1"}));
  EXPECT_EQ(files_below(project), (std::vector<std::string>{".agents/linked", ".agents/rules/kill.md"}));
  EXPECT_EQ(files_below(other), (std::vector<std::string>{".agents/.hooks.json.tmp-" + dead + "-1766130000000-6"}));
  EXPECT_EQ(files_below(index),
            (std::vector<std::string>{"0123456789abcdef.db", "0123456789abcdef.db.rows-" + live + "-1"}));
}

TEST(RegisterStates, SixteenObjectsInTheirOrder) {
  quelt_test::TempHome home;
  StateRegistry registry;
  Config config;
  // An unusual port, so that finding it in both AppState and PreviewState below shows that it came
  // from this configuration.
  config.settings.hookPort = 45999;
  ASSERT_TRUE(register_states(registry, config, 49817).ok());

  const std::vector<std::string> expected = {
      "quelt_lib::AppState",
      "quelt_lib::QuitState",
      "quelt_lib::codex::CodexRuns",
      "quelt_lib::account_switch::AccountSwitchStore",
      "quelt_lib::engineering::Engineering",
      "quelt_lib::engineering::delivery::Delivery",
      "quelt_lib::agent_state::AgentStateStore",
      "quelt_lib::hooks::NotifyCooldowns",
      "quelt_lib::watch::WatchState",
      "quelt_lib::index::IndexState",
      "quelt_lib::index::mcp_pool::McpPool",
      "quelt_lib::mobile::MobileState",
      "quelt_lib::tunnel::TunnelState",
      "quelt_lib::imagen::ImagenState",
      "quelt_lib::vault::VaultState",
      "quelt_lib::preview::PreviewState",
  };
  // An exact comparison: adding, removing or moving a state object means changing this list as
  // well.
  EXPECT_EQ(registry.registered_types(), expected);

  auto app = registry.try_get<AppState>();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->config.value.settings.hookPort, 45999);
  EXPECT_TRUE(app->sessions->value.empty());
  EXPECT_FALSE(app->pendingOpen.value.has_value());

  auto preview = registry.try_get<preview::PreviewState>();
  ASSERT_TRUE(preview);
  // The debugging port comes from the third argument of register_states, while the hook port comes
  // from the settings.
  EXPECT_EQ(preview->cdpPort, 49817);
  EXPECT_EQ(preview->hookPort, 45999);
  EXPECT_FALSE(preview->shared->value.window);

  auto pool = registry.try_get<index::mcp_pool::McpPool>();
  ASSERT_TRUE(pool);
  const std::string token = index::mcp_pool::mcp_pool_token_for(*pool, "/p");
  EXPECT_EQ(token.size(), 36u);
  // In the text form of a version 4 UUID, the character at index 14 is the version digit.
  EXPECT_EQ(token[14], '4');
  // Checks the three counters together: a new pool has opened, reused and served nothing.
  EXPECT_EQ(pool->totalOpens + pool->reuseHits + pool->totalRequests, 0u);

  auto vault = registry.try_get<vault::VaultState>();
  ASSERT_TRUE(vault);
  EXPECT_TRUE(vault->vault);

  auto store = registry.try_get<account_switch::AccountSwitchStore>();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->switchPath, core::app_data_dir() / "account-switch.json");
  EXPECT_EQ(store->credentialBackend->places().mirrorPath, home.home() / ".gemini" / "jetski-standalone-oauth-token");

  auto index = registry.try_get<index::IndexState>();
  ASSERT_TRUE(index);
  index::index_queue_send(*index, index::ScanProject{"/p", false});
  EXPECT_EQ(index->lastFocusRefreshMs, 0u);
}

// Both pools are asked about the same project, so the difference can only come from the pools
// themselves.
TEST(RegisterStates, EveryPoolGetsItsOwnToken) {
  auto a = index::mcp_pool::mcp_pool_new();
  auto b = index::mcp_pool::mcp_pool_new();
  EXPECT_NE(index::mcp_pool::mcp_pool_token_for(*a, "/p"), index::mcp_pool::mcp_pool_token_for(*b, "/p"));
}

TEST(AccountSwitchStore, PathsAndMirrorWithoutHome) {
  auto with_home = account_switch::make_account_switch_store("/d", fs::path("/h"));
  EXPECT_EQ(with_home->switchPath, fs::path("/d/account-switch.json"));
  EXPECT_EQ(with_home->vaultIndexPath, fs::path("/d/vault-index.json"));
  EXPECT_EQ(with_home->journalPath, fs::path("/d/agy-switch-journal.json"));
  EXPECT_EQ(with_home->credentialBackend->places().mirrorPath, fs::path("/h/.gemini/jetski-standalone-oauth-token"));
  // Without a home folder the mirror has no place of its own and gets a fixed path instead. The
  // paths in the data folder do not depend on the home.
  auto without = account_switch::make_account_switch_store("/d", std::nullopt);
  EXPECT_EQ(without->credentialBackend->places().mirrorPath, fs::path("/nonexistent-quelt-mirror"));
  const agy_credential::CredentialPlaces& k = without->credentialBackend->places();
  EXPECT_EQ((std::vector<std::string>{k.agyService, k.agyAccount, k.vaultService, k.backupService,
                                      k.backupAccount}),
            (std::vector<std::string>{"gemini", "antigravity", "quelt.agy-account",
                                      "quelt.agy-switch-backup", "antigravity"}));
}

// ---- Image tasks -------------------------------------------------------------------------------

// A task record with the required members; `extra` is spliced in after them.
std::string task_text(const std::string& id, const std::string& status, const std::string& extra = "") {
  // `id` and `status` go in unescaped, so they must not contain quotes or backslashes.
  return R"({"id":")" + id + R"(","prompt":"p","model":"m","size":"auto","quality":"auto","n":1,"status":")" +
         status + R"(","source":"gui","createdAt":1)" + extra + "}";
}

// Sets only the members that marking reads or writes; the others keep their defaults.
imagen::ImagenTask task_with(const std::string& id, const std::string& status, uint64_t finishedAt = 0,
                             const std::string& error = "") {
  imagen::ImagenTask t;
  t.id = id;
  t.status = status;
  t.finishedAt = finishedAt;
  t.error = error;
  return t;
}

// Compares tasks by their serialized form, which covers every member that is written to the file,
// not just the ones a test names.
ordered_json as_json(const std::vector<imagen::ImagenTask>& tasks) {
  ordered_json out = ordered_json::array();
  for (const auto& t : tasks) out.push_back(imagen::serialize_imagen_task(t));
  return out;
}

TEST(ImagenTasks, MarkingChangesOnlyUnfinishedTasks) {
  std::vector<imagen::ImagenTask> tasks = {
      task_with("a", "running"),
      task_with("b", "succeeded", 5),
      task_with("c", "queued"),
      task_with("d", "failed", 0, "x"),
      task_with("e", ""),
  };
  // A full copy, since marking changes the tasks in place.
  const std::vector<imagen::ImagenTask> before = tasks;
  // The result says whether any task changed; it is false further down, where every task is
  // finished.
  EXPECT_TRUE(mark_interrupted_imagen_tasks(tasks, 1234));
  // Positions 0 and 2 are the running and the queued task. Both get the time passed in, 1234, as
  // their finish time.
  for (size_t i : {size_t{0}, size_t{2}}) {
    EXPECT_EQ(tasks[i].status, "failed");
    EXPECT_EQ(tasks[i].error, kImagenInterrupted);
    EXPECT_EQ(tasks[i].finishedAt, 1234u);
    EXPECT_EQ(tasks[i].id, before[i].id);
  }
  // Task "d" shows why the whole record is compared: it had already failed and must keep its own
  // error "x" and its finish time 0, not take the new ones.
  for (size_t i : {size_t{1}, size_t{3}, size_t{4}}) {
    EXPECT_EQ(imagen::serialize_imagen_task(tasks[i]), imagen::serialize_imagen_task(before[i]));
  }

  // A canceled task counts as finished, just like a succeeded one.
  std::vector<imagen::ImagenTask> finished = {task_with("f", "succeeded"), task_with("g", "canceled")};
  EXPECT_FALSE(mark_interrupted_imagen_tasks(finished, 1));
}

TEST(ImagenTasks, RunningTaskIsFailedAndTheFileRewritten) {
  quelt_test::TempHome home;
  const fs::path path = imagen::imagen_tasks_path();
  put(path, "[" + task_text("a", "running") + "," + task_text("b", "succeeded") + "]");
  auto state = load_imagen_state();
  ASSERT_EQ(state->tasks[0].status, "running");  // loading alone changes nothing
  // Marks the tasks in memory and saves them, so the checks below look at both the state and the
  // file.
  fail_interrupted_imagen_tasks(*state);
  ASSERT_EQ(state->tasks.size(), 2u);
  EXPECT_EQ(state->tasks[0].status, "failed");
  EXPECT_EQ(state->tasks[0].error, "应用重启导致生成中断");
  // The time comes from the real clock here, so only its presence can be checked.
  EXPECT_GT(state->tasks[0].finishedAt, 0u);
  EXPECT_EQ(state->tasks[1].status, "succeeded");
  // The finished task had no finish time in the file and must not be given one now.
  EXPECT_EQ(state->tasks[1].finishedAt, 0u);

  auto reread = imagen::read_imagen_tasks(path);
  ASSERT_TRUE(reread.ok()) << reread.error();
  EXPECT_EQ(as_json(*reread), as_json(state->tasks));
  // `put` set no permissions, so the owner-only mode must come from the save.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Queued and running tasks are marked together and the file written once for all of them.
TEST(ImagenTasks, InterruptedTasksAreSavedOnceTogether) {
  quelt_test::TempHome home;
  const fs::path path = imagen::imagen_tasks_path();
  put(path, "[" + task_text("q", "queued") + "," + task_text("r", "running") + "," + task_text("s", "succeeded") + "]");
  // Static, so that the hook below can use it without a capture. It is set to zero separately
  // because a static keeps its value when the test is repeated in one process.
  static std::atomic<int> saves{0};
  saves = 0;
  // One save passes through several steps. Counting only the rename of tasks.json gives one per
  // completed save and leaves out other files.
  core::set_save_step_hook([](core::SaveStep step, const fs::path& target) {
    if (step == core::SaveStep::Renamed && target.filename() == "tasks.json") ++saves;
  });
  auto state = load_imagen_state();
  fail_interrupted_imagen_tasks(*state);
  // The hook is process-wide, so it is removed before the test ends and other tests save files.
  core::set_save_step_hook(nullptr);
  EXPECT_EQ(saves.load(), 1);
  auto reread = imagen::read_imagen_tasks(path);
  ASSERT_TRUE(reread.ok());
  std::vector<std::string> statuses;
  for (const auto& t : *reread) statuses.push_back(t.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "failed", "succeeded"}));
}

// A file that does not read is renamed aside (its history kept), never overwritten.
TEST(ImagenTasks, NothingIsWrittenUnlessATaskChanged) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    size_t tasks;
    // Whether the file must have been renamed to a name starting with "tasks.json.bad-".
    bool setAside;
  };
  const std::string done = task_text("s", "succeeded");
  // White space after the array is accepted, but any other text there makes the file unreadable.
  // One bad element spoils the whole list: the running task in front of the 3 is not loaded
  // either, so zero tasks are expected.
  const Case cases[] = {
      {"missing", std::nullopt, 0, false},
      {"only finished tasks", "[" + done + "," + task_text("f", "failed") + "]", 2, false},
      {"white space after the array", "[" + done + "]\n\t ", 1, false},
      {"empty list", "[]", 0, false},
      {"not JSON", "[{\"status\":", 0, true},
      {"something after the array", "[" + task_text("r", "running") + "] x", 0, true},
      {"not an array", task_text("r", "running"), 0, true},
      {"an element that is no record", "[" + task_text("r", "running") + ", 3]", 0, true},
      {"byte-order mark", "\xEF\xBB\xBF[" + task_text("r", "running") + "]", 0, true},
      {"a task without its status", R"([{"id":"a"}])", 0, true},
  };
  for (const Case& c : cases) {
    // A new home for each case, so a file set aside in one case is not counted in the next.
    quelt_test::TempHome home;
    const fs::path path = imagen::imagen_tasks_path();
    if (c.file) put(path, *c.file);
    auto state = load_imagen_state();
    fail_interrupted_imagen_tasks(*state);
    EXPECT_EQ(state->tasks.size(), c.tasks) << c.what;
    if (!c.file) {
      // Not even the folder may be created when there was no file to begin with.
      EXPECT_FALSE(fs::exists(path.parent_path())) << c.what;
      continue;
    }
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
      if (e.path().filename().string().starts_with("tasks.json.bad-")) aside.push_back(e.path());
    }
    // Either the original name is free and one renamed copy holds the same bytes, or the file is
    // untouched and there is no copy.
    if (c.setAside) {
      EXPECT_FALSE(fs::exists(path)) << c.what;
      ASSERT_EQ(aside.size(), 1u) << c.what;
      EXPECT_EQ(slurp(aside[0]), *c.file) << c.what;
    } else {
      EXPECT_EQ(slurp(path), *c.file) << c.what;
      EXPECT_TRUE(aside.empty()) << c.what;
    }
  }
}

// ---- AppState's output ring ------------------------------------------------------------------

TEST(OutputTail, KeepsTheNewestBytes) {
  const size_t cap = OutputTail::kCapacity;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::string expected_tail;  // the last bytes of the snapshot
    size_t expected_size;
  };
  // In the third case "x" and cap - 1 letters fill the ring, so "b" pushes out the "x". In the
  // fourth, cap + 3 bytes arrive at once and the last cap remain: cap - 3 letters "a", then "xyz".
  const Case cases[] = {
      {"small", {"ab", "cd"}, "abcd", 4},
      {"exactly full", {std::string(cap - 1, 'a'), "b"}, "ab", cap},
      {"one over drops the oldest", {"x" + std::string(cap - 1, 'a'), "b"}, "ab", cap},
      {"one chunk larger than the ring", {std::string(cap, 'a') + "xyz"}, "axyz", cap},
      {"big chunk after small ones", {"old", std::string(cap, 'n')}, "nnn", cap},
  };
  for (const Case& c : cases) {
    OutputTail tail;
    for (const auto& chunk : c.chunks) tail.append(chunk);
    std::string snap = tail.snapshot();
    EXPECT_EQ(snap.size(), c.expected_size) << c.what;
    // Must stop the test on failure: with a shorter snapshot the unsigned subtraction below would
    // wrap around and substr would throw.
    ASSERT_GE(snap.size(), c.expected_tail.size()) << c.what;
    EXPECT_EQ(snap.substr(snap.size() - c.expected_tail.size()), c.expected_tail) << c.what;
  }
  OutputTail tail;
  tail.append("x" + std::string(cap - 1, 'a'));
  tail.append("b");
  // The checks above see only the size and the last bytes. Searching the whole snapshot shows that
  // the oldest byte is really gone.
  EXPECT_EQ(tail.snapshot().find('x'), std::string::npos);
}

// ---- Index job channel -------------------------------------------------------------------------

TEST(IndexJobs, ManySendersOneReceiverInOrderPerSender) {
  // Held by pointer so that the channel, and with it its own sender, can be destroyed in the
  // middle of the test.
  auto channel = std::make_unique<index::JobChannel>(index::make_job_channel());
  index::JobReceiver receiver = channel->receiver;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of the sender, which goes away when the thread ends.
    senders.emplace_back([sender = channel->sender, t] {
      for (int i = 0; i < 100; ++i) sender.send(index::ScanProject{std::to_string(t), i % 2 == 0});
    });
  }
  channel.reset();  // only the threads' senders are left
  for (auto& s : senders) s.join();
  std::vector<int> seen(4, 0);
  // The joined threads took the last senders with them, so recv hands out the 400 queued jobs and
  // then returns nothing. A sender still alive would keep this loop waiting forever.
  while (auto job = receiver.recv()) {
    auto* scan = std::get_if<index::ScanProject>(&*job);
    ASSERT_NE(scan, nullptr);
    int t = std::stoi(scan->project);
    // seen[t] is the number of jobs already received from sender t, which is the index of the one
    // expected now. Job 3 was sent with force false and must arrive when seen[t] is 3. Jobs of
    // different senders may mix freely.
    EXPECT_EQ(scan->force, seen[t] % 2 == 0);
    ++seen[t];
  }
  EXPECT_EQ(seen, (std::vector<int>{100, 100, 100, 100}));
}

TEST(IndexJobs, IndexerDrainsUntilTheSendersAreGone) {
  quelt_test::TempHome home;  // the jobs touch the data folder
  auto channel = std::make_unique<index::JobChannel>(index::make_job_channel());
  index::JobReceiver receiver = channel->receiver;
  // Both jobs are queued before the indexer exists, so it must work through them even though the
  // channel ends soon after.
  channel->sender.send(index::DeleteIndex{"/a"});
  channel->sender.send(index::UpdatePaths{"/a", {"x.cpp"}});
  std::thread indexer([receiver] { index::run_indexer(receiver, std::make_shared<index::StatusTable>()); });
  channel.reset();  // the sender and the receiver copy go
  indexer.join();   // returns: the channel ended
  // The channel's end did not cut the work short: the indexer took both jobs before it returned.
  EXPECT_FALSE(receiver.try_recv().has_value());
}

// ---- Delivery's running table ------------------------------------------------------------------

TEST(Delivery, StopAllFlagsEveryTaskAndRefusesNewOnes) {
  engineering::delivery::Delivery d;
  auto a = engineering::delivery::register_running_delivery(d, "a");
  ASSERT_TRUE(a.ok());
  // An ID can be registered once at a time; the second attempt fails while the first is still in
  // the table.
  auto again = engineering::delivery::register_running_delivery(d, "a");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "此任务正在运行");
  auto b = engineering::delivery::register_running_delivery(d, "b");
  ASSERT_TRUE(b.ok());

  // Only raises the stop flags. Each task stays in the table until finish_running_task removes it,
  // so the count is still two below.
  engineering::delivery::delivery_stop_all(d);
  EXPECT_TRUE(d.stopping.load());
  EXPECT_TRUE((*a)->load());
  EXPECT_TRUE((*b)->load());
  EXPECT_EQ(engineering::delivery::running_task_count(d), 2u);  // not awaited
  // "c" was never registered, so the refusal can only come from the stop.
  auto late = engineering::delivery::register_running_delivery(d, "c");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "客户端正在退出");
  // Tasks can still sign off after the stop, which brings the count from two to one.
  engineering::delivery::finish_running_task(d, "a");
  EXPECT_EQ(engineering::delivery::running_task_count(d), 1u);
}

}  // namespace
}  // namespace quelt_lib
