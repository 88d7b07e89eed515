#include "imagen/mcp_server.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/clock.hpp"
#include "core/json_rpc.hpp"
#include "core/mcp_server.hpp"
#include "core/thread.hpp"
#include "imagen/mcp_client.hpp"
#include "imagen/mcp_tools.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;

namespace {

// Tool calls running at once; one more is refused rather than left to wait behind them.
constexpr size_t kMaxRunningCalls = 8;
constexpr const char* kTooManyCalls = "同时进行的工具调用过多，请等待其他调用结束后再试";

// Every reply is one whole line, whichever thread answers.
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mu_;
  std::FILE* out_;
};

struct RunningCall {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// The tools/call requests in flight, each on a thread of its own, so that the reader answers
// ping and the other calls meanwhile and hears a client's cancellation.
class CallTable {
 public:
  CallTable(const ImagenServiceCreds* creds, LineWriter& writer) : creds_(creds), writer_(writer) {}
  // The calls still running are answered before the server ends, as they were asked.
  ~CallTable() {
    std::vector<RunningCall> left;
    {
      std::lock_guard lock(mu_);
      left = std::move(running_);
    }
    for (RunningCall& call : left) call.thread.join();
  }
  CallTable(const CallTable&) = delete;
  CallTable& operator=(const CallTable&) = delete;

  void start(const json::Value& message) {
    const json::Value* id = message.find("id");
    auto cancel = std::make_shared<CallCancel>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::string key = id ? json::to_compact(json::to_nlohmann(*id)) : std::string();
    {
      std::lock_guard lock(mu_);
      join_finished();
      if (running_.size() >= kMaxRunningCalls) {
        writer_.write(json::to_compact(tool_error_result(id, kTooManyCalls)));
        return;
      }
      if (id) byId_[key] = cancel;
    }
    auto body = [this, message, cancel, done, key, hasId = id != nullptr] {
      ImagePollWait wait{core::MonotonicClock::system(), [cancel](std::chrono::seconds s) { cancel->sleep(s); }};
      ImageToolContext context{creds_, std::move(wait), cancel};
      std::optional<std::string> line;
      try {
        line = image_mcp_server().reply_line(message, context);
      } catch (...) {
        line.reset();
      }
      {
        std::lock_guard lock(mu_);
        if (hasId) {
          if (auto it = byId_.find(key); it != byId_.end() && it->second == cancel) byId_.erase(it);
        }
      }
      // A cancelled request is not answered.
      if (line && !cancel->cancelled()) writer_.write(std::move(*line));
      done->store(true);
    };
    core::Result<std::thread> thread = core::spawn_named("mcp-image-call", body);
    if (!thread) {
      body();  // no thread to spare: answered in turn
      return;
    }
    std::lock_guard lock(mu_);
    running_.push_back({std::move(*thread), done});
  }

  void cancel(const json::Value& message) {
    const json::Value* params = message.find("params");
    const json::Value* id = params && params->is_object() ? params->find("requestId") : nullptr;
    if (!id) return;
    std::lock_guard lock(mu_);
    if (auto it = byId_.find(json::to_compact(json::to_nlohmann(*id))); it != byId_.end()) it->second->cancel();
  }

 private:
  // Under mu_.
  void join_finished() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const ImagenServiceCreds* creds_;
  LineWriter& writer_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<CallCancel>> byId_;
  std::vector<RunningCall> running_;
};

std::string method_of(const json::Value& message) {
  const json::Value* method = message.is_object() ? message.find("method") : nullptr;
  return method && method->is_string() ? method->str() : std::string();
}

}  // namespace

void run_image_mcp_server() {
  // Read once: a token created later is seen when the agent CLI starts the server again.
  const std::optional<ImagenServiceCreds> creds = imagen_service_creds(load_app_config());
  ImageToolContext context{creds ? &*creds : nullptr, ImagePollWait::system(), nullptr};
  LineWriter writer(stdout);
  CallTable calls(context.creds, writer);
  // Broken and overlong lines go unanswered; a line that is not UTF-8 ends the server silently.
  core::mcp::ServeOptions options;
  options.answer_too_long = false;
  (void)core::json_rpc::serve_lines(
      stdin, stdout,
      [&](const json::Value& message) -> std::optional<std::string> {
        const std::string method = method_of(message);
        if (method == "tools/call") {
          calls.start(message);
        } else if (method == "notifications/cancelled") {
          calls.cancel(message);
        } else if (std::optional<std::string> line = image_mcp_server().reply_line(message, context)) {
          writer.write(std::move(*line));
        }
        return std::nullopt;
      },
      options.max_line, options.answer_too_long);
}

json::ordered_json jsonrpc_result(const json::Value* id, json::ordered_json result) {
  return core::mcp::result_reply(id, std::move(result));
}

json::ordered_json tool_error_result(const json::Value* id, std::string_view text) {
  return core::mcp::tool_reply(id, text, true);
}

json::ordered_json text_content(std::string_view text) { return core::mcp::text_item(text); }

std::vector<std::string> json_string_items(const json::Value& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const json::Value& item : array.items()) {
    if (item.is_string()) out.push_back(item.str());
  }
  return out;
}

}  // namespace quelt_lib::imagen
