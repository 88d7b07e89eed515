// The tunnel settings' changes: the prefix rule, the order of the checks, what each change saves
// and answers, the application's own ports, and serialised restarts.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/service_ports.hpp"
#include "tunnel/tunnel_start.hpp"
#include "tunnel/tunnel_status.hpp"
#include "tunnel_fixture.hpp"

namespace quelt_lib::tunnel {
namespace {

using quelt_test::TunnelTest;
using core::json::ordered_json;

// Each row gives an input and its normalised form, with an empty form standing for a refusal. The
// rule trims and lower-cases first and checks afterwards, which is why "  Demo" passes while "NS1"
// and "Api" meet the reserved names.
TEST(SubdomainRule, TrimsLowerCasesAndRefusesWhatNoHostNameMayHold) {
  // 63 characters is the longest label DNS allows, so this string passes and the same string with
  // one more letter, 64 in all, is refused.
  const std::string max(63, 'a');
  struct Row {
    std::string in;
    std::string out;  // "" : refused
  };
  // Reserved names are compared whole: "ns", "ns1" and "ns2" are refused, yet "ns3", "wwww" and
  // "api1" pass. A hyphen is allowed inside a name but not at either end.
  const Row rows[] = {
      {"  Demo\t", "demo"},
      {"\u3000web\u00a0", "web"},  // Unicode white space
      {"a", "a"},
      {max, max},
      {"my-app-2", "my-app-2"},
      {"0", "0"},
      {"ns3", "ns3"},
      {"wwww", "wwww"},
      {"api1", "api1"},
      {"", ""},
      {"   ", ""},
      {max + "a", ""},
      {"-web", ""},
      {"web-", ""},
      {"we_b", ""},
      {"we.b", ""},
      {"wéb", ""},
      {"ｗｗｗ", ""},  // full-width letters are not ASCII
      {"ns", ""},
      {"NS1", ""},
      {"ns2", ""},
      {"www", ""},
      {"Api", ""},
      {"ftp", ""},
      {"mail", ""},
      {"relay", ""},
      {"healthz", ""},
      {"internal", ""},
  };
  for (const Row& r : rows) {
    core::Result<std::string> got = validate_tunnel_subdomain(r.in);
    if (r.out.empty()) {
      // The assertion stops the test before error() is asked of a result that holds a value.
      ASSERT_FALSE(got) << r.in;
      EXPECT_EQ(got.error(), kBadSubdomain);
    } else {
      ASSERT_TRUE(got) << r.in;
      EXPECT_EQ(*got, r.out);
    }
  }
}

class Mappings : public TunnelTest {
 protected:
  // Adds a mapping and returns its id, taken from the last entry of the status, so it relies on
  // new mappings being appended.
  std::string add(const std::string& sub, uint64_t port) {
    auto st = tunnel_add_mapping(*app, *state, sub, port);
    // ASSERT_ macros leave the function with a plain return, which a function returning a string
    // cannot do, so a failure is recorded here and an empty id handed back.
    EXPECT_TRUE(st) << (st ? "" : st.error());
    return st ? st->entries.back().id : "";
  }
  // Turns either outcome into text, so that one comparison covers success and the exact refusal.
  std::string refusal(const core::Result<TunnelStatus>& st) { return st ? "ok" : st.error(); }
};

TEST_F(Mappings, EachChangeSavesTheSettingsAndAnswersTheStatus) {
  const std::string id = add("  Web ", 3000);
  ordered_json m = saved()["settings"]["tunnelMappings"];
  ASSERT_EQ(m.size(), 1u);
  // The text of the ordered JSON pins the order of the keys as well as the values, and shows that
  // a new mapping starts enabled.
  EXPECT_EQ(m[0].dump(), R"({"id":")" + id + R"(","subdomain":"web","localPort":3000,"enabled":true})");
  // A version 4 UUID in text form: groups of 8, 4, 4, 4 and 12 digits with four hyphens give 36
  // characters, and the version digit stands at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');

  // "WEB" becomes "web", which this very mapping already holds, so the search for a taken prefix
  // must leave out the mapping being updated.
  auto st = tunnel_update_mapping(*app, *state, id, "WEB", 3001);  // its own prefix again
  ASSERT_TRUE(st);
  EXPECT_EQ(saved()["settings"]["tunnelMappings"][0]["subdomain"], "web");
  EXPECT_EQ(saved()["settings"]["tunnelMappings"][0]["localPort"], 3001);

  // The call takes the wanted state and does not flip the present one.
  st = tunnel_toggle_mapping(*app, *state, id, false);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->entries[0].enabled);
  EXPECT_EQ(saved()["settings"]["tunnelMappings"][0]["enabled"], false);

  st = tunnel_set_master_switch(*app, *state, true);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->enabled);
  EXPECT_EQ(saved()["settings"]["tunnelEnabled"], true);

  st = tunnel_set_secret(*app, *state, "  s3cret \n");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->secretSet);
  EXPECT_EQ(saved()["settings"]["tunnelSecret"], "s3cret");
  EXPECT_EQ(to_json(*st).dump().find("s3cret"), std::string::npos) << "the secret never leaves the settings";
  // A secret of nothing but blanks is trimmed to an empty one, which counts as not set.
  st = tunnel_set_secret(*app, *state, "   ");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->secretSet);
  EXPECT_EQ(saved()["settings"]["tunnelSecret"], "");

  // With a second mapping present, the removal can be seen to take only the one whose id was
  // given.
  add("api2", 3002);
  st = tunnel_remove_mapping(*app, *state, id);
  ASSERT_TRUE(st);
  ASSERT_EQ(st->entries.size(), 1u);
  EXPECT_EQ(st->entries[0].subdomain, "api2");
  EXPECT_EQ(saved()["settings"]["tunnelMappings"].size(), 1u);
}

// Most rows carry two faults at once, and the message tells which check came first: the form of
// the prefix, then the port, then a prefix already taken, then the id.
TEST_F(Mappings, ChecksComeInTheirOrderAndARefusalTouchesNothing) {
  const std::string web = add("web", 3000);
  const std::string other = add("other", 3001);
  settings().mobilePort = 45920;
  const std::string before = saved_text();
  // Taken after the two additions, each of which moved the generation itself.
  const uint64_t generation = state->generation->load();
  struct Row {
    const char* what;
    // Stored as a function so that the change runs inside the loop, between the comparisons, and
    // not while the table is built.
    std::function<core::Result<TunnelStatus>()> call;
    std::string message;
  };
  const Row rows[] = {
      {"bad prefix before port 0", [&] { return tunnel_add_mapping(*app, *state, "-x", 0); }, kBadSubdomain},
      {"port 0 after a good prefix", [&] { return tunnel_add_mapping(*app, *state, "new", 0); }, kBadLocalPort},
      {"port 0 before a taken prefix", [&] { return tunnel_add_mapping(*app, *state, "web", 0); }, kBadLocalPort},
      {"taken prefix in capitals", [&] { return tunnel_add_mapping(*app, *state, "WEB", 4000); }, kSubdomainTaken},
      {"internal port before a taken prefix", [&] { return tunnel_add_mapping(*app, *state, "web", 45920); }, kInternalPort},
      {"update to another's prefix", [&] { return tunnel_update_mapping(*app, *state, web, "Other", 4000); }, kSubdomainTaken},
      {"unknown id with a taken prefix", [&] { return tunnel_update_mapping(*app, *state, "nope", "web", 4000); }, kSubdomainTaken},
      {"unknown id", [&] { return tunnel_update_mapping(*app, *state, "nope", "fresh", 4000); }, kNoSuchMapping},
      {"update with a bad prefix", [&] { return tunnel_update_mapping(*app, *state, web, "a.b", 4000); }, kBadSubdomain},
      {"toggle of an unknown id", [&] { return tunnel_toggle_mapping(*app, *state, "nope", true); }, kNoSuchMapping},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(refusal(r.call()), r.message) << r.what;
    EXPECT_EQ(saved_text(), before) << r.what;
    // An unchanged generation means that a refusal returns before the restart, so a working
    // session is not dropped for nothing.
    EXPECT_EQ(state->generation->load(), generation) << r.what << ": the link is left alone";
  }
  EXPECT_EQ(settings().tunnelMappings.size(), 2u);
  (void)other;
}

TEST_F(Mappings, TheApplicationsOwnServicesAreNotPublished) {
  app->hookPort = 47001;  // the port the hook server really bound
  settings().hookPort = 47002;
  settings().imagen.port = 47003;
  settings().mobilePort = 47004;
  // Made before the loop so that the updates below have a valid id. They keep the prefix "web",
  // which leaves the port as the only ground for refusal.
  const std::string id = add("web", 3000);
  // The setting's hook port is where the server listens after the next start.
  for (uint16_t port : {uint16_t{47001}, uint16_t{47002}, uint16_t{47003}, uint16_t{47004}, kDevtoolsFirstPort,
                        uint16_t{49818}, kDevtoolsLastPort}) {
    EXPECT_EQ(refusal(tunnel_add_mapping(*app, *state, "other", port)), kInternalPort) << port;
    EXPECT_EQ(refusal(tunnel_update_mapping(*app, *state, id, "web", port)), kInternalPort) << port;
  }
  // The ports just outside both ends of the range are accepted. The second update also leaves the
  // mapping on kDevtoolsLastPort + 1, which the lookups below rely on.
  for (uint16_t port : {uint16_t{kDevtoolsFirstPort - 1}, uint16_t{kDevtoolsLastPort + 1}}) {
    EXPECT_EQ(refusal(tunnel_update_mapping(*app, *state, id, "web", port)), "ok") << port;
  }

  // A setting that moves onto a mapped port afterwards closes the mapping for new streams.
  settings().tunnelEnabled = true;
  EXPECT_EQ(lookup_tunnel_port(*app, "WEB"), std::optional<uint16_t>(kDevtoolsLastPort + 1));
  // Only the setting changes and the mapping stays as it was, so the lookup has to compare the
  // port with the application's own ports on each call.
  settings().mobilePort = kDevtoolsLastPort + 1;
  EXPECT_EQ(lookup_tunnel_port(*app, "web"), std::nullopt);
}

TEST_F(Mappings, AServicesBoundPortStaysRefusedAfterItsSettingMoves) {
  // The gateway and the image service keep the port they bound until they start again.
  struct Row {
    const char* what;
    // References to the live values, so that one loop body can drive both services.
    std::atomic<uint16_t>& bound;
    uint16_t& setting;
  };
  const Row rows[] = {{"phone gateway", bound_service_ports().mobile, settings().mobilePort},
                      {"image service", bound_service_ports().imagen, settings().imagen.port}};
  settings().tunnelEnabled = true;
  for (const Row& r : rows) {
    // Written straight into the settings, past the checks, to stand for a mapping that was made
    // before the service took its port.
    settings().tunnelMappings = {{"1", "web", 47010, true}};
    r.bound = 47010;
    r.setting = 47020;  // the user's edit, saved but not yet bound
    // Both ports are refused: 47010 because the service still listens there, 47020 because it will
    // after its next start.
    EXPECT_EQ(refusal(tunnel_add_mapping(*app, *state, "other", 47010)), kInternalPort) << r.what;
    EXPECT_EQ(refusal(tunnel_add_mapping(*app, *state, "other", 47020)), kInternalPort) << r.what;
    EXPECT_EQ(lookup_tunnel_port(*app, "web"), std::nullopt) << r.what << ": an older mapping serves no stream";
    // Zero stands for no bound port. With the setting moved to 47030 as well, nothing claims 47010
    // any longer and the old mapping serves again. It also keeps the value from reaching the next
    // row.
    r.bound = 0;
    r.setting = 47030;
    EXPECT_EQ(lookup_tunnel_port(*app, "web"), std::optional<uint16_t>(47010)) << r.what;
  }
}

TEST_F(Mappings, LookupFindsTheFirstEnabledMappingWhileTheSwitchIsOn) {
  settings().tunnelMappings = {{"1", "web", 3000, false}, {"2", "WEB", 3001, true}, {"3", "web", 3002, true}};
  EXPECT_EQ(lookup_tunnel_port(*app, "web"), std::nullopt) << "switch off";
  settings().tunnelEnabled = true;
  // Mapping 1 matches but is disabled, so the search goes on to mapping 2, whose capitals do not
  // matter, and stops before mapping 3: the answer is 3001.
  EXPECT_EQ(lookup_tunnel_port(*app, "Web"), std::optional<uint16_t>(3001));
  EXPECT_EQ(lookup_tunnel_port(*app, "nothing"), std::nullopt);
  EXPECT_EQ(lookup_tunnel_port(*app, ""), std::nullopt);
}

TEST_F(Mappings, EverySuccessfulChangeRestartsTheLinkEvenWhenNothingChanged) {
  const std::string id = add("web", 3000);
  // No link runs here; the flag and the list are set by hand, so that the restart has something to
  // clear.
  state->online->store(true);
  {
    std::lock_guard lock(state->active->mu);
    state->active->value = {"web"};
  }
  const uint64_t g = state->generation->load();
  // Removing an unknown id succeeds, unlike toggling or updating one, and still counts as a
  // change: the generation moves and the online state is reset.
  auto st = tunnel_remove_mapping(*app, *state, "not-there");
  ASSERT_TRUE(st);
  EXPECT_EQ(state->generation->load(), g + 1);
  EXPECT_FALSE(st->online);
  EXPECT_TRUE(state->active->value.empty());
  // The mapping is enabled already, yet the generation moves again, because the restart does not
  // depend on a difference.
  ASSERT_TRUE(tunnel_toggle_mapping(*app, *state, id, true));  // already on
  EXPECT_EQ(state->generation->load(), g + 2);
  ASSERT_TRUE(tunnel_set_secret(*app, *state, ""));
  EXPECT_EQ(state->generation->load(), g + 3);
}

TEST_F(Mappings, NoLinkStartsWithoutTheRelayOrWithABlankRelayUrl) {
  settings().mobileRelayUrl = "ws://127.0.0.1:1";
  // The change itself succeeds even though no link can start; the switch is saved whatever the
  // relay settings are.
  ASSERT_TRUE(tunnel_set_master_switch(*app, *state, true));
  EXPECT_FALSE(link_running()) << "relay off";
  settings().mobileRelayEnabled = true;
  settings().mobileRelayUrl = "  \t ";
  ASSERT_TRUE(tunnel_set_master_switch(*app, *state, true));
  EXPECT_FALSE(link_running()) << "blank relay URL";
}

TEST_F(Mappings, AFailedSaveAnswersItsTextAndKeepsTheChangeInMemory) {
  std::filesystem::remove_all(config_path());
  // A directory that is not empty now stands where the settings file belongs, so it can be neither
  // written nor replaced by a file.
  std::filesystem::create_directories(config_path() / "inside");
  const uint64_t g = state->generation->load();
  auto st = tunnel_add_mapping(*app, *state, "web", 3000);
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().empty());
  EXPECT_EQ(settings().tunnelMappings.size(), 1u);
  // The restart comes after the save, so a failed save leaves the running link on its old
  // generation although the mapping is already in memory.
  EXPECT_EQ(state->generation->load(), g);
}

// Eight threads restart 50 times each, 400 in all. Moving the generation and running the start
// step must form one unit: if two threads both moved it before either read it, both would start
// under the same number.
TEST(Restart, ConcurrentRestartsStartEachGenerationOnce) {
  TunnelState state;
  std::mutex mu;
  std::vector<uint64_t> started;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        restart_tunnel_link(state, true, [&] {
          // What start_tunnel_link does first: read the generation it runs under.
          const uint64_t g = state.generation->load();
          // Giving up the processor here widens the gap in which another restart could slip in
          // between.
          std::this_thread::yield();
          std::lock_guard lock(mu);
          started.push_back(g);
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> distinct(started.begin(), started.end());
  EXPECT_EQ(started.size(), 400u);
  // A generation started twice would make the set smaller than the vector, and a skipped one would
  // do the same, since the counter ends at exactly 400.
  EXPECT_EQ(distinct.size(), 400u);
  EXPECT_EQ(state.generation->load(), 400u);
}

}  // namespace
}  // namespace quelt_lib::tunnel
