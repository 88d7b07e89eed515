/*
 * Publishes a local static folder to a server with rsync over ssh and can take it down again. A
 * plan probes the target's marker, fingerprints the folder, does a dry run and hashes all of it
 * into a token. A deploy repeats the plan under a remote lock and goes on if the token still
 * matches: it writes a temporary marker, syncs, then seals the marker with a hash of a new
 * receipt. A revoke needs that receipt, since it recomputes the sealed marker and compares it with
 * the one on the server before deleting.
 */
#include "sketch/publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include "core/fd.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quelt_lib::sketch {

namespace fs = std::filesystem;
namespace json = core::json;
namespace text = core::text;
using json::ordered_json;

namespace {

// In the order of rsync's exclude arguments.
constexpr std::array<std::string_view, 13> kSkippedNames = {
    "node_modules", "private",  "_private", "隐私",        "隐私目录",   "原始资料", "敏感资料",
    "敏感",         "secrets",  "__private__", "Thumbs.db", "design-dump.json", "design-dump-selected.json"};

constexpr const char kReadFailed[] = "读取发布目录失败: ";
constexpr const char kNotUtf8[] = "发布路径需使用 UTF-8";
constexpr const char kNotOwned[] = "目标目录归属未知或属于其他项目，已拒绝发布";
constexpr const char kBadReceipt[] = "无效发布回执";
constexpr const char kRevokeRefused[] = "目录归属或发布版本不符，已拒绝撤回";
constexpr size_t kBlock = 8192;

// Prints "absent", the marker's text or "unknown", and fails when the target is a link. A marker
// has 129 bytes: 64 hex digits, a dot and 64 more. The script reads d and m without setting them,
// so they must be defined before it runs.
constexpr const char kProbeScript[] =
    "[ ! -L \"$d\" ] || exit 1\n"
    "if [ ! -e \"$d\" ]; then printf absent\n"
    "elif [ -d \"$d\" ] && [ -f \"$m\" ] && [ ! -L \"$m\" ] && [ \"$(wc -c < \"$m\")\" -eq 129 ]; then cat \"$m\"\n"
    "else printf unknown; fi\n";
// mkdir fails when the directory exists, so one step both tests and takes the lock.
constexpr const char kLockScript[] = "mkdir \"$lock\"\n";
// rmdir removes an empty directory and nothing else, so the file that marker_write creates in
// there must have been moved out by then.
constexpr const char kUnlockScript[] = "rmdir \"$lock\"\n";

bool is_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Accepts 32 plain hex digits or the 36-character dashed form, either one after "urn:uuid:", and
// the dashed form in braces.
bool is_uuid_text(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return is_hex(s, 32);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s.substr(i, 1), 1)) return false;
  }
  return true;
}

// Hashing the JSON list keeps the item borders: "a","bc" and "ab","c" give different hashes, which
// plain joining would not.
std::string hash_strings(const std::vector<std::string>& items) { return core::sha256_hex(core::json::to_compact_strings(items)); }

// The 16 bytes of a new version-4 UUID.
std::string uuid_bytes() {
  std::string hex = core::uuid_v4();
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  std::string raw;
  for (size_t i = 0; i < hex.size(); i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return raw;
}

// Shell line that ends the script unless the folder still carries exactly this marker. The size
// test matters because $(cat) drops trailing newlines and would hide an extra one. The marker goes
// between single quotes unescaped, so callers must pass hex and dot text.
std::string ownership_check(std::string_view marker) {
  return "[ -d \"$d\" ] && [ ! -L \"$d\" ] && [ -f \"$m\" ] && [ ! -L \"$m\" ] && [ \"$(wc -c < \"$m\")\" -eq 129 ] && "
         "[ \"$(cat \"$m\")\" = '" + std::string(marker) + "' ] || exit 1";
}

// Runs firstLine, then writes the new marker inside the lock directory and moves it into place, so
// that the marker is not written piece by piece at its final path. It needs the remote lock to be
// held.
std::string marker_write(std::string_view firstLine, std::string_view marker) {
  return std::string(firstLine) + "\nprintf '%s' '" + std::string(marker) + "' > \"$lock/next\"\nmv -f \"$lock/next\" \"$m\"\n";
}

core::Result<std::string> hash_file(const fs::path& path) {
  // O_NOFOLLOW makes the open fail if the file was replaced by a link after fingerprint looked at
  // its type.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.open()) return core::fail(kReadFailed + core::os_error_text(errno));
  core::Sha256 hasher;
  char block[kBlock];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(kReadFailed + core::os_error_text(errno));
    if (n == 0) break;
    hasher.update(std::string_view(block, static_cast<size_t>(n)));
  }
  return hasher.finish_hex();
}

// Hashes a folder from the bottom up: each file gives its content hash and each subfolder its own
// fingerprint, listed by name in one JSON object that is hashed in turn. Skipped names do not
// count, so editing them leaves the plan token unchanged.
core::Result<std::string> fingerprint(const fs::path& folder) {
  std::map<std::string, std::pair<bool, std::string>> entries;  // byte order of the names
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return core::fail(kReadFailed + core::os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(kReadFailed + core::os_error_text(ec.value()));
    std::string name = it->path().filename().native();
    // Tested before the skip list, so a name that is not UTF-8 fails the scan even if it starts
    // with a dot.
    if (!text::is_valid_utf8(name)) return core::fail(kNotUtf8);
    if (is_skipped_publish_name(name)) continue;
    // symlink_status does not follow links, so a link reaches the error branch below instead of
    // being hashed as its target.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return core::fail(kReadFailed + core::os_error_text(ec.value()));
    if (fs::is_regular_file(status)) {
      entries[std::move(name)] = {false, QUELT_TRY(hash_file(it->path()))};
    } else if (fs::is_directory(status)) {
      entries[std::move(name)] = {true, QUELT_TRY(fingerprint(it->path()))};
    } else {
      return core::fail("发布目录不能包含符号链接或特殊文件");
    }
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop; without
  // this test a partial listing would pass as complete.
  if (ec) return core::fail(kReadFailed + core::os_error_text(ec.value()));
  std::string object = "{";
  for (const auto& [name, entry] : entries) {
    if (object.size() > 1) object += ',';
    json::append_compact_string(object, name);
    // The flag separates folders from files: an empty folder and a file containing "{}" have the
    // same hash.
    object += entry.first ? ":[true,\"" : ":[false,\"";
    object += entry.second;
    object += "\"]";
  }
  object += '}';
  return core::sha256_hex(object);
}

std::string target_text(const PublishTarget& target) {
  return target.server.sshHost + ":" + std::to_string(target.server.sshPort) + ":" + target.targetPath;
}

std::string public_url(const PublishTarget& target) {
  // Trailing slashes are dropped so the slug is joined by exactly one. A blank base falls back to
  // the ssh host and path.
  std::string base(text::trim(target.server.publicBaseUrl));
  while (base.ends_with('/')) base.pop_back();
  if (!base.empty()) return base + "/" + target.slug + "/";
  return target.server.sshHost + ":" + target.targetPath + "/";
}

// Runs `body` between the remote lock and its release; a failed release outweighs what the body
// gave, but a publish that completed still hands back its receipt and address with the message,
// or the sealed folder could never be revoked.
template <class T, class Body, class OnUnlockFailure>
core::Result<T> under_remote_lock(const PublishTarget& target, Body&& body, OnUnlockFailure&& onUnlockFailure) {
  // If the lock is not obtained, the body does not run and no unlock is sent, so the lock of
  // another publish stays in place.
  QUELT_TRY(remote_sh(target, kLockScript));
  // The body is a callable so that its early returns end here and the unlock still runs after a
  // failure.
  core::Result<T> result = body();
  if (!remote_sh(target, kUnlockScript).ok()) return core::fail(onUnlockFailure(result));
  return result;
}

}  // namespace

// Must agree with the exclude arguments in rsync_args, or the fingerprint would cover other files
// than those sent.
bool is_skipped_publish_name(std::string_view name) {
  return name.starts_with('.') || std::find(kSkippedNames.begin(), kSkippedNames.end(), name) != kSkippedNames.end();
}

PrototypePlanReq read_plan_req(const json::Value& v) {
  PrototypePlanReq req;
  json::read_record_or_sequence(v, "struct PrototypePlanReq", {"serverId", "slug", "localDir"}, 3, false,
                                [&](std::string_view key, const json::Value& val) {
                                  std::string s = json::read_string(val);
                                  if (key == "serverId") req.serverId = std::move(s);
                                  else if (key == "slug") req.slug = std::move(s);
                                  else req.localDir = std::move(s);
                                });
  return req;
}

PrototypeDeployReq read_deploy_req(const json::Value& v) {
  PrototypeDeployReq req;
  json::RecordReader r(v, "struct PrototypeDeployReq");
  // The token sits beside the plan fields in one flat record, not around a nested plan.
  r.each({"token", "serverId", "slug", "localDir"}, [&](std::string_view key, const json::Value& val) {
    std::string s = json::read_string(val);
    if (key == "token") req.token = std::move(s);
    else if (key == "serverId") req.plan.serverId = std::move(s);
    else if (key == "slug") req.plan.slug = std::move(s);
    else req.plan.localDir = std::move(s);
  });
  r.require({"token", "serverId", "slug", "localDir"});
  return req;
}

// The owner hash and the probe answer stay out of the JSON; they serve the deploy step.
ordered_json plan_json(const PublishPlan& plan) {
  ordered_json j = ordered_json::object();
  j["token"] = plan.token;
  j["target"] = plan.target;
  j["overwrite"] = plan.overwrite;
  j["remove"] = plan.remove;
  return j;
}

ordered_json deploy_result_json(const PrototypeDeployResult& result) {
  ordered_json j = ordered_json::object();
  j["receipt"] = result.receipt;
  j["serverId"] = result.serverId;
  j["slug"] = result.slug;
  j["publicUrl"] = result.publicUrl;
  j["log"] = result.log;
  return j;
}

// Names the target by server id, host, port and path. A change to one of these makes existing
// markers look foreign, while a new public address does not.
std::string publish_identity(const PublishTarget& target) {
  ordered_json j = ordered_json::array();
  j.push_back(target.server.id);
  j.push_back(target.server.sshHost);
  j.push_back(target.server.sshPort);
  j.push_back(target.targetPath);
  return json::to_compact(j);
}

// Includes the local folder, so publishing another folder to an occupied target is refused.
std::string owner_hash(const std::string& identity, const std::string& canonicalDir) {
  return hash_strings({identity, canonicalDir});
}

core::Result<std::string> check_publish_dir(std::string_view localDir) {
  core::Result<fs::path> canonical = core::canonical_path(std::string(text::trim(localDir)));
  if (!canonical.ok()) return core::fail("待发布的本地静态目录不存在");
  std::error_code ec;
  // The filesystem root has no relative part and is refused even if it holds an index.html.
  if (!canonical->has_relative_path() || !fs::is_regular_file(*canonical / "index.html", ec)) {
    return core::fail("请选择包含 index.html 的静态产物目录");
  }
  if (!text::is_valid_utf8(canonical->native())) return core::fail(kNotUtf8);
  return canonical->native();
}

core::Result<std::string> scan_publish_tree(const std::string& folder) { return fingerprint(folder); }

// Counts replaced files and deletions in rsync's itemized output; new files and folder changes
// count as neither. "<f+++++++++ a.html" adds nothing, "<fcst...... b.css" adds one overwrite and
// "*deleting   old.js" one removal.
void count_itemized(std::string_view output, uint64_t& overwrite, uint64_t& remove) {
  overwrite = 0;
  remove = 0;
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("*deleting ") || line.starts_with("deleting ")) {
      ++remove;
    } else if (line.starts_with("<f") || line.starts_with(">f")) {
      // Two characters for direction and type are followed by nine attribute flags, and nine plus
      // signs mark a file that is new on the receiving side.
      const bool created = line.size() > 10 && line.substr(2, 9) == "+++++++++";
      if (!created) ++overwrite;
    }
  }
}

std::vector<std::string> rsync_args(const PublishTarget& target, const std::string& canonicalDir, bool dryRun) {
  std::string shell = "ssh";
  // rsync splits the -e value itself and reads a doubled quote inside single quotes as one quote,
  // so it's becomes 'it''s'. This is not shell escaping.
  for (const std::string& arg : ssh_base_args(target)) {
    shell += " '" + text::replace_all(arg, "'", "''") + "'";
  }
  // -c compares contents by checksum instead of time and size. Excluded names are also protected
  // from --delete on the receiving side.
  std::vector<std::string> args = {"rsync", "-rcz", "--delete", "--itemize-changes", "--exclude=.*", "-e", shell};
  for (std::string_view name : kSkippedNames) args.push_back("--exclude=" + std::string(name));
  if (dryRun) args.push_back("--dry-run");
  args.push_back("--");
  // The trailing slash sends the folder's contents rather than the folder itself.
  args.push_back(canonicalDir + "/");
  args.push_back(target.server.sshHost + ":" + target.targetPath + "/");
  return args;
}

core::Result<std::string> run_rsync(const PublishTarget& target, const std::string& canonicalDir, bool dryRun) {
  core::ProcessSpec spec;
  spec.argv = rsync_args(target, canonicalDir, dryRun);
  // A fixed locale keeps the output independent of the user's language; it is parsed by
  // count_itemized and hashed into the token.
  spec.env_set["LC_ALL"] = "C";
  core::Result<core::ProcessResult> run = core::run_process(spec);
  if (!run.ok()) return core::fail("启动 rsync 失败: " + run.error());
  if (!run->status.success()) {
    return core::fail("rsync 失败: " + std::string(text::trim(text::from_utf8_lossy(run->stderr_bytes))));
  }
  if (!text::is_valid_utf8(run->stdout_bytes)) return core::fail("rsync 输出无效");
  return std::move(run->stdout_bytes);
}

core::Result<PublishPlan> build_publish_plan(const PublishTarget& target, const std::string& canonicalDir) {
  PublishPlan plan;
  plan.target = target_text(target);
  plan.ownerHash = owner_hash(publish_identity(target), canonicalDir);
  plan.probeAnswer = QUELT_TRY(remote_sh(target, kProbeScript));
  if (plan.probeAnswer != "absent") {
    // An earlier marker must start with this owner hash. The temporary marker of an interrupted
    // deploy has the same form, so the same owner can publish again over it.
    const size_t dot = plan.probeAnswer.find('.');
    const bool own = dot != std::string::npos && std::string_view(plan.probeAnswer).substr(0, dot) == plan.ownerHash &&
                     is_hex(std::string_view(plan.probeAnswer).substr(dot + 1), 64);
    if (!own) return core::fail(kNotOwned);
  }
  const std::string tree = QUELT_TRY(scan_publish_tree(canonicalDir));
  const std::string dryRun = QUELT_TRY(run_rsync(target, canonicalDir, true));
  count_itemized(dryRun, plan.overwrite, plan.remove);
  // The token binds server record, slug, owner, remote state, local contents and the dry run's
  // output, so a change in one of them after the preview asks for a new plan.
  ordered_json bound = ordered_json::array();
  bound.push_back(json::sorted_keys(write_prototype_server(target.server)));
  bound.push_back(target.slug);
  bound.push_back(plan.ownerHash);
  bound.push_back(plan.probeAnswer);
  bound.push_back(tree);
  bound.push_back(dryRun);
  plan.token = core::sha256_hex(json::to_compact(bound));
  return plan;
}

// Turns "<owner>.<uuid>" into the marker "<owner>.<hash>", 129 bytes as the probe expects. The
// hash covers the identity and the receipt's exact text, so the same UUID in another spelling
// gives a different marker.
core::Result<std::string> seal_receipt(std::string_view receipt, const std::string& identity) {
  const size_t dot = receipt.find('.');
  if (dot == std::string_view::npos || !is_hex(receipt.substr(0, dot), 64) || !is_uuid_text(receipt.substr(dot + 1))) {
    return core::fail(kBadReceipt);
  }
  return std::string(receipt.substr(0, 64)) + "." + hash_strings({identity, std::string(receipt)});
}

core::Result<PublishPlan> prototype_plan(AppState& state, const PrototypePlanReq& req) {
  const PublishTarget target = QUELT_TRY(resolve_publish_target(state, req.serverId, req.slug));
  const std::string folder = QUELT_TRY(check_publish_dir(req.localDir));
  return build_publish_plan(target, folder);
}

// Checks target, folder and token format before the server is contacted; the remote steps run
// inside the lock.
core::Result<PrototypeDeployResult> prototype_deploy(AppState& state, const PrototypeDeployReq& req) {
  const PublishTarget target = QUELT_TRY(resolve_publish_target(state, req.plan.serverId, req.plan.slug));
  const std::string folder = QUELT_TRY(check_publish_dir(req.plan.localDir));
  if (!is_hex(req.token, 64)) return core::fail("请先预检");
  auto publish = [&]() -> core::Result<PrototypeDeployResult> {
    // Planned again under the lock, because the preview ran without it and either side may have
    // changed since.
    const PublishPlan plan = QUELT_TRY(build_publish_plan(target, folder));
    if (plan.token != req.token) return core::fail("发布内容或目标已变化，请重新预检");
    // While files are being copied the marker matches no issued receipt, so the previous one stops
    // working and a half-finished copy cannot be taken for a sealed one.
    const std::string temporary = plan.ownerHash + "." + core::sha256_hex(uuid_bytes());
    // A first publish creates the folder; a later one confirms that the marker seen by the probe
    // is still there.
    const std::string first = plan.probeAnswer == "absent" ? "mkdir \"$d\"" : ownership_check(plan.probeAnswer);
    QUELT_TRY(remote_sh(target, marker_write(first, temporary)));
    QUELT_TRY(run_rsync(target, folder, false));
    PrototypeDeployResult result;
    result.receipt = plan.ownerHash + "." + core::uuid_v4();
    const std::string sealed = QUELT_TRY(seal_receipt(result.receipt, publish_identity(target)));
    // Sealing comes after the sync and requires the temporary marker, so it fails if the folder
    // changed hands meanwhile.
    QUELT_TRY(remote_sh(target, marker_write(ownership_check(temporary), sealed)));
    result.serverId = target.server.id;
    result.slug = target.slug;
    result.publicUrl = public_url(target);
    result.log = "已同步 " + folder + " -> " + plan.target;
    return result;
  };
  return under_remote_lock<PrototypeDeployResult>(target, publish, [](const core::Result<PrototypeDeployResult>& r) {
    if (!r.ok()) return std::string(kUnlockFailed);
    return std::string(kUnlockFailed) + "；回执: " + r->receipt + "；地址: " + r->publicUrl;
  });
}

core::Result<std::string> prototype_revoke(AppState& state, const std::string& serverId, const std::string& slug,
                                           const std::string& receipt) {
  const PublishTarget target = QUELT_TRY(resolve_publish_target(state, serverId, slug));
  // Computed before locking, so a malformed receipt fails without a remote command.
  const std::string expected = QUELT_TRY(seal_receipt(receipt, publish_identity(target)));
  auto revoke = [&]() -> core::Result<std::string> {
    const std::string answer = QUELT_TRY(remote_sh(target, kProbeScript));
    // "absent", "unknown" and the marker of a newer publish all differ from the expected text and
    // are refused.
    if (answer != expected) return core::fail(kRevokeRefused);
    // The check runs again in the same script as the removal and exits before rm if the marker no
    // longer matches.
    QUELT_TRY(remote_sh(target, ownership_check(expected) + "\nrm -rf -- \"$d\"\n"));
    return "已从测试服移除 " + target.targetPath;
  };
  return under_remote_lock<std::string>(target, revoke,
                                        [](const core::Result<std::string>&) { return std::string(kUnlockFailed); });
}

}  // namespace quelt_lib::sketch
