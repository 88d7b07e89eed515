// The page preview's state: the preview window and its page, what the page shows, the tab whose
// agent receives picked elements and the picker switch, behind one mutex; with the DevTools port
// chosen at start, the hook port the picker reports to (the setting as loaded at start, not as
// changed later) and the token the picker carries so that no other page can post picks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "platform/platform.hpp"
#include "preview/cdp/connection.hpp"

namespace quelt_lib::preview {

struct PreviewTarget {
  std::string tabId;
  std::string tabTitle;
  std::string projectPath;
};

// Nothing held, no address, no target, picker off.
struct PreviewShared {
  // Stored when the window is made; a close request only hides it, so never cleared after.
  std::shared_ptr<platform::PreviewWindow> window;
  std::shared_ptr<platform::ChildWebView> pageWebview;
  std::optional<CdpConnection> cdpClient;
  std::string url;
  std::deque<std::string> recentPickIds;  // oldest first, at most 32
  std::optional<PreviewTarget> target;
  std::optional<std::string> cdpSessionId;
  bool pickerOn = false;
  // The page engine of the window answers the DevTools protocol on cdpPort; without it the port
  // is one anyone may bind, and nothing attaches to it.
  bool cdpOffered = false;
};

struct PreviewState {
  struct Shared {
    std::mutex mu;
    PreviewShared value;
  };
  // Never held together with the configuration mutex; events go out after it is released.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Serialises the DevTools attaches, whose round trips take seconds; never taken under `shared`.
  std::shared_ptr<std::mutex> attachMu = std::make_shared<std::mutex>();
  uint16_t cdpPort = 0;
  uint16_t hookPort = 0;
  // One per process, from the CSPRNG.
  std::string pickerToken = core::random_hex(32);
};

}  // namespace quelt_lib::preview
