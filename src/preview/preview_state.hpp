// The page preview's shared state, with the DevTools port chosen at start and the hook port the
// local state server listens on (the setting as loaded at start, not as changed later).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quelt_lib::preview {

struct PreviewTarget {
  std::string tabId;
  std::string tabTitle;
  std::string projectPath;
};

// Window closed, no URL, picker off, no target, no recent picks.
struct PreviewRecord {
  bool open = false;
  std::string url;
  bool pickerOn = false;
  std::optional<PreviewTarget> target;
  std::deque<std::string> recentPicks;
};

struct SharedPreview {
  std::mutex mu;
  PreviewRecord record;
};

struct PreviewState {
  std::shared_ptr<SharedPreview> preview = std::make_shared<SharedPreview>();
  uint16_t cdpPort = 0;
  uint16_t hookPort = 0;
};

}  // namespace quelt_lib::preview
