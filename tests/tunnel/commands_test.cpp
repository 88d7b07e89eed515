// The seven commands as the front end calls them: arguments decoded by the command layer, the
// status answered in its member order, refusals as their text.
#include <gtest/gtest.h>

#include "support/command_body.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/tunnel_status.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::answer_text;
using quelt_test::call_body;
using core::json::ordered_json;

// Keeps a registry of its own and hands it to each call, so the commands find the app and state
// objects that the base fixture has already built.
class Commands : public quelt_test::TunnelTest {
 protected:
  Commands() {
    install_tunnel_commands();
    registry.manage(app);
    registry.manage(state);
  }
  // Success and refusal both come back as text: the JSON answer, or "error: " followed by the
  // message.
  std::string call(const std::string& name, const std::string& args) { return answer_text(call_body(name, args, registry)); }
  StateRegistry registry;
};

TEST_F(Commands, AnswerTheWholeStatusOrTheRefusal) {
  settings().mobileRelayUrl = "ws://relay.example.net";
  // Compared as one string, so the order of the members is checked as well as their values. The
  // base domain is the relay URL without its scheme.
  EXPECT_EQ(call("tunnel_status", "{}"),
            R"({"enabled":false,"relayEnabled":false,"online":false,"secretSet":false,"baseDomain":"relay.example.net",)"
            R"("entries":[]})");
  const std::string added = call("tunnel_add", R"({"subdomain":"Web","localPort":3000})");
  // The id is generated, so it is taken from the answer and spliced into the expected text. "Web"
  // comes back in lower case, in the subdomain and in the URL.
  const std::string id = ordered_json::parse(added)["entries"][0]["id"];
  EXPECT_EQ(added, R"({"enabled":false,"relayEnabled":false,"online":false,"secretSet":false,"baseDomain":"relay.example.net",)"
                   R"("entries":[{"id":")" + id + R"(","subdomain":"web","localPort":3000,"enabled":true,"active":false,)"
                   R"("conflict":false,"url":"https://web.relay.example.net/"}]})");

  // 0 decodes as a port and is refused by the operation with its own message. 70000 is above 65535
  // and "80" is a string, so those two fail in decoding, with an error that names the field.
  EXPECT_EQ(call("tunnel_add", R"({"subdomain":"api2","localPort":0})"), std::string("error: ") + kBadLocalPort);
  EXPECT_NE(call("tunnel_add", R"({"subdomain":"api2","localPort":70000})").find("localPort"), std::string::npos);
  EXPECT_NE(call("tunnel_add", R"({"subdomain":"api2","localPort":"80"})").find("localPort"), std::string::npos);
  EXPECT_EQ(settings().tunnelMappings.size(), 1u) << "refused by the decoding, before the operation";

  EXPECT_NE(call("tunnel_update", R"({"id":")" + id + R"(","subdomain":"web","localPort":3001})").find("3001"), std::string::npos);
  // Only an entry has "active" right after "enabled"; at the top level "relayEnabled" follows, so
  // this cannot match the master switch.
  EXPECT_NE(call("tunnel_toggle", R"({"id":")" + id + R"(","enabled":false})").find(R"("enabled":false,"active")"),
            std::string::npos);
  // The opening brace ties the match to the top-level switch, as the entry was just disabled.
  EXPECT_NE(call("tunnel_set_master", R"({"enabled":true})").find(R"({"enabled":true,)"), std::string::npos);
  EXPECT_NE(call("tunnel_set_secret", R"({"secret":" x "})").find(R"("secretSet":true)"), std::string::npos);
  EXPECT_EQ(settings().tunnelSecret, "x");
  EXPECT_EQ(call("tunnel_toggle", R"({"id":"nope","enabled":true})"), std::string("error: ") + kNoSuchMapping);
  EXPECT_NE(call("tunnel_remove", R"({"id":")" + id + R"("})").find(R"("entries":[])"), std::string::npos);
}

// A blank secret is refused rather than saved as a cleared one; clearing says so; the mask the
// page was shown keeps the stored secret.
TEST_F(Commands, TheSecretIsClearedOnlyOnRequest) {
  settings().tunnelSecret = "tunnel-secret-for-the-relay";
  const uint64_t g = state->generation->load();
  // The cases run in order on one stored secret, each starting from what the one before left. The
  // mask ends in "elay", the last four characters of the stored secret, so it has to come before
  // the clear.
  struct Case {
    const char* args;
    std::string answerStart;
    std::string stored;
  } cases[] = {
      {R"({"secret":""})", std::string("error: ") + kSecretBlank, "tunnel-secret-for-the-relay"},
      {R"({"secret":" \t "})", std::string("error: ") + kSecretBlank, "tunnel-secret-for-the-relay"},
      {R"({"secret":"••••elay"})", R"({"enabled":false,"relayEnabled":false,"online":false,"secretSet":true,)",
       "tunnel-secret-for-the-relay"},
      {R"({"secret":"","clear":true})", R"({"enabled":false,"relayEnabled":false,"online":false,"secretSet":false,)",
       ""},
      {R"({"secret":" new "})", R"({"enabled":false,"relayEnabled":false,"online":false,"secretSet":true,)", "new"},
  };
  for (const Case& c : cases) {
    const std::string before = saved_text();
    const std::string answer = call("tunnel_set_secret", c.args);
    EXPECT_TRUE(answer.starts_with(c.answerStart)) << c.args << " -> " << answer;
    EXPECT_EQ(settings().tunnelSecret, c.stored) << c.args;
    // A refusal must leave the saved file unchanged to the byte, not just the value in memory.
    if (c.answerStart.starts_with("error")) {
      EXPECT_EQ(saved_text(), before) << c.args;
    }
  }
  // Of the five cases, two are refused and the mask changes nothing, which leaves two steps of the
  // counter.
  EXPECT_EQ(state->generation->load(), g + 2) << "only the clear and the new secret restart the link";
  EXPECT_EQ(saved()["settings"]["tunnelSecret"], "new");
}

}  // namespace
}  // namespace quelt_lib::tunnel
