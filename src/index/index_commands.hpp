// The code index's commands (status, rebuild, pool counters, context pack), the index panel's
// symbol search and the hand-off of a watched project's changed paths to the indexer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::index {

struct IndexState;

inline constexpr const char* kIndexOff = "代码索引未开启";

// The panel's symbol search, a page call beside the command table: {projectPath, query, kind?,
// limit?} → the SymbolHit rows as search_symbols_json writes them.
inline constexpr const char* kSearchSymbolsCallName = "index_search_symbols";
inline constexpr uint32_t kSearchSymbolsDefaultLimit = 50;
inline constexpr const char* kSearchUnregistered = "该项目未登记，无法搜索它的符号。";
inline constexpr const char* kNoIndexYet = "该项目尚未建立代码索引：请等待首次扫描完成，或点击“重建索引”。";

// One burst of a project's watch: reads `indexEnabled` once and, when it is on, queues the paths
// as one UpdatePaths job; when it is off they are dropped.
void queue_watched_paths(AppState& app, IndexState& index, const std::string& project,
                         const std::vector<std::string>& paths);

void install_index_commands();

}  // namespace quelt_lib::index
