// The status the page and the phones see: base domains, URLs and the relay's flags per mapping.
#include <gtest/gtest.h>

#include "tunnel/tunnel_status.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::TunnelTest;

// Checks how a tunnel status is derived from the settings and the shared TunnelState.
// tunnel_base_domain trims blanks, drops a lower-case scheme and keeps the text before the first
// colon or slash. The fixture test then fills the mappings and the relay's active and conflict
// sets and takes one snapshot after another: offline, online, and without a relay URL. Entries are
// compared by position, so they must keep the order of tunnelMappings.
TEST(BaseDomain, KeepsTheHostOfARelayUrl) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""},
      {"   ", ""},
      {"wss://relay.example.net:8443/ws/", "relay.example.net"},
      {"https://relay.example.net:8443/ws", "relay.example.net"},
      {"ws://relay.example.net", "relay.example.net"},
      {"http://relay.example.net//", "relay.example.net"},
      {" wss://relay.example.net/ \n", "relay.example.net"},
      {"relay.example.net:9000/path", "relay.example.net"},
      {"relay.example.net/a:b", "relay.example.net"},
      {"WSS://relay.example.net/x", "WSS"},  // a scheme in capitals stays: the text before its colon
      {"ftp://relay.example.net", "ftp"},
  };
  for (const auto& [url, domain] : rows) EXPECT_EQ(tunnel_base_domain(url), domain) << url;
}

class Status : public TunnelTest {};

TEST_F(Status, FlagsCountOnlyWhileOnlineAndOnlyForEnabledMappings) {
  settings().mobileRelayUrl = "wss://relay.example.net/";
  settings().tunnelMappings = {{"1", "both", 1001, true},  {"2", "act", 1002, true},   {"3", "clash", 1003, true},
                               {"4", "off", 1004, false},  {"5", "none", 1005, true}, {"6", "case", 1006, true}};
  {
    // "CASE" differs from the mapping "case" only in its capitals and must still match; "off" is
    // listed although its mapping is disabled.
    std::lock_guard lock(state->active->mu);
    state->active->value = {"both", "act", "off", "CASE"};
  }
  {
    std::lock_guard lock(state->conflicts->mu);
    state->conflicts->value = {"both", "clash", "off"};
  }
  struct Want {
    bool active, conflict;
  };
  auto flags = [&] {
    std::vector<std::pair<bool, bool>> out;
    for (const TunnelMappingStatus& e : tunnel_status_snapshot(*app, *state).entries) out.push_back({e.active, e.conflict});
    return out;
  };
  EXPECT_EQ(flags(), (std::vector<std::pair<bool, bool>>(6, {false, false}))) << "offline";
  state->online->store(true);
  // "both" stands in both sets and shows only the conflict: a conflict rules out active.
  EXPECT_EQ(flags(), (std::vector<std::pair<bool, bool>>{
                         {false, true}, {true, false}, {false, true}, {false, false}, {false, false}, {true, false}}));

  TunnelStatus st = tunnel_status_snapshot(*app, *state);
  EXPECT_EQ(st.entries[0].url, "https://both.relay.example.net/");
  // Only the first 96 characters are compared, so the cut falls inside the base domain.
  EXPECT_EQ(quelt_lib::core::json::to_compact(to_json(st)).substr(0, 96),
            R"({"enabled":false,"relayEnabled":false,"online":true,"secretSet":false,"baseDomain":"relay.exampl)");
  EXPECT_EQ(quelt_lib::core::json::to_compact(serialize_tunnel_mapping_status(st.entries[1])),
            R"({"id":"2","subdomain":"act","localPort":1002,"enabled":true,"active":true,"conflict":false,)"
            R"("url":"https://act.relay.example.net/"})");

  settings().mobileRelayUrl = "";
  for (const TunnelMappingStatus& e : tunnel_status_snapshot(*app, *state).entries) EXPECT_EQ(e.url, "") << e.subdomain;
}

}  // namespace
}  // namespace quelt_lib::tunnel
