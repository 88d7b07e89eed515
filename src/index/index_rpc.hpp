// The code index as the command-line modes reach it: where a project's database lives, opening it
// for reading, the JSON-RPC handler of the `quelt-index` MCP server and the one-shot scan.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace quelt_lib::index {

struct IndexConnection;

// <app data>/index/<FNV-1a 64 of the path's UTF-8 bytes, 16 hex digits>.db; pure.
std::filesystem::path index_db_path(std::string_view projectPath);

// Opens an existing index database read-only (busy wait 5000 ms, PRAGMA query_only = ON);
// fails when the file is missing or cannot be opened. Never creates one.
core::Result<core::sqlite::Db> open_index_db_readonly(const std::filesystem::path& path);

// The reply to one JSON-RPC message, or nullopt for a message that needs none (a notification).
// `index` is null when the project has no readable index. Keeps no state of its own: the pool
// calls it from many threads, each with its own connection, and the stdio server alike, so both
// answer the same bytes. Every object of the reply has its keys in ascending byte order.
std::optional<core::json::ordered_json> dispatch_index_rpc(const core::json::Value& request,
                                                           IndexConnection* index,
                                                           const std::string& projectRoot);

// The --index-scan mode over the whole argument list (a forced scan, scan.cpp); returns the
// process's exit status (0 done, 1 the scan failed, 2 no --project value), its texts written.
int run_index_scan_cli(const std::vector<std::string>& args);

}  // namespace quelt_lib::index
