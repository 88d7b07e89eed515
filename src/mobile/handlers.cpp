/*
 * Answers the messages a phone sends once they are parsed, from one table that gives for a message
 * kind where it runs, whether the file switch guards it and which function does it.
 * install_phone_handlers turns the rows into handlers at start-up, wrapping worker rows in a
 * submit to the connection's runner and guarded rows in a check of the switch. Loop handlers may
 * use the PhoneSession directly; jobs capture copies and the shared outbound sender instead, since
 * they run after the handler has returned. Configuration, published tabs and the project hook are
 * copied under their own locks, which are released before slow work starts.
 */
#include "mobile/handlers.hpp"

#include <filesystem>
#include <mutex>

#include "agy/official_models.hpp"
#include "config/config.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "fsx/entries.hpp"
#include "fsx/phone_jobs.hpp"
#include "gitdiff/diff.hpp"
#include "hooks/quota_cache.hpp"
#include "ipc/ui_events.hpp"
#include "mobile/frames.hpp"
#include "mobile/phone_files.hpp"
#include "mobile/published.hpp"
#include "mobile/session.hpp"
#include "prompt_opt/optimizer.hpp"
#include "sessions/session_list.hpp"
#include "sessions/session_view.hpp"
#include "state/app_state.hpp"
#include "terminals/phone.hpp"
#include "terminals/pty_control.hpp"
#include "tunnel/tunnel_state.hpp"
#include "tunnel/tunnel_status.hpp"
#include "wrenko/gateway.hpp"

namespace quelt_lib::mobile {

namespace {

using K = MsgKind;
using Job = std::function<void()>;

// Goes through text because the two JSON types keep objects in different containers: parsing into
// Sorted rebuilds nested objects too as key-ordered maps, which the frame builders take.
Sorted sorted(const core::json::ordered_json& j) { return Sorted::parse(core::json::to_compact(j)); }

// What the application plugs in from outside. The function stays empty until install_add_project
// runs, and it is read and replaced under the mutex, since sessions live on other threads.
struct Seams {
  std::mutex mu;
  AddProjectFn addProject;
};
Seams& seams() {
  static auto* s = new Seams;  // sessions on detached threads may still call it while the process exits
  return *s;
}

// Settings read under the configuration lock for one request; the defaults without an app.
template <class F>
auto with_settings(const PhoneSession& s, F read) {
  // Both returns must deduce the same type, and plain `auto` returns a value, so what the callback
  // picks is copied out before the lock goes. Keep callbacks to such copies: the whole
  // configuration is held while they run.
  if (!s.handles.app) return read(Settings{});
  std::lock_guard lock(s.handles.app->config.mu);
  return read(s.handles.app->config.value.settings);
}

// Asked again for a request rather than kept in the session, so that turning the switch off also
// takes effect on connections already open.
bool fs_enabled(const PhoneSession& s) {
  return with_settings(s, [](const Settings& st) { return st.mobileFsEnabled; });
}

// Holds the shared sender and not the session, so a job may keep the function and reply more than
// once from its own thread.
fsx::ReplyFn reply_to(OutboundSender sender) {
  return [sender = std::move(sender)](core::json::ordered_json reply) { sender->send_text(core::json::to_compact(reply)); };
}

// The event's kinds carry different members; the table's fixed shape is that of "refit" alone.
void emit_inbound(const core::json::ordered_json& payload) {
  ipc::emit_ui_event_json(ipc::events::kMobileInbound, core::json::to_compact(payload));
}

// Lets the prompt optimizer send through a phone connection without knowing that type. It shares
// ownership of the sender, so the sender outlives a job still running when the handler is long
// gone.
class SenderQueue : public prompt_opt::OutboundQueue {
 public:
  explicit SenderQueue(OutboundSender sender) : sender_(std::move(sender)) {}
  void send(std::string frame) override { sender_->send_text(std::move(frame)); }

 private:
  OutboundSender sender_;
};

// ---- Terminals --------------------------------------------------------------------------------

void attach(PhoneSession& s, const ClientMsg& m) {
  if (!s.handles.app) return;
  AppState& app = *s.handles.app;
  const std::string& tab = m.text("tabId");
  // insert reports whether the tab is new to this connection, so the viewer count rises once
  // however often the phone attaches: two attaches and one detach raise it by 1 and lower it by 1.
  if (s.viewing.insert(tab).second) terminals::pty_mark_viewer(app, tab);
  // The recent output goes out directly, before the subscription below exists, so the phone gets
  // its starting text ahead of the live stream. A tab with no tail sends no frame here.
  if (std::string tail = tail_data_frame(app, tab); !tail.empty()) {
    s.direct(std::move(tail));  // a failed write ends the session at the next one
  }
  terminals::PhoneSubscription sub = terminals::pty_attach_subscriber(app, tab);
  // The terminal's output wakes the session's wait on its socket, as a queued frame does.
  sub.receiver.backlog().set_wake([outbound = s.outbound] { outbound->wake(); });
  // A second attach to the same tab swaps the subscription. The new one already exists when the
  // old is detached by its id, so the tab has a subscriber throughout, and the map keeps one entry
  // per tab.
  if (auto it = s.attached.find(tab); it != s.attached.end()) {
    terminals::pty_detach_subscriber(app, tab, it->second.id);
    it->second = std::move(sub);
  } else {
    s.attached.emplace(tab, std::move(sub));
  }
  // Asks the desktop UI to serialize the terminal; the connection id in the event says which phone
  // the result is for.
  emit_inbound(inbound_serialize(s.connId, tab));
}

void detach(PhoneSession& s, const ClientMsg& m) {
  if (!s.handles.app) return;
  AppState& app = *s.handles.app;
  const std::string& tab = m.text("tabId");
  // The id lives in the map entry, so it has to be used before the entry is erased. Subscription
  // and viewer mark are undone separately, and a detach for a tab that was not attached changes
  // nothing.
  if (auto it = s.attached.find(tab); it != s.attached.end()) {
    terminals::pty_detach_subscriber(app, tab, it->second.id);
    s.attached.erase(it);
  }
  // Only the count this connection raised, and only once.
  if (s.viewing.erase(tab) > 0) terminals::pty_release_viewer(app, tab);
}

void input(PhoneSession& s, const ClientMsg& m) {
  // Input that is no Base64 is dropped without an answer, as is input when there is no app to own
  // a terminal.
  auto bytes = core::base64_decode(m.text("data"));
  if (!bytes || !s.handles.app) return;
  // Looks at the decoded bytes before they reach the terminal, so a Ctrl-C cancels a pending
  // continuation ahead of its own delivery.
  terminals::cancel_continuation_on_ctrl_c(m.text("tabId"), *bytes);
  terminals::pty_write_raw(*s.handles.app, m.text("tabId"), *bytes);
}

void image(PhoneSession& s, const ClientMsg& m) {
  // Undecodable data gets no reply, while an image that decodes but cannot be saved is answered
  // with an error frame.
  auto bytes = core::base64_decode(m.text("data"));
  if (!bytes) return;
  auto saved = save_mobile_image(*bytes);
  if (!saved) {
    s.queue(error_frame("图片保存失败: " + saved.error()));
    return;
  }
  // Types the saved path at the terminal's prompt, in quotes so that a path with blanks stays one
  // word, and with a trailing blank but no line end, so nothing is submitted yet. A file /tmp/a
  // b.png arrives as "/tmp/a b.png" and a blank.
  if (s.handles.app) terminals::pty_write_raw(*s.handles.app, m.text("tabId"), "\"" + *saved + "\" ");
  s.queue(image_ok_frame(m.text("tabId"), *saved));
}

// ---- Files ------------------------------------------------------------------------------------

void list_dir(PhoneSession& s, const ClientMsg& m) {
  const std::string& path = m.text("path");
  auto entries = fsx::list_dir_entries(path);
  // Both answers carry the path as the phone sent it, which lets the phone match a listing or an
  // error to its request.
  s.queue(entries ? dir_list_frame(path, sorted(fsx::to_json(*entries)))
                  : dir_error_frame(path, "读取目录失败: " + entries.error()));
}

void fs_create(PhoneSession& s, const ClientMsg& m) {
  const std::string& path = m.text("path");
  core::Status made = fsx::fs_create_entry(path, m.flag("isDir"));
  // Creation reports just success or failure, while fs_reply wants a path or an error, so a
  // success is rebuilt here with the requested path.
  core::Result<std::string> result = made ? core::Result<std::string>(path) : core::fail(made.error());
  s.queue(core::json::to_compact(fsx::fs_reply("create", result)));
}

void fs_read_text(PhoneSession& s, const ClientMsg& m) {
  const std::string& path = m.text("path");
  auto text = mobile_read_text(path);
  // The modification time goes out with the text because a later save sends it back as
  // expectedMtimeMs, which is how a change made in between is noticed.
  s.queue(text ? fs_text_frame(path, text->content, text->mtimeMs) : fs_error_frame("readText", text.error()));
}

void fs_write_text(PhoneSession& s, const ClientMsg& m) {
  const std::string& path = m.text("path");
  auto written = fsx::fs_write_text_checked(path, m.text("content"), m.number("expectedMtimeMs"));
  // Three outcomes: a save returns the new modification time, to be expected by the next save; the
  // exact error text "conflict" is a signal and gets a frame of its own; other errors go out as
  // failures of "write", the name this kind also has in the table.
  if (written) s.queue(fs_saved_frame(path, *written));
  else if (written.error() == "conflict") s.queue(fs_conflict_frame(path));
  else s.queue(fs_error_frame("write", written.error()));
}

// ---- Projects, sessions, history ----------------------------------------------------------------

void list_sessions(PhoneSession& s, const ClientMsg& m) {
  // The setting is copied first, so the configuration lock is not held while the sessions are
  // listed.
  const bool merge = with_settings(s, [](const Settings& st) { return st.mergeAppSessions; });
  const std::string& project = m.text("projectPath");
  const auto kept = keep_resumable_sessions(sessions::list_project_sessions(project, merge));
  s.queue(session_list_frame(project, sorted(sessions::serialize_session_entry(kept))));
}

void add_project(PhoneSession& s, const ClientMsg& m) {
  AddProjectFn add;
  {
    // The function is copied out and called after the lock is released, so a slow registration
    // does not block another session or install_add_project.
    std::lock_guard lock(seams().mu);
    add = seams().addProject;
  }
  // With no function installed the phone still gets an answer, through the same error path as a
  // failed registration.
  auto added = add ? add(m.text("path")) : core::Result<AddedProject>(core::fail("项目登记不可用"));
  if (!added) {
    s.queue(error_frame(added.error()));
    return;
  }
  s.queue(project_added_frame(added->path, added->name, added->isNew));
  // A project that was known already is confirmed to the asking phone and ends here. A new one
  // changes the list, so the connected phones get fresh sessions and the desktop UI is told.
  if (!added->isNew) return;
  if (s.handles.mobile) broadcast_to_mobile(*s.handles.mobile, sessions_frame(s.handles));
  emit_inbound(inbound_project_added(added->path));
}

void history(PhoneSession& s, const ClientMsg& m) {
  // Starts as an array so that a session without messages is sent as [] and not as null.
  Sorted rows = Sorted::array();
  for (const sessions::HistoryMessage& h : sessions::read_transcript_history(m.text("sessionId"))) {
    // The braces build one object: nlohmann makes an object of a list whose items are all pairs
    // starting with a string.
    rows.push_back({{"role", h.role}, {"text", h.text}});
  }
  s.queue(history_frame(m.text("reqId"), rows));
}

// ---- Git diff ---------------------------------------------------------------------------------

void git_diff(PhoneSession& s, const ClientMsg& m) {
  // Tabs and project paths are copied under two separate locks, neither held while the other is
  // taken or while mobile_git_diff resolves paths on disk.
  std::vector<MobileSessionMeta> tabs;
  if (s.handles.mobile) {
    std::lock_guard lock(s.handles.mobile->sessions->mu);
    tabs = s.handles.mobile->sessions->value;
  }
  std::vector<std::string> projects;
  if (s.handles.app) {
    std::lock_guard lock(s.handles.app->config.mu);
    for (const ProjectEntry& p : s.handles.app->config.value.projects) projects.push_back(p.path);
  }
  // Marks the job with the count at the time of asking. If it is 3 now and 4 by the time a frame
  // is ready, the frame is dropped, so a late diff does not reach a phone that has moved on.
  const uint64_t epoch = s.gitDiff->value.load();  // raised on this thread alone
  const std::string reqId = m.text("reqId"), tabId = m.text("tabId");
  auto folder = mobile_git_diff(tabId, m.text("projectPath"), tabs, projects);
  if (!folder) {
    // A refusal travels as a diff message with an empty folder and the error set, so the phone
    // finds it under the same request and tab ids as a result.
    gitdiff::GitDiff refused;
    refused.error = folder.error();
    s.queue(gitdiff::git_diff_phone_message("", reqId, tabId, refused));
    return;
  }
  // Captures copies and shared pointers, with no reference to the session or the message, as both
  // may be gone when the job runs.
  core::Status started = s.jobs->submit([dir = *folder, reqId, tabId, epoch, guard = s.gitDiff, sender = s.outbound] {
    gitdiff::run_phone_diff_job(dir, reqId, tabId, [&](std::string frame) {
      // The comparison and the send share one lock, so whoever raises the count while holding it
      // knows that no older frame slips out between the two.
      std::lock_guard lock(guard->mu);
      if (guard->value == epoch) sender->send_text(std::move(frame));
    });
  });
  if (!started) {
    gitdiff::GitDiff refused;
    refused.error = started.error();
    s.queue(gitdiff::git_diff_phone_message("", reqId, tabId, refused));
  }
}

// ---- Tunnels ----------------------------------------------------------------------------------

using TunnelChange = std::function<core::Result<tunnel::TunnelStatus>(AppState&, tunnel::TunnelState&, const ClientMsg&)>;

// Gives the tunnel kinds one shape: make the change, then answer with the full status it returns
// or with the error. A new tunnel kind has to supply just the change.
PhoneHandler tunnel_handler(TunnelChange change) {
  return [change = std::move(change)](PhoneSession& s, const ClientMsg& m) {
    if (!s.handles.app) return;
    // One instance for the process, built at first use and shared by the handlers made here, so a
    // change can be called even when the session was given no tunnel.
    static tunnel::TunnelState offline;  // no link was ever started
    tunnel::TunnelState& link = s.handles.tunnel ? *s.handles.tunnel : offline;
    auto status = change(*s.handles.app, link, m);
    s.queue(status ? tunnel_status_frame(sorted(tunnel::to_json(*status))) : tunnel_error_frame(status.error()));
  };
}

// ---- The table --------------------------------------------------------------------------------

// Loop handlers run as they are; a worker's handler reads what it needs on the loop and gives the
// job to the connection's runner, whose refusal is answered in the kind's own error frame.
using Prepare = std::function<Job(PhoneSession&, const ClientMsg&)>;
// The kind's own error frame for a job the connection's runner refused.
using Refuse = std::function<std::string(const ClientMsg&, const std::string& message)>;

// One row of the table. A Worker row needs both `worker` and `refuse`, since calling an empty
// std::function throws; Loop and Desktop rows need `loop`; Session rows leave the three empty.
struct Entry {
  K kind;
  Runs runs;
  // Doubles as the guard mark and as the operation name in the error frame sent while the file
  // switch is off.
  const char* fsOp;  // nullptr: not guarded
  PhoneHandler loop;
  // Runs on the session's loop and returns the job; only the returned function runs on the worker.
  Prepare worker;
  Refuse refuse = {};
};

// Keeps the pointer and not a copy of the text, so `op` must outlive the table; string literals
// do.
Refuse refuse_fs(const char* op) {
  return [op](const ClientMsg&, const std::string& message) { return fs_error_frame(op, message); };
}

// Makes a handler that passes the request to the desktop UI and sends the phone nothing itself. It
// takes a plain function pointer, so the payload can depend on the message alone: a lambda with
// captures would not convert.
PhoneHandler desktop(core::json::ordered_json (*payload)(const ClientMsg&)) {
  return [payload](PhoneSession&, const ClientMsg& m) { emit_inbound(payload(m)); };
}

const std::vector<Entry>& entries() {
  static const std::vector<Entry> table = [] {
    // Wraps a file job that needs nothing but the message and a way to reply. The message is
    // copied into the job because the loop's own may be gone by then.
    const auto fs_job = [](auto run) -> Prepare {
      return [run](PhoneSession& s, const ClientMsg& m) -> Job {
        return [run, m, send = reply_to(s.outbound)] { run(m, send); };
      };
    };
    // Session rows are listed so that phone_route can report them; they get no handler from here.
    std::vector<Entry> t = {
        {K::Hello, Runs::Session, nullptr, {}, {}},
        {K::List, Runs::Session, nullptr, {}, {}},
        {K::Ping, Runs::Session, nullptr, {}, {}},
        {K::ListSessions, Runs::Loop, nullptr, list_sessions, {}},
        {K::ListModels, Runs::Worker, nullptr, {},
         [](PhoneSession& s, const ClientMsg&) -> Job {
           // Read here on the loop, so the job carries its own copy and needs neither the session
           // nor the configuration lock.
           std::string agy = with_settings(s, [](const Settings& st) { return st.agyPath; });
           return [agy, sender = s.outbound] { mobile_models_job(agy, sender); };
         },
         [](const ClientMsg&, const std::string& message) { return models_frame(Sorted::array(), message); }},
        {K::ListQuota, Runs::Worker, nullptr, {},
         [](PhoneSession& s, const ClientMsg&) -> Job {
           return [sender = s.outbound] { mobile_quota_job(sender); };
         },
         [](const ClientMsg&, const std::string& message) { return error_frame(message); }},
        {K::ListDir, Runs::Loop, nullptr, list_dir, {}},
        {K::ListRoots, Runs::Loop, nullptr,
         [](PhoneSession& s, const ClientMsg&) { s.queue(roots_frame(sorted(fsx::to_json(mobile_roots())))); }, {}},
        {K::SearchFiles, Runs::Worker, nullptr, {},
         fs_job([](const ClientMsg& m, const fsx::ReplyFn& send) { fsx::fs_search_job(m.text("root"), m.text("query"), send); }),
         [](const ClientMsg& m, const std::string& message) {
           // Repeats the root and query beside an empty list, so the phone can tell which search
           // was refused.
           return search_results_frame(m.text("root"), m.text("query"), Sorted::array(), message);
         }},
        {K::AddProject, Runs::Loop, nullptr, add_project, {}},
        {K::FsCreate, Runs::Loop, "create", fs_create, {}},
        {K::FsRename, Runs::Loop, "rename",
         [](PhoneSession& s, const ClientMsg& m) {
           s.queue(core::json::to_compact(fsx::fs_reply("rename", fsx::fs_rename_entry(m.text("path"), m.text("newName")))));
         }, {}},
        {K::FsDelete, Runs::Worker, "delete", {},
         fs_job([](const ClientMsg& m, const fsx::ReplyFn& send) { fsx::fs_delete_job(m.text("path"), send); }),
         refuse_fs("delete")},
        {K::FsCopy, Runs::Worker, "copy", {},
         fs_job([](const ClientMsg& m, const fsx::ReplyFn& send) { fsx::fs_copy_job(m.text("src"), m.text("destDir"), send); }),
         refuse_fs("copy")},
        {K::FsMove, Runs::Worker, "move", {},
         fs_job([](const ClientMsg& m, const fsx::ReplyFn& send) { fsx::fs_move_job(m.text("src"), m.text("destDir"), send); }),
         refuse_fs("move")},
        {K::FsZip, Runs::Worker, "zip", {},
         fs_job([](const ClientMsg& m, const fsx::ReplyFn& send) { fsx::fs_zip_job(m.texts("paths"), m.text("dest"), send); }),
         refuse_fs("zip")},
        {K::FsUnzip, Runs::Worker, "unzip", {},
         fs_job([](const ClientMsg& m, const fsx::ReplyFn& send) { fsx::fs_unzip_job(m.text("path"), m.text("destDir"), send); }),
         refuse_fs("unzip")},
        {K::FsReadText, Runs::Loop, "readText", fs_read_text, {}},
        {K::FsWriteText, Runs::Loop, "write", fs_write_text, {}},
        // Guarded by its handler: a refused watch still ends the old one.
        {K::FsWatch, Runs::Loop, nullptr,
         [](PhoneSession& s, const ClientMsg& m) { start_phone_watch(s, m.text("path"), fs_enabled(s)); }, {}},
        {K::FsUnwatch, Runs::Loop, nullptr, [](PhoneSession& s, const ClientMsg&) { s.watch.reset(); }, {}},
        {K::History, Runs::Loop, nullptr, history, {}},
        {K::OptimizePrompt, Runs::Worker, nullptr, {},
         [](PhoneSession& s, const ClientMsg& m) -> Job {
           prompt_opt::OptimizerSettings settings = with_settings(s, [](const Settings& st) {
             prompt_opt::OptimizerSettings o{st.agyPath, st.promptOptimizerModel, std::nullopt};
             // The gateway stays unset unless it is enabled in the settings, even when a base
             // address is configured.
             if (st.wrenko.enabled) o.gateway = wrenko::gateway_base_url(st.wrenko.baseUrl);
             return o;
           });
           // The fields are filled by position and are all text, so a swapped pair would still
           // compile; keep the order of the struct.
           prompt_opt::OptimizeReq req{m.text("raw"), m.text("feedback"), m.text("context"), m.text("model"), m.text("previous")};
           // The queue is shared because the job function may be copied, and it keeps the
           // connection's sender alive until the result is out.
           return [req, settings, reqId = m.text("reqId"), queue = std::make_shared<SenderQueue>(s.outbound)] {
             prompt_opt::optimize_result_job(queue, req, reqId, settings);
           };
         },
         [](const ClientMsg& m, const std::string& message) {
           return optimize_result_frame(m.text("reqId"), std::nullopt, message);
         }},
        {K::ReadFile, Runs::Worker, nullptr, {},
         fs_job([](const ClientMsg& m, const fsx::ReplyFn& send) { fsx::fs_read_job(m.text("path"), send); }),
         [](const ClientMsg& m, const std::string& message) { return file_error_frame(m.text("path"), message); }},
        {K::FsDownload, Runs::Worker, nullptr, {},
         [](PhoneSession& s, const ClientMsg& m) -> Job {
           return [path = m.text("path"), reqId = m.text("reqId"), sender = s.outbound] { mobile_download_job(path, reqId, sender); };
         },
         [](const ClientMsg& m, const std::string& message) {
           return dl_error_frame(m.text("reqId"), m.text("path"), message);
         }},
        {K::Attach, Runs::Loop, nullptr, attach, {}},
        {K::Detach, Runs::Loop, nullptr, detach, {}},
        {K::Serialize, Runs::Loop, nullptr,
         [](PhoneSession& s, const ClientMsg& m) { emit_inbound(inbound_serialize(s.connId, m.text("tabId"))); }, {}},
        {K::Input, Runs::Loop, nullptr, input, {}},
        {K::Image, Runs::Loop, nullptr, image, {}},
        {K::Resize, Runs::Loop, nullptr,
         [](PhoneSession& s, const ClientMsg& m) {
           if (s.handles.app) {
             terminals::pty_resize_tab(*s.handles.app, m.text("tabId"), static_cast<uint16_t>(m.number("cols")),
                                       static_cast<uint16_t>(m.number("rows")));
           }
         }, {}},
        {K::New, Runs::Desktop, nullptr, desktop([](const ClientMsg& m) {
           return inbound_new(m.text("projectPath"), m.text("model"), m.text("effort"), m.text("mode"),
                              m.text("permissionMode"), m.text("extraArgs"));
         }), {}},
        {K::Resume, Runs::Desktop, nullptr, desktop([](const ClientMsg& m) {
           return inbound_resume(m.text("projectPath"), m.text("sessionId"), m.text("mode"), m.text("permissionMode"));
         }), {}},
        {K::Close, Runs::Desktop, nullptr, desktop([](const ClientMsg& m) { return inbound_close(m.text("tabId")); }), {}},
        {K::Answer, Runs::Desktop, nullptr, desktop([](const ClientMsg& m) {
           return inbound_answer(m.text("tabId"), m.text("promptId"), m.text("choice"));
         }), {}},
        {K::QueueAdd, Runs::Desktop, nullptr, desktop([](const ClientMsg& m) {
           // opt_number keeps a missing time apart from zero: without `sendAt` the payload builder
           // gets nullopt.
           return inbound_queue_add(m.text("tabId"), m.text("text"), m.opt_number("sendAt"));
         }), {}},
        {K::QueueRemove, Runs::Desktop, nullptr, desktop([](const ClientMsg& m) {
           return inbound_queue_remove(m.text("tabId"), m.number("index"));
         }), {}},
        {K::QueueClear, Runs::Desktop, nullptr, desktop([](const ClientMsg& m) { return inbound_queue_clear(m.text("tabId")); }), {}},
        {K::QueueSendNow, Runs::Desktop, nullptr,
         desktop([](const ClientMsg& m) { return inbound_queue_send_now(m.text("tabId")); }), {}},
        {K::GitDiff, Runs::Loop, nullptr, git_diff, {}},
        {K::TunnelList, Runs::Loop, nullptr,
         tunnel_handler([](AppState& app, tunnel::TunnelState& link, const ClientMsg&) -> core::Result<tunnel::TunnelStatus> {
           return tunnel::tunnel_status_snapshot(app, link);
         }), {}},
        {K::TunnelAdd, Runs::Loop, nullptr, tunnel_handler([](AppState& app, tunnel::TunnelState& link, const ClientMsg& m) {
           return tunnel::tunnel_add_mapping(app, link, m.text("subdomain"), m.number("localPort"));
         }), {}},
        {K::TunnelUpdate, Runs::Loop, nullptr, tunnel_handler([](AppState& app, tunnel::TunnelState& link, const ClientMsg& m) {
           return tunnel::tunnel_update_mapping(app, link, m.text("id"), m.text("subdomain"), m.number("localPort"));
         }), {}},
        {K::TunnelRemove, Runs::Loop, nullptr, tunnel_handler([](AppState& app, tunnel::TunnelState& link, const ClientMsg& m) {
           return tunnel::tunnel_remove_mapping(app, link, m.text("id"));
         }), {}},
        {K::TunnelToggle, Runs::Loop, nullptr, tunnel_handler([](AppState& app, tunnel::TunnelState& link, const ClientMsg& m) {
           return tunnel::tunnel_toggle_mapping(app, link, m.text("id"), m.flag("enabled"));
         }), {}},
        {K::TunnelSetMaster, Runs::Loop, nullptr, tunnel_handler([](AppState& app, tunnel::TunnelState& link, const ClientMsg& m) {
           return tunnel::tunnel_set_master_switch(app, link, m.flag("enabled"));
         }), {}},
        {K::RemoteList, Runs::Loop, nullptr,
         [](PhoneSession& s, const ClientMsg&) { s.queue(remote_windows_frame(Sorted::array())); }, {}},
        {K::RemoteStart, Runs::Loop, nullptr,
         [](PhoneSession& s, const ClientMsg&) { s.queue(remote_error_frame(kRemoteRefused)); }, {}},
    };
    // No window-control session can exist here: the rest are read and left unanswered.
    for (K k : {K::RemoteStop, K::RemoteNeedKey, K::RemoteInput, K::RemoteKey, K::RemoteAck}) {
      t.push_back({k, Runs::Loop, nullptr, [](PhoneSession&, const ClientMsg&) {}, {}});
    }
    return t;
  }();
  return table;
}

// A plain scan, enough for a few dozen rows. The first row of a kind wins, so a kind should have
// one row; nullptr means the table does not know it.
const Entry* entry_of(K kind) {
  for (const Entry& e : entries()) {
    if (e.kind == kind) return &e;
  }
  return nullptr;
}

// Compares whole path components with both ends given, so a parent does not match its child: /a/b
// differs from /a/b/c, and also from /a/bc.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::string tail_data_frame(AppState& app, const std::string& tabId) {
  // The size is asked for first, so the large buffer is allocated before the read that takes the
  // ring's lock. Zero means there is nothing to send, and the caller takes the empty text as no
  // frame.
  const size_t size = terminals::pty_tail_size(app, tabId);
  if (size == 0) return {};
  DataFrame frame(tabId, size);
  // The read can still fail after a size was given, for instance when the terminal has gone
  // meanwhile; the prepared frame is then discarded.
  if (!terminals::pty_read_tail(app, tabId, [&](std::string_view older, std::string_view newer) {
        frame.encode(older, newer);
      })) {
    return {};
  }
  return std::move(frame).take();
}

// Reports how a kind is run and which file operation guards it, without applying the guard;
// install_phone_handlers does that. An unknown kind gets a default Route.
Route phone_route(MsgKind kind) {
  const Entry* e = entry_of(kind);
  if (!e) return {};
  return {e->runs, e->fsOp ? std::optional<std::string>(e->fsOp) : std::nullopt};
}

void mobile_models_job(const std::string& agyPath, const OutboundSender& sender) {
  auto models = account_switch::list_official_models(agyPath);
  Sorted rows = Sorted::array();
  // On failure the rows stay an empty array and the error goes beside them, so the phone gets the
  // same frame type either way.
  if (models) {
    for (const auto& o : *models) rows.push_back({{"id", o.id}, {"displayName", o.displayName}, {"group", o.group}});
  }
  sender->send_text(models_frame(rows, models ? std::nullopt : std::optional<std::string>(models.error())));
}

void mobile_quota_job(const OutboundSender& sender) {
  // Has no failure branch: when no quota is known a placeholder is sent in the same form.
  sender->send_text(quota_frame(sorted(hooks::quota_to_json(hooks::account_quota_or_placeholder()))));
}

// Replaces the function installed before. An add_project that has already copied the old one
// finishes with it.
void install_add_project(AddProjectFn add) {
  std::lock_guard lock(seams().mu);
  seams().addProject = std::move(add);
}

core::Result<std::string> mobile_git_diff(const std::string& tabId, const std::string& projectPath,
                                          const std::vector<MobileSessionMeta>& sessions,
                                          const std::vector<std::string>& projectPaths) {
  // A tab id takes precedence, and projectPath is then ignored, even if the tab turns out to be
  // unknown. The tab must be among the published ones, so the folder comes from the desktop's own
  // data.
  if (!tabId.empty()) {
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const MobileSessionMeta& t) { return t.tabId == tabId; });
    if (it == sessions.end()) return core::fail(kDiffTabGone);
    // A tab working in a worktree is compared there, since its changes are not in the project
    // folder: with worktree /w/x and project /p the diff runs in /w/x.
    const std::string& folder = it->worktreePath.empty() ? it->projectPath : it->worktreePath;
    if (folder.empty()) return core::fail(kDiffNoFolder);
    return folder;
  }
  if (projectPath.empty()) return core::fail(kDiffNoProject);
  std::error_code ec;
  // canonical needs an existing path and resolves links and dots, so /p/../p and a link to /p both
  // compare equal to a registered /p. A path that cannot be resolved ends here.
  const std::filesystem::path asked = std::filesystem::canonical(projectPath, ec);
  if (ec) return core::fail(kDiffUnreachable);
  for (const std::string& p : projectPaths) {
    // Has its own error code, so a registered project whose folder is gone is passed over and the
    // search goes on.
    std::error_code pec;
    const std::filesystem::path registered = std::filesystem::canonical(p, pec);
    // The match must be exact: a subfolder of a registered project is refused. The resolved path
    // is returned, not the text the phone sent, with bytes that are no UTF-8 replaced.
    if (!pec && same_folder(registered, asked)) return core::text::from_utf8_lossy(asked.string());
  }
  return core::fail(kDiffNotRegistered);
}

// Takes the list by value, so it filters its own copy and hands that back; the order of the kept
// entries is unchanged.
std::vector<sessions::SessionEntry> keep_resumable_sessions(std::vector<sessions::SessionEntry> entries) {
  std::erase_if(entries, [](const sessions::SessionEntry& e) { return !e.resumable; });
  return entries;
}

// Builds the handlers from the inside out: body, then submission, then guard. The guard being
// outermost, a switched-off operation is refused before its job is prepared or takes a place in
// the runner.
void install_phone_handlers() {
  for (const Entry& e : entries()) {
    if (e.runs == Runs::Session) continue;
    PhoneHandler body = e.loop;
    if (e.runs == Runs::Worker) {
      body = [prepare = e.worker, refuse = e.refuse](PhoneSession& s, const ClientMsg& m) {
        // prepare runs now, on the loop, while the session is at hand. If the runner does not take
        // the job, the refusal is queued at once, so the phone is not left waiting.
        if (core::Status started = s.jobs->submit(prepare(s, m)); !started) s.queue(refuse(m, started.error()));
      };
    }
    if (e.fsOp) {
      // The capture moves the old body into the new lambda before the assignment replaces it, so
      // wrapping a function in itself this way does not recurse.
      body = [body = std::move(body), op = std::string(e.fsOp)](PhoneSession& s, const ClientMsg& m) {
        if (!fs_enabled(s)) {
          s.queue(fs_error_frame(op, kFsSwitchOff));
          return;
        }
        body(s, m);
      };
    }
    set_phone_handler(e.kind, std::move(body));
  }
}

}  // namespace quelt_lib::mobile
