// Reading one conversation's brain folder: its artifact files (directly in it or in `scratch`),
// their kinds and sidecars, and the two commands that list and preview them straight from disk.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "fsx/entries.hpp"

namespace quelt_lib {
struct AppState;
}

namespace quelt_lib::artifacts {

inline constexpr const char* kFileNotOfSession = "文件与会话不匹配";
inline constexpr size_t kSidecarLimit = 65536;

// The sidecar <file>.metadata.json; absent members stay nullopt.
struct RawMetadata {
  std::optional<std::string> summary;
  std::optional<bool> requestFeedback;
  std::optional<bool> userFacing;
};

struct ArtifactItem {
  std::string name;
  std::string relPath;  // name, or "scratch/" + name
  std::string path;     // the folder joined with the name
  std::string kind;     // "markdown", "image", "text"
  std::string summary;
  uint64_t updatedAt = 0;
  uint64_t size = 0;
  struct timespec mtime{};  // the scan's status of the file, which the refresh's stamp is made of
  bool isScratch = false;
  bool requestFeedback = false;
  bool userFacing = true;
};

// "markdown", "image" or "text", from the extension of the last component.
std::string artifact_kind_of(std::string_view path);

// At most kSidecarLimit bytes of a regular file, read with the bound (a FIFO or a file that grew
// after its status was read gives nullopt, never a block or a swollen read).
std::optional<std::string> read_sidecar_bytes(const std::filesystem::path& sidecar);
// The strict sidecar form: one object (repeated or mistyped members refused) or a three-element
// array; nullopt when unusable.
std::optional<RawMetadata> parse_artifact_metadata(std::string_view text);
// The sidecar of `filePath`, all members absent when there is no usable one.
RawMetadata read_artifact_metadata(const std::filesystem::path& filePath);

// The folder's artifacts in the order the OS lists them; `stillCurrent`, when set, is asked before
// each entry and ends the scan when it answers false. Never fails.
using StillCurrent = std::function<bool()>;
std::vector<ArtifactItem> scan_artifact_folder(const std::filesystem::path& folder, bool inScratch,
                                               bool includeScratch, const StillCurrent& stillCurrent = {});

// Session folder first, then newest, then name.
void sort_artifact_items(std::vector<ArtifactItem>& items);
core::json::ordered_json to_json(const ArtifactItem& item);

core::Result<std::vector<ArtifactItem>> artifacts_list(AppState& state, std::string_view sessionId);
core::Result<fsx::FilePreview> artifacts_read(AppState& state, std::string_view path, std::string_view sessionId);

}  // namespace quelt_lib::artifacts
