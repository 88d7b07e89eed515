#include "index/index_rpc.hpp"

#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/json_rpc.hpp"

namespace quelt_lib::index {

std::filesystem::path index_db_path(std::string_view projectPath) {
  return core::app_data_dir() / "index" / (core::fnv1a64_hex(projectPath) + ".db");
}

core::Result<core::sqlite::Db> open_index_db_readonly(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return core::fail(core::os_error_text(ec ? ec.value() : ENOENT));
  }
  core::Result<core::sqlite::Db> db = core::sqlite::Db::open(path, core::sqlite::Db::Options::reader());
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

}  // namespace quelt_lib::index
