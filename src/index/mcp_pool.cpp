/*
 * Answers code-index requests over HTTP for several projects, keeping one database entry per
 * project. A terminal first gets a token from mcp_pool_token_for; handle_mcp_pool_request then
 * checks that token, reads the envelope, checks the project and dispatches the message on the
 * project's entry. Tokens and entries are both keyed by normalize_project_root, so different
 * spellings of a folder that resolves meet in one key. Each lock covers only its own step, and the
 * entry's own mutex is the one held while a message runs.
 */
#include "index/mcp_pool.hpp"

#include <utility>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "index/index_rpc.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::index::mcp_pool {

namespace {

using core::json::Value;

constexpr const char* kPlain = "text/plain; charset=UTF-8";

void plain(core::http::Exchange& request, unsigned status, const char* text) {
  request.respond({status, {{"Content-Type", kPlain}}, text});
}

std::optional<std::string> canonical_text(std::string_view path) {
  if (path.empty()) return std::nullopt;
  core::Result<std::filesystem::path> c = core::canonical_path(std::filesystem::path(std::string(path)));
  if (!c) return std::nullopt;
  return core::text::from_utf8_lossy(c->string());
}

// The pool's key of `root`, given its canonical path when it resolves.
std::string root_key(std::string_view root, const std::optional<std::string>& canonical) {
  return canonical ? *canonical : core::path_key(root);
}

// `canonical`: the root's canonical path when it resolves. Every registered spelling is compared
// before any of them is resolved, so that a request resolves links only when no spelling matches.
bool is_registered(AppState& app, const std::string& root, const std::optional<std::string>& canonical) {
  // The paths are copied so that the configuration lock is not held while links are resolved on
  // disk below.
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lock(app.config.mu);
    for (const ProjectEntry& p : app.config.value.projects) paths.push_back(p.path);
  }
  const std::string key = core::path_key(root);
  for (const std::string& p : paths) {
    if (core::path_key(p) == key) return true;
  }
  // Needed for more than speed: a registered path that does not resolve also gives nullopt, and
  // two empty optionals compare equal, so an unresolved root would match it.
  if (!canonical) return false;
  for (const std::string& p : paths) {
    if (canonical_text(p) == canonical) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<McpPool> mcp_pool_new() { return std::make_shared<McpPool>(); }

std::string mcp_pool_token_for(McpPool& pool, std::string_view projectRoot) {
  // Done before locking, since resolving the path may touch the disk.
  const std::string key = normalize_project_root(projectRoot);
  std::lock_guard<std::mutex> lock(pool.tokensMu);
  // One lookup both finds and inserts. A fresh entry starts with an empty token, which is filled
  // in before the lock is released, and the two maps stay inverses of each other because both
  // change under that lock.
  auto [at, fresh] = pool.projectTokens.try_emplace(key);
  if (fresh) {
    at->second = core::uuid_v4();
    pool.tokenProjects.emplace(at->second, key);
  }
  return at->second;
}

core::Result<PoolEnvelope> read_pool_envelope(std::string_view body) {
  core::Result<Value> parsed = core::json::parse(body);
  QUELT_RETURN_IF_ERROR(parsed);
  PoolEnvelope out;
  if (parsed->is_array()) {
    std::vector<Value>& items = parsed->items();
    if (items.size() != 2 || !items[1].is_string()) return core::fail("not an envelope");
    out.rpc = std::move(items[0]);
    out.projectRoot = items[1].str();
    return out;
  }
  if (!parsed->is_object()) return core::fail("not an envelope");
  bool haveRpc = false, haveRoot = false;
  for (core::json::Member& m : parsed->members()) {
    if (m.key == "rpc") {
      // A repeated member is refused, so the answer never depends on which of two values is taken.
      if (haveRpc) return core::fail("duplicate rpc");
      haveRpc = true;
      out.rpc = std::move(m.value);
    } else if (m.key == "projectRoot") {
      if (haveRoot || !m.value.is_string()) return core::fail("bad projectRoot");
      haveRoot = true;
      out.projectRoot = m.value.str();
    }
  }
  if (!haveRpc || !haveRoot) return core::fail("missing field");
  return out;
}

std::string normalize_project_root(std::string_view root) { return root_key(root, canonical_text(root)); }

void handle_mcp_pool_request(McpPool& pool, AppState& app, core::http::Exchange& request,
                             const std::string& tokenHeader) {
  std::optional<std::string> tokenProject;
  {
    std::lock_guard<std::mutex> lock(pool.tokensMu);
    // An empty header counts as unknown without a lookup.
    auto found = tokenHeader.empty() ? pool.tokenProjects.end() : pool.tokenProjects.find(tokenHeader);
    if (found != pool.tokenProjects.end()) tokenProject = found->second;
  }
  if (!tokenProject) return plain(request, 403, "forbidden");
  const std::string& body = request.body();
  if (request.body_too_large() || body.size() > kPoolBodyLimit || !core::text::is_valid_utf8(body)) {
    return plain(request, 400, "bad request");
  }
  core::Result<PoolEnvelope> envelope = read_pool_envelope(body);
  if (!envelope) return plain(request, 400, "invalid json");
  const std::string& root = envelope->projectRoot;
  const std::optional<std::string> canonical = canonical_text(root);
  if (!is_registered(app, root, canonical)) return plain(request, 403, "unregistered project");
  // Reuses the path resolved above, so the key belongs to the same resolution as the registration
  // check.
  const std::string key = root_key(root, canonical);
  // The terminal's folder is the project or lies inside it.
  if (!core::lexically_within(std::filesystem::path(*tokenProject), std::filesystem::path(key))) {
    // A token issued for /w/app/src is accepted for the project /w/app, which holds that folder,
    // and refused for /w/other.
    return plain(request, 403, "forbidden");
  }

  // Counts only requests that passed every check. Relaxed order is enough because no other data is
  // published through the counters.
  pool.totalRequests.fetch_add(1, std::memory_order_relaxed);
  // A shared owner, so the entry outlives its removal from the table while this request uses it.
  std::shared_ptr<PoolEntry> entry;
  {
    // Held across the first open, so that two first requests for a project cannot both make an
    // entry.
    std::lock_guard<std::mutex> lock(pool.mu);
    auto it = pool.entries.find(key);
    if (it != pool.entries.end()) {
      pool.reuseHits.fetch_add(1, std::memory_order_relaxed);
      entry = it->second;
    } else {
      entry = std::make_shared<PoolEntry>();
      entry->dbPath = index_db_path(root);
      // The entry is not in the table yet, so no other thread can see it and its own mutex is not
      // needed. It is stored even when the open fails, and the retry below fills it in.
      if (core::Result<IndexConnection> db = IndexConnection::open(entry->dbPath)) {
        entry->connection.emplace(std::move(*db));
        pool.totalOpens.fetch_add(1, std::memory_order_relaxed);
      }
      pool.entries.emplace(key, entry);
    }
  }
  std::optional<core::json::ordered_json> reply;
  {
    std::lock_guard<std::mutex> lock(entry->mu);
    std::error_code ec;
    // Tries again for an entry without a connection, so an index built after the first request is
    // picked up. Checking for the file first avoids an open attempt while there is none.
    if (!entry->connection && std::filesystem::exists(entry->dbPath, ec)) {
      if (core::Result<IndexConnection> db = IndexConnection::open(entry->dbPath)) {
        entry->connection.emplace(std::move(*db));
        pool.totalOpens.fetch_add(1, std::memory_order_relaxed);
      }
    }
    reply = dispatch_index_rpc(envelope->rpc, entry->connection ? &*entry->connection : nullptr, root);
  }
  // No reply means the message expects none. The forwarding client reads 204 as exactly that.
  if (!reply) return request.respond({204, {}, ""});
  request.respond({200, {{"Content-Type", "application/json"}}, core::json::to_compact(*reply)});
}

McpPoolStats mcp_pool_stats(McpPool& pool) {
  McpPoolStats stats;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    stats.activeProjects = pool.entries.size();
  }
  // The counters are read one by one outside the lock, so under load the numbers need not belong
  // to the same instant.
  stats.totalOpens = pool.totalOpens.load(std::memory_order_relaxed);
  stats.reuseHits = pool.reuseHits.load(std::memory_order_relaxed);
  stats.totalRequests = pool.totalRequests.load(std::memory_order_relaxed);
  return stats;
}

core::json::ordered_json mcp_pool_stats_json(const McpPoolStats& stats) {
  core::json::ordered_json j = core::json::ordered_json::object();
  j["activeProjects"] = stats.activeProjects;
  j["totalOpens"] = stats.totalOpens;
  j["reuseHits"] = stats.reuseHits;
  j["totalRequests"] = stats.totalRequests;
  return j;
}

}  // namespace quelt_lib::index::mcp_pool
