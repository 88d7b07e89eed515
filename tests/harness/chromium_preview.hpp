// The preview's outside page as a page of a browser whose DevTools port the harness was started
// with: the window and its toolbar stay the recording fake's, the page is a new target of that
// browser, and scripts handed to it are evaluated there. The engine then offers its endpoint, as
// a web view with remote debugging does.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/headless/headless_preview.hpp"

namespace quelt_harness {

std::unique_ptr<quelt_lib::platform::PreviewWindows> chromium_preview_windows(
    quelt_lib::platform::headless::HeadlessPreviewWindows& recorded, uint16_t devtoolsPort);

}  // namespace quelt_harness
