/*
 * Runs the backend program as a child and talks to it over HTTP on the loopback. The constructor
 * waits for one JSON line on the child's output, which gives the port and the token that
 * try_invoke sends with its calls. Closing the child's input asks it to quit. kill() and close()
 * both set stdin_ to -1, which tells the destructor that the child has already been ended.
 */
#include "support/harness_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/http_client.hpp"

namespace quelt_test {

namespace qc = quelt_lib::core;
using json = qc::json::ordered_json;
using namespace std::chrono_literals;

HarnessBackend::HarnessBackend(const std::string& program, const std::filesystem::path& home,
                               const std::vector<qc::EnvChange>& env) {
  int in[2], out[2];
  // Close-on-exec keeps the parent's ends out of the child; a child holding in[1] itself would not
  // see its input end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  qc::SpawnSpec spec;
  spec.argv = {program, "--home", home.string()};
  spec.env = env;
  spec.fds = {qc::ChildFd::dup(0, in[0]), qc::ChildFd::dup(1, out[1])};
  auto child = qc::spawn_child(spec);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed here by now, so if it dies early read_line sees the end of output
  // instead of waiting out its limit.
  if (!child) throw std::runtime_error(child.error());
  child_ = *child;
  stdin_ = in[1];
  stdout_ = out[0];
  const std::string line = read_line(60s);
  auto ready = json::parse(line, nullptr, false);
  if (ready.is_discarded() || !ready.contains("port")) throw std::runtime_error("the harness said " + line);
  port_ = ready["port"].get<uint16_t>();
  token_ = ready["token"].get<std::string>();
}

HarnessBackend::~HarnessBackend() {
  if (stdin_ >= 0) close();
  if (stdout_ >= 0) ::close(stdout_);
}

json HarnessBackend::invoke(const std::string& cmd, const json& args) {
  auto answer = try_invoke(cmd, args);
  EXPECT_TRUE(answer.ok()) << cmd << ": " << (answer.ok() ? "" : answer.error());
  return answer.ok() ? *answer : json();
}

qc::Result<json> HarnessBackend::try_invoke(const std::string& cmd, const json& args) {
  qc::http::Request request;
  request.method = "POST";
  request.target = "/invoke";
  // The arguments travel as a string of JSON text, not as a nested object.
  request.body = json{{"token", token_}, {"cmd", cmd}, {"args", args.dump()}}.dump();
  auto reply = qc::http::loopback_request(port_, request, 60s);
  if (!reply) return qc::fail(reply.error());
  auto settled = json::parse(reply->body, nullptr, false);
  if (settled.is_discarded()) return qc::fail(reply->body);
  // An answer without "ok" counts as failed. The error is kept as JSON text, so a string keeps its
  // quotes.
  if (!settled.value("ok", false)) return qc::fail(settled["error"].dump());
  return settled["value"];
}

void HarnessBackend::kill() {
  (void)child_->signal(SIGKILL);
  // Reaps the child; unlike close(), the exit status is not checked.
  child_->wait();
  ::close(stdin_);
  stdin_ = -1;
}

void HarnessBackend::close() {
  ::close(stdin_);
  stdin_ = -1;
  auto status = child_->wait();
  EXPECT_TRUE(status && status->success()) << (status ? status->to_string() : "lost");
}

std::string HarnessBackend::read_line(std::chrono::milliseconds limit) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{stdout_, POLLIN, 0};
    // Waits in slices of 100 ms so the limit is checked again. At the limit or the end of output,
    // the part read so far is returned.
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(stdout_, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace quelt_test
