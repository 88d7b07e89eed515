// The settings commands: what update_settings keeps, what it saves, and which services it brings in
// line, compared with what they were last brought in line with.
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hooks/hook_install.hpp"
#include "index/mcp_entry.hpp"
#include "projects_fixture.hpp"

namespace quelt_lib::projects_test {
namespace {

// Sends settings through `update_settings` and reads the outcome from three sides: the answer, the
// saved file, and the work caused in the services. The service starters are replaced by recorders,
// so an effect shows as a moved generation counter, a recorded start or a queued index job.
// `update` calls the function directly with an AppliedSettings the test owns, which carries what
// was last applied from one call to the next; `invoke` goes through the command with JSON
// arguments instead. The tests on secrets compare the masked answer with the full values kept in
// the file.
class SettingsTest : public ProjectsTest {
 protected:
  // The generations of the services and the starts, as moved by one update.
  struct Effects {
    // The counters are differences, not absolute values, so a default `Effects{}` means that the
    // update touched no service.
    uint64_t gateway = 0;
    uint64_t relay = 0;
    uint64_t tunnel = 0;
    // In the order of the calls; the comparison below is member by member, so the relay starting
    // after the tunnel would not equal the expected list.
    std::vector<std::string> starts;
    bool operator==(const Effects&) const = default;
    // Lets GoogleTest print a readable value when a comparison fails.
    friend std::ostream& operator<<(std::ostream& os, const Effects& e) {
      os << "{gateway +" << e.gateway << ", relay +" << e.relay << ", tunnel +" << e.tunnel << ", starts";
      for (const std::string& s : e.starts) os << " " << s;
      return os << "}";
    }
  };

  // The result points to `applied` and to the fixture's services and owns none of them, so both
  // must outlive it.
  SettingsServices services(AppliedSettings& applied) {
    SettingsServices s;
    s.index = index.get();
    s.mobile = mobile.get();
    s.tunnel = tunnel.get();
    s.applied = &applied;
    // The recorders only note a name and move no counter. That is why a gateway switched on is
    // expected as a start with a gateway difference of 0.
    s.starters.startMobileGateway = [this](platform::App&) { starts_.push_back("gateway"); };
    s.starters.startMobileRelay = [this](platform::App&) { starts_.push_back("relay"); };
    s.starters.startTunnelLink = [this](platform::App&) { starts_.push_back("tunnel"); };
    return s;
  }

  // Runs one update and reports what it did to the services.
  Effects update(AppliedSettings& applied, const Settings& sent, CommandResult* result = nullptr) {
    // Read before the update, to be subtracted from the values after it.
    const uint64_t g = mobile->gatewayGen->load(), r = mobile->relayGen->load(),
                   t = tunnel->generation->load();
    // Drops the starts of earlier updates, so the report covers this one alone.
    starts_.clear();
    SettingsServices s = services(applied);
    CommandResult answer = update_settings(app, *state, sent, s);
    // Done after the update and only on request; callers that pass no `result` look at the effects
    // alone.
    if (result) *result = std::move(answer);
    return Effects{mobile->gatewayGen->load() - g, mobile->relayGen->load() - r,
                   tunnel->generation->load() - t, starts_};
  }

  // Names of the registered projects whose folder has a `quelt-index` entry.
  std::set<std::string> indexed_projects() {
    // A set, so the checks do not depend on the order of the projects.
    std::set<std::string> out;
    for (const ProjectEntry& p : config().projects) {
      std::error_code ec;
      // A project without the file counts as not indexed. The test comes first because there would
      // be nothing to read.
      if (!fs::exists(mcp_file(p.path), ec)) continue;
      if (read_json(mcp_file(p.path))["mcpServers"].contains("quelt-index")) out.insert(p.name);
    }
    return out;
  }

  // Filled by the recorders from `services` and emptied at the start of each `update`.
  std::vector<std::string> starts_;
};

TEST_F(SettingsTest, GetConfigAnswersTheWholeConfiguration) {
  Config c;
  c.projects = {entry("/p", "p")};
  c.titleOverrides = {{"s1", "标题"}};
  set_config(c);
  Answer a = invoke("get_config", ordered_json::object());
  ASSERT_TRUE(a.ok) << a.payload;
  // Compares the text itself, so a missing member or another order of keys fails. No secret is set
  // here, so masking has nothing to hide.
  EXPECT_EQ(a.payload, core::json::to_compact(config_to_value(c)));
}

// Every answer that carries the configuration carries its credentials masked: the page learns that
// one is set and its last four characters, never more of it.
TEST_F(SettingsTest, NoAnswerOfTheConfigurationCarriesAStoredSecret) {
  // Nothing like the names and values around them, so that a hit is a leak.
  const std::string keyA = "sk-Q7vLw2Xk9TjHq2Pz";
  const std::string keyB = "sk-R3mBv8Kx1Qm6RfZ4";
  const std::string token = "0f0e4f5a-6d2b-4b8e-9a51-3c3f1b2d9e77";
  const std::string tunnelSecret = "Zq8vR3mLw2Xk9Tj";
  Config stored;
  stored.settings.tunnelSecret = tunnelSecret;
  stored.settings.imagen.profiles = {{"pa", "a", "https://a.example", keyA, "m", "sync", "", ""},
                                     {"pb", "b", "https://b.example", keyB, "m", "sync", "", ""}};
  stored.settings.imagen.activeProfileId = "pa";
  // Copies the active profile's key into the settings' own `apiKey`, which puts keyA in two
  // places. The token is set afterwards, so that it holds whatever this call writes.
  apply_active_imagen_profile(stored.settings.imagen);
  stored.settings.imagen.token = token;
  set_config(stored);

  const fs::path project = folder("masked");
  Settings sent = stored.settings;
  sent.theme = "dark";
  // The commands run in this order on one configuration, so the later ones also show that an
  // earlier answer did not blank the stored values.
  struct Command {
    const char* name;
    ordered_json args;
  } const commands[] = {
      {"get_config", ordered_json::object()},
      {"update_settings", {{"settings", write_settings(sent)}}},
      {"add_project", {{"path", project.string()}}},
  };
  // `holder` picks the object inside the settings that has `field`. It returns a reference into
  // its argument, so that JSON has to stay alive while the reference is used.
  struct Secret {
    const char* what;
    std::string value;
    std::function<const ordered_json&(const ordered_json& settings)> holder;
    const char* field;
  };
  // The lambdas spell out their return type because without it they would return a copy, and the
  // reference handed on by std::function would dangle.
  const Secret secrets[] = {
      {"tunnel secret", tunnelSecret, [](const ordered_json& s) -> const ordered_json& { return s; }, "tunnelSecret"},
      {"active key", keyA, [](const ordered_json& s) -> const ordered_json& { return s["imagen"]; }, "apiKey"},
      {"first profile's key", keyA, [](const ordered_json& s) -> const ordered_json& { return s["imagen"]["profiles"][0]; },
       "apiKey"},
      {"second profile's key", keyB,
       [](const ordered_json& s) -> const ordered_json& { return s["imagen"]["profiles"][1]; }, "apiKey"},
      {"image service token", token, [](const ordered_json& s) -> const ordered_json& { return s["imagen"]; }, "token"},
  };
  for (const Command& c : commands) {
    Answer a = invoke(c.name, c.args);
    ASSERT_TRUE(a.ok) << c.name << ": " << a.payload;
    // A named copy, since the references from `holder` point into it.
    const ordered_json settings = a.json()["settings"];
    for (const Secret& secret : secrets) {
      SCOPED_TRACE(std::string(c.name) + ", " + secret.what);
      // Slides a window of five characters over the secret: the mask may show the last four, so
      // five in a row is the shortest run that must not appear. A 19-character key gives 15
      // windows, starting at 0 to 14. Writing the bound as a sum keeps a short value from wrapping
      // the unsigned size.
      for (size_t at = 0; at + 5 <= secret.value.size(); ++at) {
        ASSERT_EQ(a.payload.find(secret.value.substr(at, 5)), std::string::npos) << secret.value.substr(at, 5);
      }
      const ordered_json& holder = secret.holder(settings);
      std::string field = secret.field;
      // Builds the names of the two extra fields: `apiKey` gives `hasApiKey` and `apiKeyMask`. The
      // arithmetic needs a lower-case ASCII letter in front.
      const std::string capital = std::string(1, char(field[0] - 'a' + 'A')) + field.substr(1);
      EXPECT_EQ(holder[field], "");
      EXPECT_EQ(holder["has" + capital], true);
      // For the tunnel secret this is four dots and `k9Tj`.
      EXPECT_EQ(holder[field + "Mask"], "••••" + secret.value.substr(secret.value.size() - 4));
    }
  }
  // Nothing of it was lost on the way: the store and the file keep every secret.
  const ordered_json saved = read_json(config_path())["settings"];
  EXPECT_EQ(saved["tunnelSecret"], tunnelSecret);
  EXPECT_EQ(saved["imagen"]["token"], token);
  EXPECT_EQ(saved["imagen"]["profiles"][1]["apiKey"], keyB);
  // The active key is whole in memory too, not just in the file.
  EXPECT_EQ(config().settings.imagen.apiKey, keyA);
}

// The page sends back what it was shown: the masks and blanks, and the has/mask fields it does
// not know are not part of the record.
TEST_F(SettingsTest, ASaveOfTheMaskedSettingsKeepsEverySecret) {
  Config stored;
  stored.settings.tunnelSecret = "tunnel-secret-for-the-relay";
  stored.settings.imagen.profiles = {{"pa", "a", "https://a.example", "sk-live-profile-a-0123456789", "m", "sync", "", ""}};
  stored.settings.imagen.activeProfileId = "pa";
  apply_active_imagen_profile(stored.settings.imagen);
  stored.settings.imagen.token = "0f0e4f5a-6d2b-4b8e-9a51-3c3f1b2d9e77";
  set_config(stored);

  Answer shown = invoke("get_config", ordered_json::object());
  ASSERT_TRUE(shown.ok) << shown.payload;
  // Taken from the answer and not built from `stored`, so it has the blanks and the extra fields
  // that a real page would send back.
  ordered_json page = shown.json()["settings"];
  page["theme"] = "dark";
  Answer saved = invoke("update_settings", {{"settings", page}});
  ASSERT_TRUE(saved.ok) << saved.payload;
  EXPECT_EQ(saved.json()["settings"]["theme"], "dark");

  Settings expected = stored.settings;
  expected.theme = "dark";
  // Compares the whole settings object: a secret overwritten by its blank fails, and so does a
  // mask field that slipped into the file.
  EXPECT_EQ(read_json(config_path())["settings"], write_settings(expected));
}

// The relay's change restarts the tunnel link: what the old link's relay had said is gone with it.
TEST_F(SettingsTest, ARelayChangeTakesTheTunnelLinkOffline) {
  Config start;
  start.settings.mobileRelayEnabled = true;
  start.settings.tunnelEnabled = true;
  start.settings.mobileRelayUrl = "wss://r";
  set_config(start);
  // Set by hand, as if the link were up and served `web`; otherwise the checks at the end would
  // hold without any work being done.
  tunnel->online->store(true);
  {
    std::lock_guard lock(tunnel->active->mu);
    tunnel->active->value = {"web"};
  }
  Settings sent = start.settings;
  sent.mobileRelayUrl = "wss://other";
  AppliedSettings applied;
  // Relay and tunnel each move by one and start again, the relay first. The gateway does not
  // depend on the relay's URL and stays as it was.
  EXPECT_EQ(update(applied, sent), (Effects{0, 1, 1, {"relay", "tunnel"}}));
  EXPECT_FALSE(tunnel->online->load());
  EXPECT_TRUE(tunnel->active->value.empty());
}

// Five members are sent with values other than the stored ones and have to be ignored. Theme and
// hook port are sent along as ordinary members, to show that the rest of the same update is still
// saved.
TEST_F(SettingsTest, TheMembersWithCommandsOfTheirOwnKeepTheirStoredValues) {
  Config stored;
  stored.settings.tunnelEnabled = true;
  stored.settings.tunnelSecret = "stored-secret";
  stored.settings.tunnelMappings = {{"m1", "demo", 3000, true}};
  stored.settings.imagen.model = "stored-model";
  stored.settings.prototypeServers = {{"s1", "web", "host", 22, "", "/var/www", "https://x"}};
  set_config(stored);

  Settings sent = stored.settings;
  sent.tunnelEnabled = false;
  sent.tunnelSecret = "sent-secret";
  sent.tunnelMappings.clear();
  sent.imagen.model = "sent-model";
  sent.prototypeServers.clear();
  sent.theme = "dark";
  sent.hookPort = 46000;
  Answer a = invoke("update_settings", {{"settings", write_settings(sent)}});
  ASSERT_TRUE(a.ok) << a.payload;

  // Starts from the stored settings and takes over just the two ordinary changes.
  Settings expected = stored.settings;
  expected.theme = "dark";
  expected.hookPort = 46000;
  // The answer has the masked form and the file the full one, so the same expectation is written
  // in two ways.
  EXPECT_EQ(a.json()["settings"], write_settings(expected, SecretForm::Masked));
  EXPECT_EQ(read_json(config_path())["settings"], write_settings(expected));
}

// The arguments are read in full before the stored values replace some of them. A bad value in
// `imagen` or `tunnelEnabled` is therefore an error, although a good one there would have been
// discarded.
TEST_F(SettingsTest, AnUnreadableValueIsAnArgumentErrorEvenWhereItWouldBeDropped) {
  Config stored;
  set_config(stored);
  const std::string before = read_text(config_path());
  ordered_json sent = write_settings(stored.settings);
  struct Case {
    std::string what;
    // Works on a copy of the valid settings, so each case has one defect.
    std::function<void(ordered_json&)> spoil;
  };
  // 70000 is above 65535, the highest port number; the other two cases are a missing member and a
  // wrong type.
  const Case cases[] = {
      {"a port outside the image settings' range", [](ordered_json& s) { s["imagen"]["port"] = 70000; }},
      {"no theme", [](ordered_json& s) { s.erase("theme"); }},
      {"a tunnel switch that is not a boolean", [](ordered_json& s) { s["tunnelEnabled"] = "yes"; }},
  };
  for (const Case& c : cases) {
    ordered_json spoilt = sent;
    c.spoil(spoilt);
    Answer a = invoke("update_settings", {{"settings", spoilt}});
    EXPECT_FALSE(a.ok) << c.what;
    // With position 0, rfind looks only at the beginning, so this asks whether the message starts
    // with the prefix. The reason after it is left open.
    EXPECT_EQ(a.payload.rfind("invalid args `settings` for command `update_settings`: ", 0), 0u) << a.payload;
  }
  // Checked once for the three cases, as none of them may write.
  EXPECT_EQ(read_text(config_path()), before);
}

TEST_F(SettingsTest, OnlyTheServicesWhoseSettingsChangedAreReapplied) {
  const fs::path one = folder("one");
  const fs::path two = folder("two");
  struct Case {
    const char* what;
    // Changes the default settings into the stored ones; `sent` then changes a copy of those, so a
    // case names just what differs.
    std::function<void(Settings&)> stored;
    std::function<void(Settings&)> sent;
    bool projects = true;
    // Whether both folders have an index entry before the update, independent of what the stored
    // switch says.
    bool entriesBefore = false;
    std::set<std::string> entriesAfter;
    std::vector<std::string> jobs;  // "scan <name>" / "drop <name>"
    Effects effects;
  };
  auto nothing = [](Settings&) {};
  const Case cases[] = {
      {"index on to off", [](Settings& s) { s.indexEnabled = true; }, [](Settings& s) { s.indexEnabled = false; },
       true, true, {"one"}, {"drop one", "drop two"}, {}},
      {"index off to on", nothing, [](Settings& s) { s.indexEnabled = true; }, true, false, {"one", "two"},
       {"scan one", "scan two"}, {}},
      {"index off to on without projects", nothing, [](Settings& s) { s.indexEnabled = true; }, false, false, {}, {},
       {}},
      {"index sent unchanged", [](Settings& s) { s.indexEnabled = true; }, [](Settings& s) { s.indexEnabled = true; },
       true, false, {}, {}, {}},
      {"a new port for a running gateway", [](Settings& s) { s.mobileEnabled = true; },
       [](Settings& s) { s.mobileEnabled = true; s.mobilePort = 46001; }, true, false, {}, {}, {}},
      {"gateway off to on", nothing, [](Settings& s) { s.mobileEnabled = true; }, true, false, {}, {},
       {0, 0, 0, {"gateway"}}},
      {"gateway on to off", [](Settings& s) { s.mobileEnabled = true; }, [](Settings& s) { s.mobileEnabled = false; }, true, false, {}, {}, {1, 0, 0, {}}},
      {"relay URL changed while the relay is off", nothing, [](Settings& s) { s.mobileRelayUrl = "wss://new"; }, true,
       false, {}, {}, {}},
      {"relay on to off with the tunnel on",
       [](Settings& s) { s.mobileRelayEnabled = true; s.tunnelEnabled = true; s.mobileRelayUrl = "wss://r"; },
       [](Settings& s) { s.mobileRelayEnabled = false; s.mobileRelayUrl = "wss://r"; }, true, false, {}, {},
       {0, 1, 1, {}}},
      {"relay URL changed with relay and tunnel on",
       [](Settings& s) { s.mobileRelayEnabled = true; s.tunnelEnabled = true; s.mobileRelayUrl = "wss://r"; },
       [](Settings& s) { s.mobileRelayEnabled = true; s.mobileRelayUrl = "wss://r/"; }, true, false, {}, {},
       {0, 1, 1, {"relay", "tunnel"}}},
      {"relay off to on with the tunnel off", nothing,
       [](Settings& s) { s.mobileRelayEnabled = true; s.mobileRelayUrl = "wss://r"; }, true, false, {}, {},
       {0, 1, 1, {"relay"}}},
      {"a new hook port", nothing, [](Settings& s) { s.hookPort = 46002; }, true, false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config start;
    c.stored(start.settings);
    if (c.projects) {
      // The extra `true` sets `one` apart: when indexing goes off both projects get a drop job,
      // but `one` keeps its entry and `two` loses it.
      start.projects = {entry(one.string(), "one", true), entry(two.string(), "two")};
    }
    set_config(start);
    for (const fs::path& p : {one, two}) {
      // The folders are shared by the cases, so entries written by the case before have to go
      // first.
      fs::remove_all(p / ".agents");
      if (c.entriesBefore) {
        ASSERT_TRUE(index::install_index_mcp_entry(p.string()).ok());
      }
    }
    (void)jobs();
    Settings sent = start.settings;
    c.sent(sent);

    // A new object has nothing applied yet, and the update then measures against the settings
    // stored before it. This is why sending the index switch unchanged causes no work.
    AppliedSettings applied;
    // Begins as a failure, so an update that does not fill it in cannot pass the next check.
    CommandResult answer = core::fail("not run");
    EXPECT_EQ(update(applied, sent, &answer), c.effects);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(indexed_projects(), c.entriesAfter);
    std::vector<std::string> named;
    // A copy, because the text is edited: the job names the full folder path, and replacing it
    // with the last part turns it into `drop one`, the form used in the table.
    for (std::string job : jobs()) {
      for (const fs::path& p : {one, two}) {
        const size_t at = job.find(p.string());
        if (at != std::string::npos) job.replace(at, p.string().size(), p.filename().string());
      }
      named.push_back(job);
    }
    EXPECT_EQ(named, c.jobs);

    Settings kept = sent;
    kept.tunnelEnabled = start.settings.tunnelEnabled;
    EXPECT_EQ((*answer)["settings"], write_settings(kept, SecretForm::Masked));
    // What the services did and what was saved are separate checks: a case without effects must
    // still be written to the file.
    EXPECT_EQ(read_json(config_path())["settings"], write_settings(kept));
  }
}

// A failed save keeps the new settings in memory, unapplied. The services follow what they were
// last brought in line with, so a retry of the same values applies them, and a return to the
// applied values applies nothing.
TEST_F(SettingsTest, AfterAFailedSaveTheServicesFollowTheValuesLastApplied) {
  const fs::path one = folder("solo");
  Config start;
  start.projects = {entry(one.string(), "solo")};
  set_config(start);
  // One object for the four updates below, since what it remembers between them is what this test
  // is about.
  AppliedSettings applied;

  Settings on = start.settings;
  on.indexEnabled = true;
  on.mobileEnabled = true;
  break_config_file();
  CommandResult failed = core::fail("not run");
  // No service may run on values that a restart would not find in the file.
  EXPECT_EQ(update(applied, on, &failed), Effects{});
  ASSERT_FALSE(failed.ok());
  // The text looked for says that the atomic write failed; the rest of the message is left open.
  EXPECT_NE(failed.error().find("原子写失败"), std::string::npos) << failed.error();
  EXPECT_TRUE(jobs().empty());
  EXPECT_FALSE(fs::exists(mcp_file(one)));
  Answer shown = invoke("get_config", ordered_json::object());
  EXPECT_TRUE(shown.json()["settings"]["indexEnabled"].get<bool>());
  EXPECT_TRUE(shown.json()["settings"]["mobileEnabled"].get<bool>());

  repair_config_file();
  CommandResult retried = core::fail("not run");
  // Memory already holds these values from the failed attempt, so a comparison with the stored
  // settings would see no change and leave the gateway off. The comparison with the applied ones
  // finds it still to be started.
  EXPECT_EQ(update(applied, on, &retried), (Effects{0, 0, 0, {"gateway"}}));
  ASSERT_TRUE(retried.ok()) << retried.error();
  // Reading the jobs also empties the list, which lets the check near the end see new ones only.
  EXPECT_EQ(jobs(), std::vector<std::string>{"scan " + one.string()});
  EXPECT_EQ(indexed_projects(), std::set<std::string>{"solo"});

  // Fail again going back off, then save the on values once more: the services already run them.
  break_config_file();
  Settings off = start.settings;
  // Memory now says off while the services still run with the on values, and the applied record
  // must stay with the services.
  EXPECT_EQ(update(applied, off), Effects{});
  repair_config_file();
  // Memory goes from off to on here, yet nothing is started twice, because the applied values were
  // on throughout.
  EXPECT_EQ(update(applied, on), Effects{});
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(indexed_projects(), std::set<std::string>{"solo"});
  // The save itself still takes place, even though there was nothing to apply.
  EXPECT_TRUE(read_json(config_path())["settings"]["indexEnabled"].get<bool>());
}

// A changed hookPort takes effect at the next start: until then new terminals and the hook entries
// name the port the hook server is bound to.
TEST_F(SettingsTest, AChangedHookPortLeavesTheBoundPortInUse) {
  // Three different ports keep the sources apart: 50001 is the stored setting, 50007 the port in
  // use, and 46000 the new setting.
  Config stored;
  stored.settings.hookPort = 50001;
  set_config(stored);
  state->hookPort.store(50007);  // what the server bound at start
  // Makes the hook commands available to `invoke`; their bodies are reset to null at the end of
  // the test.
  hooks::install_hook_commands();

  Settings sent = stored.settings;
  sent.hookPort = 46000;
  ASSERT_TRUE(invoke("update_settings", {{"settings", write_settings(sent)}}).ok);
  // The update writes the setting and leaves the state's port alone.
  EXPECT_EQ(state->hookPort.load(), 50007);
  Answer installed = invoke("install_hooks", ordered_json::object());
  ASSERT_TRUE(installed.ok) << installed.payload;
  const std::string entries = read_text(hooks::global_hooks_json_path());
  // Installing after the change is the point: the entries are written anew and must still take the
  // port from the state. The new number may not appear in them at all.
  EXPECT_NE(entries.find("--port 50007"), std::string::npos) << entries;
  EXPECT_EQ(entries.find("46000"), std::string::npos) << entries;
  for (const char* name : {"install_hooks", "uninstall_hooks", "hooks_status"}) install_command_body(name, nullptr);
}

}  // namespace
}  // namespace quelt_lib::projects_test
