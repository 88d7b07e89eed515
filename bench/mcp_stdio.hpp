// A running `quelt --mcp-index` in local mode (no pool in its environment), driven as an agent CLI
// drives it: one JSON-RPC line written, its reply line read. Shared by the index benches.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/process.hpp"

namespace quelt_bench {

class McpStdioServer {
 public:
  McpStdioServer(const std::filesystem::path& tree, const std::filesystem::path& data) {
    namespace core = quelt_lib::core;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    core::SpawnSpec spec;
    spec.argv = {QUELT_BIN, "--mcp-index", "--project", tree.string()};
    spec.env = {{"XDG_DATA_HOME", data.string()}, {"QUELT_MCP_POOL_TOKEN", std::nullopt},
                {"QUELT_HOOK_PORT", std::nullopt}};
    spec.fds = {core::ChildFd::dup(0, in[0]), core::ChildFd::dup(1, out[1])};
    core::Result<core::Child> child = core::spawn_child(spec);
    if (!child) die("cannot start quelt --mcp-index: " + child.error());
    child_.emplace(std::move(*child));
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    (void)call("initialize", {{"protocolVersion", "2024-11-05"},
                              {"capabilities", quelt_lib::core::json::ordered_json::object()},
                              {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
  }
  ~McpStdioServer() {
    close(to_);  // the end of standard input ends the server
    close(from_);
    if (child_) (void)child_->wait();
  }
  McpStdioServer(const McpStdioServer&) = delete;
  McpStdioServer& operator=(const McpStdioServer&) = delete;

  // `line` (one message, no line break) sent, the reply line returned as it came.
  std::string exchange(const std::string& line) {
    std::string framed = line + "\n";
    for (size_t at = 0; at < framed.size();) {
      ssize_t n = write(to_, framed.data() + at, framed.size() - at);
      if (n <= 0) die("the server stopped reading");
      at += static_cast<size_t>(n);
    }
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string reply = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return reply;
      }
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) die("the server ended");
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  quelt_lib::core::json::ordered_json call(const std::string& method, const quelt_lib::core::json::ordered_json& params) {
    quelt_lib::core::json::ordered_json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    return quelt_lib::core::json::ordered_json::parse(exchange(request.dump()));
  }

  // The tool's text, which must not be an error.
  std::string tool(const std::string& name, const quelt_lib::core::json::ordered_json& arguments) {
    quelt_lib::core::json::ordered_json reply = call("tools/call", {{"name", name}, {"arguments", arguments}});
    const auto& result = reply.at("result");
    const std::string text = result.at("content").at(0).at("text").get<std::string>();
    if (result.at("isError").get<bool>()) die(name + " failed: " + text);
    return text;
  }

 private:
  [[noreturn]] static void die(const std::string& what) {
    std::fprintf(stderr, "quelt --mcp-index: %s\n", what.c_str());
    std::exit(1);
  }

  std::optional<quelt_lib::core::Child> child_;
  int to_ = -1, from_ = -1;
  int64_t id_ = 0;
  std::string buffer_;
};

}  // namespace quelt_bench
