/*
 * Fills the port and token into the picker template and evaluates the result in the page twice,
 * sleeping on the calling thread before each try.
 */
#include "preview/picker.hpp"

#include <mutex>
#include <string_view>
#include <thread>

namespace quelt_lib::preview {

namespace {

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again; `from` must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::mutex g_delays_mu;
InjectDelays g_delays;

}  // namespace

std::string build_picker_script(uint16_t hookPort, const std::string& token) {
  std::string script(kPickerTemplate);
  replace_all(script, "__HOOK_PORT__", std::to_string(hookPort));
  replace_all(script, "__PICKER_TOKEN__", token);
  return script;
}

void inject_picker_script(platform::ChildWebView& page, uint16_t hookPort, const std::string& token,
                          InjectDelays delays) {
  const std::string script = build_picker_script(hookPort, token);
  std::this_thread::sleep_for(delays.first);
  (void)page.evaluate(script);
  std::this_thread::sleep_for(delays.second);
  (void)page.evaluate(script);
}

void set_inject_delays(InjectDelays delays) {
  std::lock_guard lock(g_delays_mu);
  g_delays = delays;
}

InjectDelays inject_delays() {
  std::lock_guard lock(g_delays_mu);
  return g_delays;
}

}  // namespace quelt_lib::preview
