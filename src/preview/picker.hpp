// The element picker that the backend evaluates in the previewed page: one template embedded at
// build time with the hook port and the picker token filled in. It installs itself once per
// document and is afterwards only enabled and disabled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace quelt_lib::preview {

inline constexpr const char* kPickerDisable = "window.__queltPicker ? window.__queltPicker.disable() : 'missing'";

extern const char kPickerTemplate[];

// Every "__HOOK_PORT__" replaced by the port in decimal, every "__PICKER_TOKEN__" by the token.
std::string build_picker_script(uint16_t hookPort, const std::string& token);

// Waits `first`, evaluates the script in the page, waits `second` and evaluates it again: a page
// that was not ready for the first gets the picker from the second. Outcomes are ignored.
struct InjectDelays {
  std::chrono::milliseconds first{400};
  std::chrono::milliseconds second{1100};
};
void inject_picker_script(platform::ChildWebView& page, uint16_t hookPort, const std::string& token,
                          InjectDelays delays = {});
// For tests: the delays of the injections that navigations start.
void set_inject_delays(InjectDelays delays);
InjectDelays inject_delays();

}  // namespace quelt_lib::preview
