#include "index/index_rpc.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "ipc/not_implemented.hpp"
#include "core/args.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json_rpc.hpp"

namespace quelt_lib::index {

namespace {

constexpr const char* kScanUsage = "用法: quelt --index-scan --project <项目路径>\n";
constexpr const char* kScanFailedPrefix = "索引失败: ";

}  // namespace

std::filesystem::path index_db_path(std::string_view projectPath) {
  return core::app_data_dir() / "index" / (core::fnv1a64_hex(projectPath) + ".db");
}

core::Result<core::sqlite::Db> open_index_db_readonly(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return core::fail(core::os_error_text(ec ? ec.value() : ENOENT));
  }
  core::sqlite::Db::Options options;
  options.read_only = true;
  options.create = false;
  options.busy_timeout_ms = 5000;
  core::Result<core::sqlite::Db> db = core::sqlite::Db::open(path, options);
  if (!db) return db;
  core::Status query_only = db->exec("PRAGMA query_only = ON");
  if (!query_only) return core::fail(query_only.error());
  return db;
}

std::optional<core::json::ordered_json> dispatch_index_rpc(const core::json::Value& request,
                                                           core::sqlite::Db* db,
                                                           const std::string& projectRoot) {
  // No method is served until the index itself exists; notifications get no reply.
  if (!core::json_rpc::is_request(request)) return std::nullopt;
  return core::json_rpc::error_reply(*request.find("id"), core::json_rpc::kMethodNotFound,
                                     core::json_rpc::kMethodNotFoundMessage);
}

int run_index_scan_cli(const std::vector<std::string>& args) {
  if (!core::args::value(args, "--project")) {
    std::fputs(kScanUsage, stderr);
    return 2;
  }
  std::fprintf(stderr, "%s%s\n", kScanFailedPrefix, kNotImplemented);
  return 1;
}

}  // namespace quelt_lib::index
