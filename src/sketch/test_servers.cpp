/*
 * Keeps the list of SSH servers in the shared configuration, checks the fields entered for them
 * and runs scripts on them. Saving and resolving use the same validators, so a stored record is
 * checked again before it is used. resolve_publish_target builds the target that ssh_base_args,
 * remote_prelude and remote_sh take; these insert its fields unchecked and so rely on that step
 * having run. The stored list is read and replaced here with state.config.mu held.
 */
#include "sketch/test_servers.hpp"

#include <mutex>
#include <utility>

#include "config/config.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quelt_lib::sketch {

namespace json = core::json;
namespace text = core::text;

namespace {

// Plain ASCII ranges on whole code points, so a letter such as é is refused.
bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

std::vector<PrototypeServerTarget> deserialize_prototype_servers(const json::Value& v) {
  return json::read_list<PrototypeServerTarget>(v, read_prototype_server);
}

json::ordered_json serialize_prototype_servers(const std::vector<PrototypeServerTarget>& servers) {
  return json::array_of(servers, write_prototype_server);
}

core::Result<std::string> validate_ssh_host(std::string_view raw) {
  const std::string host = trimmed(raw);
  // remote_sh passes the host as a bare argument, where a leading '-' would make ssh read it as an
  // option.
  if (host.empty() || host.front() == '-') return core::fail(kBadSshHost);
  for (char32_t c : text::code_points(host)) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-' && c != '.' && c != '@') return core::fail(kBadSshHost);
  }
  return host;
}

core::Result<std::string> validate_remote_root(std::string_view raw) {
  std::string root = trimmed(raw);
  while (root.ends_with('/')) root.pop_back();
  // Slashes are already stripped, so "/" and "///" arrive here empty; the size test must come
  // before front().
  if (root.size() <= 1 || root.front() != '/' || text::char_count(root) <= 1) return core::fail(kRootNotAbsolute);
  // Refused anywhere, even inside a name such as "/srv/a..b".
  if (root.find("..") != std::string::npos) return core::fail(kRootUnsafe);
  // Looks at each component between slashes: "/srv/./x" is refused, "/srv/.x" passes. The prelude
  // compares the root literally with pwd -P, which prints no "." component.
  for (size_t at = 0; at <= root.size();) {
    const size_t slash = std::min(root.find('/', at), root.size());
    if (std::string_view(root).substr(at, slash - at) == ".") return core::fail(kRootUnsafe);
    at = slash + 1;
  }
  for (char32_t c : text::code_points(root)) {
    if (!text::is_alphanumeric(c) && c != '_' && c != '-' && c != '.' && c != '/') return core::fail(kRootUnsafe);
  }
  return root;
}

core::Result<std::string> normalize_slug(std::string_view raw) {
  const std::string slug = text::ascii_lower(text::trim(raw));
  if (slug.empty() || slug.size() > 63) return core::fail(kBadSlug);
  for (size_t i = 0; i < slug.size(); ++i) {
    const char c = slug[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // '-' and '_' are allowed from the second character on. Since neither '.' nor '/' passes, the
    // slug is one plain folder name directly below the root and can never be "..".
    if (!alnum && (i == 0 || (c != '_' && c != '-'))) return core::fail(kBadSlug);
  }
  return slug;
}

json::ordered_json prototype_servers_list(AppState& state) {
  std::vector<PrototypeServerTarget> servers;
  {
    // Only the copy is made under the lock; the JSON is built after it is released.
    std::lock_guard<std::mutex> lock(state.config.mu);
    servers = state.config.value.settings.prototypeServers;
  }
  return serialize_prototype_servers(servers);
}

// The records are normalized in place and all of them are checked before the lock is taken, so one
// bad entry leaves the stored list as it was.
core::Result<json::ordered_json> prototype_servers_save(AppState& state, std::vector<PrototypeServerTarget> servers) {
  for (PrototypeServerTarget& s : servers) {
    if (text::is_blank(s.name)) return core::fail("测试服务器名称不能为空");
    s.sshHost = QUELT_TRY(validate_ssh_host(s.sshHost));
    s.remoteRoot = QUELT_TRY(validate_remote_root(s.remoteRoot));
    if (s.sshPort == 0) s.sshPort = 22;
    s.publicBaseUrl = trimmed(s.publicBaseUrl);
    while (s.publicBaseUrl.ends_with('/')) s.publicBaseUrl.pop_back();
    // An id already present is kept, because resolve_publish_target finds a server by it.
    if (text::is_blank(s.id)) s.id = "srv_" + core::uuid_v4().substr(0, 8);
  }
  // Built before the move below empties the list; it carries the normalized fields and new ids
  // back to the caller.
  json::ordered_json reply = serialize_prototype_servers(servers);
  std::lock_guard<std::mutex> lock(state.config.mu);
  state.config.value.settings.prototypeServers = std::move(servers);
  // Saved under the same lock, so no other holder can change the configuration between the
  // assignment and the write.
  QUELT_TRY(save_config_json(state.config.value));
  return reply;
}

core::Result<PublishTarget> resolve_publish_target(AppState& state, const std::string& serverId, std::string_view slug) {
  PublishTarget target;
  bool found = false;
  {
    // The record is copied out, so the checks below run without the lock. The first matching id
    // wins.
    std::lock_guard<std::mutex> lock(state.config.mu);
    for (const PrototypeServerTarget& s : state.config.value.settings.prototypeServers) {
      if (s.id == serverId) {
        target.server = s;
        found = true;
        break;
      }
    }
  }
  if (!found) return core::fail(kNoSuchServer);
  target.server.sshHost = QUELT_TRY(validate_ssh_host(target.server.sshHost));
  target.server.remoteRoot = QUELT_TRY(validate_remote_root(target.server.remoteRoot));
  if (target.server.sshPort == 0) target.server.sshPort = 22;
  target.slug = QUELT_TRY(normalize_slug(slug));
  // The validated root has no trailing slash: "/var/www/p" and "demo" give "/var/www/p/demo".
  target.targetPath = target.server.remoteRoot + "/" + target.slug;
  return target;
}

std::vector<std::string> ssh_base_args(const PublishTarget& target) {
  // With no terminal to answer on, ssh must fail rather than ask: BatchMode stops password
  // prompts, and strict checking refuses a host whose key is not known yet.
  std::vector<std::string> args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=yes",
                                   "-p", std::to_string(target.server.sshPort)};
  const std::string identity = trimmed(target.server.identityFile);
  if (!identity.empty()) {
    args.push_back("-i");
    args.push_back(identity);
  }
  return args;
}

std::string remote_prelude(const PublishTarget& target) {
  const std::string& root = target.server.remoteRoot;
  // The script stops unless the root is its own physical path, so a root that is or passes through
  // a symbolic link is refused. All later names are relative to it: for "demo" the marker is
  // demo/.quelt-prototype, while the lock .quelt-lock-demo lies beside the folder.
  return "set -e\n"
         "cd -P '" + root + "'\n"
         "[ \"$(pwd -P)\" = '" + root + "' ] || exit 1\n"
         "d='" + target.slug + "'\n"
         "m=\"$d/.quelt-prototype\"\n"
         "lock=\".quelt-lock-$d\"\n";
}

core::Result<std::string> remote_sh(const PublishTarget& target, std::string_view script) {
  core::ProcessSpec spec;
  spec.argv = {"ssh"};
  for (std::string& a : ssh_base_args(target)) spec.argv.push_back(std::move(a));
  spec.argv.push_back(target.server.sshHost);
  // The whole script is one argument that the remote login shell parses, which is why the quoting
  // in the prelude matters.
  spec.argv.push_back(remote_prelude(target) + std::string(script));
  core::Result<core::ProcessResult> run = core::run_process(spec);
  if (!run.ok()) return core::fail("启动 ssh 失败: " + run.error());
  // Covers both a failed connection and a failed remote command, since ssh reports either through
  // its exit status; standard error tells them apart.
  if (!run->status.success()) {
    return core::fail(kRemoteFailed + std::string(text::trim(text::from_utf8_lossy(run->stderr_bytes))));
  }
  // Standard error is only shown, so it is decoded loosely; standard output is a result, so
  // invalid bytes are refused, not replaced.
  if (!text::is_valid_utf8(run->stdout_bytes)) return core::fail("远端响应无效");
  return std::move(run->stdout_bytes);
}

}  // namespace quelt_lib::sketch
