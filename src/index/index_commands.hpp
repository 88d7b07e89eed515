// The code index's commands (status, rebuild, pool counters, context pack) and the hand-off of a
// watched project's changed paths to the indexer.
#pragma once

#include <string>
#include <vector>

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::index {

struct IndexState;

inline constexpr const char* kIndexOff = "代码索引未开启";

// One burst of a project's watch: reads `indexEnabled` once and, when it is on, queues the paths
// as one UpdatePaths job; when it is off they are dropped.
void queue_watched_paths(AppState& app, IndexState& index, const std::string& project,
                         const std::vector<std::string>& paths);

void install_index_commands();

}  // namespace quelt_lib::index
