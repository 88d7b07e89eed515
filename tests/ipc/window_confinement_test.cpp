// Which page may call what: the main window everything, the preview's toolbar its four commands,
// any other page (the previewed site above all) nothing, through the dispatcher too.
#include <gtest/gtest.h>

#include <string>

#include "ipc/invoke.hpp"

namespace quelt_test {
namespace {

using namespace quelt_lib;

// The rule is asked directly here, without the dispatcher. The table holds both sides of the
// toolbar's limit: preview_get_state passes while preview_open is refused, so matching on the
// preview_ prefix would not be enough. The empty label has to be refused like a foreign page.
TEST(PreviewConfinement, TheToolbarReachesItsFourCommandsAndOtherPagesNone) {
  struct Case {
    std::string label, name;
    bool allowed;
  } cases[] = {
      {"main", "get_config", true},
      {"main", "preview_open", true},
      {"preview-bar", "preview_navigate", true},
      {"preview-bar", "preview_history", true},
      {"preview-bar", "preview_set_picker", true},
      {"preview-bar", "preview_get_state", true},
      {"preview-bar", "preview_open", false},
      {"preview-bar", "get_config", false},
      {"preview-bar", "plugin:dialog|open", false},
      {"preview-page", "preview_get_state", false},
      {"preview-page", "get_config", false},
      {"", "get_config", false},
  };
  for (const Case& c : cases) EXPECT_EQ(window_may_call(c.label, c.name), c.allowed) << c.label << " " << c.name;
}

// A refusal still counts as handled: dispatch_command returns true and the answer arrives with ok
// false. The made-up no_such gets the same text as a real command, so the page cannot tell which
// commands exist. The answer must come before dispatch_command returns, because got is read right
// after it.
TEST(PreviewConfinement, ARefusedCallIsAnsweredWithoutReachingTheCommand) {
  struct Case {
    std::string label, name;
  } cases[] = {{"preview-bar", "get_config"}, {"preview-page", "preview_get_state"}, {"preview-page", "no_such"}};
  for (const Case& c : cases) {
    std::optional<InvokeAnswer> got;
    Invoke invoke;
    invoke.name = c.name;
    invoke.args = core::json::Value();
    invoke.window_label = c.label;
    invoke.resolve = [&](InvokeAnswer a) { got = std::move(a); };
    EXPECT_TRUE(dispatch_command(std::move(invoke)));
    ASSERT_TRUE(got) << c.label << " " << c.name;
    EXPECT_FALSE(got->ok);
    EXPECT_EQ(got->payload, "此页面无权调用该命令: " + c.name);
  }
}

}  // namespace
}  // namespace quelt_test
