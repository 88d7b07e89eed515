/*
 * Decides whether a set of node requests may run as one group, stopping at the first refusal. The
 * graph walk comes early and leaves each node's ancestors; the scope check uses them to let
 * ordered nodes share files and to keep unordered ones apart. The node checks also gather the
 * scopes that the local-change check reads afterwards, so the steps cannot be swapped freely. The
 * source's base is read before the node checks and compared again after the git work, and a token
 * is made only when everything held.
 */
#include "engineering/delivery/groups/validation.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "engineering/common/version_proof.hpp"
#include "engineering/delivery/store.hpp"
#include "engineering/delivery/validation.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::engineering::delivery::groups {

namespace {

namespace fs = std::filesystem;
namespace text = core::text;

constexpr const char* kIdeographicSpace = "\u3000";
constexpr std::string_view kCommandFlagPrefix = "command:";

// Positions count from 0 in the code and from 1 for the user: position 0 reads 任务 1.
std::string node_label(size_t position) { return "任务 " + std::to_string(position + 1); }

// Depth-first walk with two marks: path_ holds the positions still open above the current one,
// done_ those finished. Meeting an open one is a cycle; meeting a finished one is a shared
// predecessor and is skipped. With lists {}, {0}, {0,1}, visiting 2 gives the order 0, 1, 2. A
// failed visit leaves path_ filled, so the walk should be dropped after an error.
class GraphWalk {
 public:
  GraphWalk(const Dependencies& dependencies, size_t count) : dependencies_(dependencies), count_(count) {}

  core::Status visit(uint64_t p) {
    if (done_.contains(p)) return {};
    if (path_.contains(p)) return core::fail(node_label(p) + " 存在循环依赖");
    path_.insert(p);
    // A position without its list cannot be walked either: it is as unknown as one past the end.
    if (p >= count_ || p >= dependencies_.size()) return core::fail(kNoSuchPredecessor);
    const std::vector<uint64_t>& list = dependencies_[p];
    // The length is tested first, so an oversized list is refused without building a set. {0,0}
    // shrinks to one element in the set and is refused as well. A node naming itself passes here
    // and is caught as a cycle by the next visit.
    if (list.size() > count_ || std::set<uint64_t>(list.begin(), list.end()).size() != list.size()) {
      return core::fail(kDependencyListBroken);
    }
    for (uint64_t q : list) {
      if (core::Status s = visit(q); !s) return s;
    }
    path_.erase(p);
    done_.insert(p);
    // Added only after the loop over its predecessors, which puts each position behind all of its
    // own ancestors.
    order_.push_back(p);
    return {};
  }

  std::vector<uint64_t> take_order() { return std::move(order_); }

 private:
  // Held by reference, so the lists must outlive the walk.
  const Dependencies& dependencies_;
  const size_t count_;
  std::set<uint64_t> path_;
  std::set<uint64_t> done_;
  std::vector<uint64_t> order_;
};

// The lower-cased components; a leading "/" is a component of its own so that an absolute path
// never matches a relative one.
std::vector<std::string> folded_components(const fs::path& path) {
  const std::string folded = text::to_lower(text::from_utf8_lossy(path.string()));
  std::vector<std::string> parts;
  if (folded.starts_with('/')) parts.emplace_back("/");
  size_t start = 0;
  // Repeated and trailing slashes give no empty parts: /Src//a/ becomes /, src, a. When start
  // equals the size, one last pass adds nothing and moves start past the end, which stops the
  // loop.
  while (start <= folded.size()) {
    size_t slash = folded.find('/', start);
    if (slash == std::string::npos) slash = folded.size();
    if (slash > start) parts.push_back(folded.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Keeps the owner beside the path, because a refusal names the task and the overlap test needs its
// ancestors.
struct CollectedPath {
  fs::path path;
  size_t request = 0;  // 0-based
};

bool is_ancestor(const std::vector<std::vector<uint64_t>>& ancestors, size_t of, size_t candidate) {
  const std::vector<uint64_t>& list = ancestors[of];
  return std::find(list.begin(), list.end(), candidate) != list.end();
}

// Steps 1 to 6: everything that needs no git beyond the source's place.
core::Result<std::vector<std::vector<uint64_t>>> check_group_shape(const fs::path& project, const fs::path& source,
                                                                    const std::string& goal, size_t requests,
                                                                    const Dependencies& dependencies,
                                                                    const CommandLists& integration) {
  // size() counts bytes, so at three bytes each 1365 Chinese characters fit and 1366 do not. The
  // node limit also bounds the depth of the graph walks below.
  if (goal.size() > kMaxGroupGoalBytes || text::is_blank(goal) || requests < kMinGroupNodes ||
      requests > kMaxGroupNodes) {
    return core::fail(kGoalAndNodeCount);
  }
  QUELT_TRY(check_source_is_work_tree_top(project, source));
  if (dependencies.size() != requests) return core::fail(kDependencyCountMismatch);
  std::vector<std::vector<uint64_t>> ancestors;
  for (size_t node = 0; node < requests; ++node) {
    // Each node gets its own walk, since a cycle may be out of reach of the others: with {}, {2},
    // {1} the walk from 0 succeeds and the one from 1 fails.
    core::Result<std::vector<uint64_t>> list = check_dependency_graph(dependencies, requests, node);
    QUELT_RETURN_IF_ERROR(list);
    ancestors.push_back(std::move(*list));
  }
  if (integration.empty()) {
    // One non-empty list is enough to demand integration commands; a group of independent nodes
    // may go without.
    for (const std::vector<uint64_t>& list : dependencies) {
      if (!list.empty()) return core::fail(kIntegrationRequired);
    }
  }
  return ancestors;
}

// Step 8 for one request: options, acceptance, the request itself, its allowed paths against
// those of unordered earlier requests, and its flags.
core::Status check_node(const Request& request, size_t n, const fs::path& source,
                        const std::vector<std::vector<uint64_t>>& ancestors, std::vector<CollectedPath>& collected,
                        std::vector<Flag>& flags) {
  const std::string label = node_label(n);
  if (request.autoCommit || request.sourceSessionId || request.sessionModel) {
    return core::fail(kNoAutoCommitOrSession);
  }
  if (request.acceptance.empty()) return core::fail(label + " 缺少验收标准");
  if (core::Status s = validate_delivery_request(request, source); !s) return core::fail(label + "：" + s.error());
  core::Result<std::vector<AllowedPath>> paths = validate_allowed_paths(source, request.scope);
  QUELT_RETURN_IF_ERROR(paths);
  // Only paths of earlier nodes are compared. This node's own are added afterwards, so they may
  // overlap each other.
  const size_t before = collected.size();
  for (const AllowedPath& allowed : *paths) {
    for (size_t i = 0; i < before; ++i) {
      const size_t m = collected[i].request;
      // Both directions are asked because an earlier position may depend on a later one. Ancestors
      // include indirect ones: with {}, {0}, {1}, nodes 0 and 2 may both have src in scope, while
      // with three empty lists the same scopes are refused.
      const bool ordered = is_ancestor(ancestors, n, m) || is_ancestor(ancestors, m, n);
      if (!ordered && scopes_overlap(collected[i].path, allowed.path)) {
        return core::fail(node_label(m) + " 与" + label + " 的允许范围重叠：" + allowed.path.string());
      }
    }
  }
  for (const AllowedPath& allowed : *paths) collected.push_back({allowed.path, n});
  for (Flag& flag : request_danger_flags(request)) {
    // The node number keeps the same flag raised by two nodes apart, as two entries with different
    // codes.
    flags.push_back({std::to_string(n + 1) + ":" + flag.code, label + "：" + flag.message});
  }
  return {};
}

core::Status check_integration(const CommandLists& integration, const std::vector<Request>& requests,
                               const fs::path& source, std::vector<Flag>& flags) {
  std::optional<Request> item = integration_acceptance_item(integration, requests);
  if (!item) return {};
  if (core::Status s = validate_delivery_request(*item, source); !s) {
    return core::fail(kIntegrationPrefix + s.error());
  }
  // Its scope repeats the nodes' scopes, whose flags are in the list already.
  for (Flag& flag : request_danger_flags(*item)) {
    if (!flag.code.starts_with(kCommandFlagPrefix)) continue;
    flags.push_back({"integration:" + flag.code, kIntegrationPrefix + flag.message});
  }
  return {};
}

// Step 10: a local change inside any node's scope would be missing from the node's worktree,
// which holds HEAD alone; one outside every scope is only shown.
core::Result<std::vector<std::string>> local_changes(const fs::path& source,
                                                     const std::vector<CollectedPath>& collected) {
  struct Kind {
    const char* name;
    std::vector<std::string> args;
  };
  // The first diff compares the index with HEAD, the second the work tree with the index, and
  // ls-files adds new files that are not ignored. With --no-renames a moved file is listed under
  // its old and its new path, so a move out of a scope is noticed too. -z ends names with NUL and
  // leaves unusual characters unquoted.
  const Kind kinds[] = {
      {kStaged, {"diff", "--cached", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"}},
      {kUnstaged, {"diff", "--no-ext-diff", "--no-renames", "--name-only", "-z", "--"}},
      {kUntracked, {"ls-files", "--others", "--exclude-standard", "-z"}},
  };
  std::vector<std::string> excluded;
  for (const Kind& kind : kinds) {
    core::Result<std::set<std::string>> paths = git_path_set(source, kind.args);
    QUELT_RETURN_IF_ERROR(paths);
    for (const std::string& path : *paths) {
      // The paths are relative to the top of the work tree, which check_group_shape has already
      // shown source to be.
      const fs::path joined = source / path;
      for (const CollectedPath& allowed : collected) {
        if (scopes_overlap(joined, allowed.path)) {
          return core::fail(node_label(allowed.request) + " 范围内有" + kind.name + "内容：" + path +
                            "。新工作树只包含 HEAD，请先核对来源基线。");
        }
      }
      // The kinds run in a fixed order and each set is sorted, so the same changes give the same
      // list. A file staged and then edited again appears under both kinds.
      excluded.push_back(kind.name + std::string(kIdeographicSpace) + path);
    }
  }
  return excluded;
}

}  // namespace

core::Result<GroupValidation> validate_group_request(const fs::path& project, const fs::path& source,
                                                     const std::string& goal, const std::vector<Request>& requests,
                                                     const Dependencies& dependencies,
                                                     const CommandLists& integration_commands) {
  core::Result<std::vector<std::vector<uint64_t>>> ancestors =
      check_group_shape(project, source, goal, requests.size(), dependencies, integration_commands);
  QUELT_RETURN_IF_ERROR(ancestors);
  // No base is expected yet; this call supplies the one that the second call is held to.
  core::Result<std::string> base = check_source_base(source, std::nullopt);
  QUELT_RETURN_IF_ERROR(base);
  GroupValidation out;
  std::vector<CollectedPath> collected;
  for (size_t n = 0; n < requests.size(); ++n) {
    QUELT_TRY(check_node(requests[n], n, source, *ancestors, collected, out.flags));
  }
  QUELT_TRY(check_integration(integration_commands, requests, source, out.flags));
  core::Result<std::vector<std::string>> excluded = local_changes(source, collected);
  QUELT_RETURN_IF_ERROR(excluded);
  // Must run before *base is moved into the result, as it still needs the value.
  QUELT_TRY(check_source_base(source, *base));
  out.token = core::uuid_v4();
  out.base = std::move(*base);
  out.excluded = std::move(*excluded);
  out.dependencies = dependencies;
  out.integration_commands = integration_commands;
  return out;
}

core::Status check_source_is_work_tree_top(const fs::path& project, const fs::path& source) {
  core::Result<fs::path> top = gitdiff::git_toplevel(source);
  QUELT_RETURN_IF_ERROR(top);
  // A folder below the top fails the first test. Equal main work trees in the second mean the same
  // repository, so a linked worktree passes.
  if (source != *top || gitdiff::main_worktree_root(source) != gitdiff::main_worktree_root(project)) {
    return core::fail(kSourceNotProjectRoot);
  }
  return {};
}

core::Result<std::vector<uint64_t>> check_dependency_graph(const Dependencies& dependencies, size_t count,
                                                           uint64_t node) {
  GraphWalk walk(dependencies, count);
  QUELT_TRY(walk.visit(node));
  std::vector<uint64_t> order = walk.take_order();
  // A successful visit has put at least the starting node in the list, so pop_back is valid. A
  // node without predecessors ends with an empty list.
  order.pop_back();  // the node itself, visited last
  return order;
}

std::optional<Request> integration_acceptance_item(const CommandLists& integration_commands,
                                                   const std::vector<Request>& requests) {
  if (integration_commands.empty()) return std::nullopt;
  Request item;
  item.goal = kIntegrationGoal;
  for (const Request& request : requests) {
    item.scope.insert(item.scope.end(), request.scope.begin(), request.scope.end());
  }
  // unique drops only equal neighbours, so the sort must come first: scopes b, a and a, c end as
  // a, b, c.
  std::sort(item.scope.begin(), item.scope.end());
  item.scope.erase(std::unique(item.scope.begin(), item.scope.end()), item.scope.end());
  item.commands = integration_commands;
  item.acceptance = {kIntegrationAcceptance};
  item.autoCommit = false;
  return item;
}

std::vector<uint64_t> all_node_positions(size_t n) {
  std::vector<uint64_t> positions(n);
  for (size_t i = 0; i < n; ++i) positions[i] = i;
  return positions;
}

bool scopes_overlap(const fs::path& a, const fs::path& b) {
  const std::vector<std::string> x = folded_components(a);
  const std::vector<std::string> y = folded_components(b);
  // Comparing only the shorter length makes the test the same both ways round. src and Src/core
  // overlap, src and srcs do not, since whole components are compared. An empty path has no
  // components and overlaps with everything.
  const size_t shorter = std::min(x.size(), y.size());
  return std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(shorter), y.begin());
}

// Failed queries and an absent row carry the same prefix; a document that cannot be decoded
// returns the decoder's own error.
core::Result<Record> read_delivery_task(core::sqlite::Db& db, const std::string& taskId) {
  core::Result<core::sqlite::Stmt> stmt = db.prepare("SELECT data FROM tasks WHERE id=?");
  if (!stmt) return core::fail(kCannotReadTask + stmt.error());
  stmt->bind(1, taskId);
  core::Result<core::sqlite::Step> step = stmt->step();
  if (!step) return core::fail(kCannotReadTask + step.error());
  if (*step == core::sqlite::Step::Done) return core::fail(std::string(kCannotReadTask) + kNoSuchTask);
  return deserialize_delivery_record(stmt->column_text(0));
}

}  // namespace quelt_lib::engineering::delivery::groups
