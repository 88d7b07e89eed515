// The image settings commands: masks, the global save and its endpoint path, profiles added,
// changed, activated and deleted, the announcements, and keys that never leave the backend.
#include "imagen/settings_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "mcp/mcp_config.hpp"
#include "state/app_state.hpp"
#include "support/command_body.hpp"
#include "support/temp_home.hpp"
#include "support/ui_capture.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;
using quelt_lib::AppState;
using quelt_lib::Config;
using quelt_lib::ImagenProviderProfile;
using quelt_lib::ImagenSettings;

// Runs the image settings commands by name against one AppState and checks what each leaves
// behind. The constructor hands the state to the registry and installs the command bodies; call()
// and view() then send a command its JSON arguments and give back the answer. Tests compare three
// results of a command: the settings in memory through stored(), the saved file through on_disk(),
// and the announced events through updates(). Several tests first write to stored() directly,
// which neither saves nor announces, to begin from a state of their choosing. Within a test the
// commands build on each other, so their order matters.
class ImagenSettingsCommands : public testing::Test {
 protected:
  ImagenSettingsCommands() {
    app = std::make_shared<AppState>(Config{});
    registry.manage(app);
    imagen::install_imagen_settings_commands();
  }
  // Bodies are installed by name outside this object, so they would outlive it. Each of these
  // names is set back to null; a command added to the installer needs its name in this list too.
  ~ImagenSettingsCommands() override {
    for (const char* name : {"imagen_settings_get", "imagen_settings_save", "imagen_profile_upsert",
                             "imagen_profile_activate", "imagen_profile_delete", "imagen_test_connection",
                             "imagen_mcp_status"}) {
      quelt_lib::install_command_body(name, nullptr);
    }
  }

  // Flattens the outcome into one string. The tests tell the two apart by its start: a JSON object
  // begins with "{", a refusal with "error: " and then the message.
  std::string call(const std::string& name, const std::string& args) {
    return answer_text(call_body(name, args, registry));
  }
  // For commands that must succeed. It uses EXPECT because gtest's ASSERT macros only work in
  // functions returning void; after a failure the caller gets a null JSON value and goes on.
  json::ordered_json view(const std::string& name, const std::string& args) {
    quelt_lib::CommandResult r = call_body(name, args, registry);
    EXPECT_TRUE(r) << name << " " << args << ": " << (r ? "" : r.error());
    return r ? *r : json::ordered_json();
  }
  // A reference into the live settings that the commands also work on, so a test can seed them as
  // well as read them.
  ImagenSettings& stored() { return app->config.value.settings.imagen; }
  // A file that is missing or can't be read comes back as an empty string, which is how a test
  // sees that nothing was saved.
  std::string on_disk() {
    auto text = quelt_lib::core::read_file(quelt_lib::config_path());
    return text ? *text : "";
  }
  // `extra` is pasted behind the profile object and before the closing brace, so it must start
  // with a comma: `,"activate":true` gives {"profile":{...},"activate":true}.
  std::string upsert(const std::string& profile, const std::string& extra = "") {
    return call("imagen_profile_upsert", R"({"profile":)" + profile + extra + "}");
  }
  void add(const std::string& id, const std::string& key) {
    ASSERT_EQ(upsert(R"({"id":")" + id + R"(","name":"n )" + id + R"(","baseUrl":"https://)" + id +
                     R"(.example","apiKey":")" + key + R"(","model":"m","mode":"sync"})")
                  .substr(0, 1),
              "{");
  }
  // Gives the JSON payloads of the settings events in the order they were sent. The prefix with
  // its trailing space is 24 characters long, so substr(24) starts at the payload; a changed event
  // name needs both places changed.
  std::vector<std::string> updates() {
    std::lock_guard lock(ui.mu);
    std::vector<std::string> out;
    for (const std::string& e : ui.events) {
      if (e.starts_with("imagen:settings-updated ")) out.push_back(e.substr(24));
    }
    return out;
  }

  // Members are built from the top down and destroyed in reverse, so the temporary home is there
  // before the rest and goes last.
  TempHome home;
  UiCapture ui;
  quelt_lib::StateRegistry registry;
  // Shared with the registry, so that stored() sees the same settings the commands change.
  std::shared_ptr<AppState> app;
};

// A save with global fields only and no endpoint, with values inside the accepted ranges.
const char* kGlobal = R"({"size":"16:9","defaultN":2,"port":2048,"mcpEnabled":false})";

// Each row is one save on top of the same seeded settings. The rows sit at the edges: port 1023 is
// refused and 1024 taken, while a count outside 1 to 4 is not refused but moved to the nearer end,
// 0 to 1 and 9 to 4.
TEST_F(ImagenSettingsCommands, SaveChecksThePortAndSizeAndClampsTheCount) {
  struct Case {
    std::string settings;
    std::string error;  // empty: accepted
    // Called only for accepted rows, so refused rows may leave it null. An accepted row needs one,
    // since calling an empty std::function throws.
    std::function<void(const ImagenSettings&)> check;
  } cases[] = {
      {R"({"port":1023})", imagen::kPortTooLow, nullptr},
      {R"({"port":1024,"mcpEnabled":false})", "", [](const ImagenSettings& s) { EXPECT_EQ(s.port, 1024); }},
      {R"({"size":"4x","mcpEnabled":false})", std::string(imagen::kSizeInvalid) + "4x", nullptr},
      {R"({"size":" auto ","mcpEnabled":false})", "", [](const ImagenSettings& s) { EXPECT_EQ(s.size, "auto"); }},
      {R"({"defaultN":0,"mcpEnabled":false})", "", [](const ImagenSettings& s) { EXPECT_EQ(s.defaultN, 1u); }},
      {R"({"defaultN":9,"mcpEnabled":false})", "", [](const ImagenSettings& s) { EXPECT_EQ(s.defaultN, 4u); }},
      {R"({"mcpEnabled":false})", "",
       [](const ImagenSettings& s) {
         // The seeded port was 3000 and the request names none, so a save takes the default for an
         // omitted field and does not keep the stored value.
         EXPECT_EQ(s.port, 45915);
         EXPECT_EQ(s.size, "1024x1024");
         // The presets were emptied before the save, so these three are the defaults coming back.
         // The ASSERT guards the index below and leaves only this lambda when it fails.
         ASSERT_EQ(s.stylePresets.size(), 3u);
         EXPECT_EQ(s.stylePresets[0].id, "sp_film");
       }},
      {R"({"defaultN":"2"})", "invalid args `settings`", nullptr},
      {R"({"port":null})", "invalid args `settings`", nullptr},
  };
  // The seed differs from the defaults (port 3000, no presets), so a value that was kept can be
  // told from one that was filled in.
  for (const Case& c : cases) {
    stored() = ImagenSettings{};
    stored().port = 3000;
    stored().stylePresets.clear();
    stored().token = "tok";
    // Taken after seeding, as text of the whole settings, so a refused save that changed even one
    // written field shows up.
    const std::string before = json::to_compact(quelt_lib::write_imagen_settings(stored()));
    std::string answer = call("imagen_settings_save", R"({"settings":)" + c.settings + "}");
    if (!c.error.empty()) {
      // Only the start is compared: a row may give just the head of a message, as with the
      // argument errors.
      EXPECT_TRUE(answer.starts_with("error: " + c.error)) << c.settings << " -> " << answer;
      EXPECT_EQ(json::to_compact(quelt_lib::write_imagen_settings(stored())), before) << c.settings;
    } else {
      EXPECT_EQ(answer.substr(0, 1), "{") << c.settings << " -> " << answer;
      c.check(stored());
      EXPECT_EQ(stored().token, "tok") << "a stored token stays";
    }
  }
}

// Two refused saves, one that creates a profile and one that finds it there. Each step relies on
// the state left by the one before, so they can't be reordered.
TEST_F(ImagenSettingsCommands, SaveTakesAnEndpointOnlyWhileNoProfileExists) {
  // A mode with spaces is refused here, unlike in the profile form.
  EXPECT_EQ(call("imagen_settings_save",
                 R"({"settings":{"baseUrl":"https://a.example","mode":" gemini ","mcpEnabled":false}})"),
            std::string("error: ") + imagen::kModeInvalid);
  // The address in the refused request was valid, yet no profile was made from it: the mode is
  // checked before anything is stored.
  EXPECT_TRUE(stored().profiles.empty());
  EXPECT_TRUE(call("imagen_settings_save",
                   R"({"settings":{"baseUrl":"https://a.example","mode":"sync","extraBody":"[1]","mcpEnabled":false}})")
                  .starts_with("error: 自定义请求体必须是 JSON 对象"));

  // Spaces around the address, key and model are cut off, and a blank proxy is accepted. The
  // address keeps its trailing slash, as the check after the next save shows.
  json::ordered_json v = view("imagen_settings_save",
                              R"({"settings":{"baseUrl":" https://a.example/ ","apiKey":" sk-first-key ","model":" gpt ",)"
                              R"("mode":"async","proxyUrl":" ","mcpEnabled":false}})");
  // The endpoint is turned into a profile with a fixed id, which becomes the active one in the
  // same save.
  ASSERT_EQ(stored().profiles.size(), 1u);
  EXPECT_EQ(stored().profiles[0].id, "p_migrated");
  EXPECT_EQ(stored().activeProfileId, "p_migrated");
  EXPECT_EQ(stored().profiles[0].apiKey, "sk-first-key");
  EXPECT_EQ(stored().profiles[0].model, "gpt");
  EXPECT_EQ(stored().profiles[0].mode, "async");
  EXPECT_EQ(v["activeProfileId"], "p_migrated");
  EXPECT_FALSE(stored().token.empty()) << "an empty token is made on save";
  EXPECT_EQ(stored().token.size(), 36u);

  // Now a profile exists: endpoint fields and clearApiKey are ignored.
  view("imagen_settings_save",
       R"({"settings":{"baseUrl":"https://b.example","apiKey":"other","mode":"bogus","mcpEnabled":false},"clearApiKey":true})");
  // The "bogus" mode did not even cause an error, so with a profile present the endpoint fields
  // are not checked either. Changing an endpoint then goes through the profile commands.
  EXPECT_EQ(stored().baseUrl, "https://a.example/");
  EXPECT_EQ(stored().apiKey, "sk-first-key");
  EXPECT_NE(on_disk().find("sk-first-key"), std::string::npos) << "saved at once";
}

// Both halves send a blank key. The first has a stored key and must keep it; the second asks for
// clearing and must end up with none.
TEST_F(ImagenSettingsCommands, SaveKeepsOrClearsTheKeyOfALoneEndpoint) {
  stored().apiKey = "stored-key";
  // Without profiles and with a base address, the lone endpoint is migrated first: the key
  // belongs to "p_migrated" by the time the save looks, so the save leaves it as it is.
  stored().baseUrl = "";
  // A key of two spaces counts as blank, meaning "not given" and not "make it empty".
  view("imagen_settings_save", R"({"settings":{"baseUrl":"https://x.example","apiKey":"  ","mcpEnabled":false}})");
  EXPECT_EQ(stored().apiKey, "stored-key");

  // The first save may have left a profile behind, and with one present the endpoint fields below
  // would be ignored. Starting over brings back the state without profiles.
  stored() = ImagenSettings{};
  view("imagen_settings_save",
       R"({"settings":{"baseUrl":"https://x.example","apiKey":"","mcpEnabled":false},"clearApiKey":true})");
  EXPECT_EQ(stored().apiKey, "");
  // An endpoint without a key still becomes a profile; the address is enough.
  ASSERT_EQ(stored().profiles.size(), 1u);
  EXPECT_EQ(stored().profiles[0].apiKey, "");
}

// The first refused rows are wrong in several places at once, so the message shows which check
// comes first. A blank name, address and model together give the name message, so the order is
// name, address, model.
TEST_F(ImagenSettingsCommands, UpsertChecksInOrderThenAddsOrChanges) {
  struct Case {
    // An empty `error` does not mean accepted here, unlike in the save table: the answer must
    // still start with "error: ", whatever the message.
    std::string profile, error;
  } refused[] = {
      {R"({"name":" ","baseUrl":"","model":""})", imagen::kNameMissing},
      {R"({"name":"n","baseUrl":" ","model":""})", imagen::kBaseMissing},
      {R"({"name":"n","baseUrl":"u","model":" "})", imagen::kModelMissing},
      {R"({"name":"n","baseUrl":"u","model":"m","mode":"fast"})", imagen::kModeInvalid},
      {R"({"name":"n","baseUrl":"u","model":"m","mode":"sync","extraBody":"{"})", "自定义请求体 JSON 不合法: "},
      {R"({"name":"n","baseUrl":"u","model":"m","mode":"sync","proxyUrl":"ftp://p"})", ""},
      {R"({"name":1})", "invalid args `profile`"},
  };
  for (const Case& c : refused) {
    const std::string answer = upsert(c.profile);
    EXPECT_TRUE(answer.starts_with("error: " + c.error)) << c.profile << " -> " << answer;
  }
  // Checked once after all rows, so no refusal may have stored a profile or sent an event.
  EXPECT_TRUE(stored().profiles.empty());
  EXPECT_TRUE(updates().empty());

  // Two new ones: different ids, the first active because none was.
  ASSERT_EQ(upsert(R"({"name":" A ","baseUrl":" https://a.example ","apiKey":" key-a-123456 ","model":"m",)"
                   R"("mode":" gemini "})")
                .substr(0, 1),
            "{");
  ASSERT_EQ(upsert(R"({"name":"B","baseUrl":"https://b.example","apiKey":"key-b","model":"m","mode":"sync"})")
                .substr(0, 1),
            "{");
  ASSERT_EQ(stored().profiles.size(), 2u);
  // Copies, because the later upserts change the stored profiles and the test still needs the ids
  // as they were.
  const ImagenProviderProfile a = stored().profiles[0];
  const ImagenProviderProfile b = stored().profiles[1];
  EXPECT_NE(a.id, b.id);
  for (const auto& p : {a, b}) {
    // "p_" and eight more characters.
    EXPECT_EQ(p.id.size(), 10u) << p.id;
    EXPECT_TRUE(p.id.starts_with("p_")) << p.id;
  }
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.mode, "gemini");
  EXPECT_EQ(a.apiKey, "key-a-123456");
  // Adding B without `activate` left A active. The endpoint fields beside the profile list mirror
  // the active profile, which the next check reads.
  EXPECT_EQ(stored().activeProfileId, a.id);
  EXPECT_EQ(stored().baseUrl, "https://a.example");

  // Changing B with a blank key keeps it; `activate` makes it the active one.
  upsert(R"({"id":" )" + b.id + R"( ","name":"B2","baseUrl":"https://b2.example","apiKey":" ","model":"m2","mode":"async"})",
         R"(,"activate":true)");
  // The id was sent with spaces around it and still matched. The change happens in place: B stays
  // second in the list and no third profile appears.
  EXPECT_EQ(stored().profiles[1].name, "B2");
  EXPECT_EQ(stored().profiles[1].apiKey, "key-b");
  EXPECT_EQ(stored().activeProfileId, b.id);
  EXPECT_EQ(stored().apiKey, "key-b");
  EXPECT_EQ(stored().model, "m2");
  // clearApiKey empties it.
  upsert(R"({"id":")" + b.id + R"(","name":"B2","baseUrl":"https://b2.example","apiKey":"new","model":"m2","mode":"async"})",
         R"(,"clearApiKey":true)");
  // The request also carried the key "new", so clearApiKey wins over a key sent with it.
  EXPECT_EQ(stored().profiles[1].apiKey, "");
  EXPECT_EQ(stored().apiKey, "");
  // Two additions and two changes, one event each; the refused requests added none.
  EXPECT_EQ(updates().size(), 4u);
}

// The active profile moves from "one" to "two", back to "one", on to "three" and finally to none,
// and the mirrored endpoint fields are checked along the way.
TEST_F(ImagenSettingsCommands, ActivateAndDeleteFindIdsWithSpacesAroundThem) {
  add("one", "key-one-abcdef");
  add("two", "key-two-abcdef");
  add("three", "key-three-abc");
  EXPECT_EQ(stored().activeProfileId, "one");

  // The message names the id after trimming: " nope " is reported as nope.
  EXPECT_EQ(call("imagen_profile_activate", R"({"profileId":" nope "})"), "error: 渠道不存在：nope");
  EXPECT_EQ(call("imagen_profile_delete", R"({"profileId":"nope"})"), "error: 渠道不存在：nope");
  view("imagen_profile_activate", R"({"profileId":"  two "})");
  EXPECT_EQ(stored().activeProfileId, "two");
  EXPECT_EQ(stored().apiKey, "key-two-abcdef");

  // Deleting the active one makes the first remaining one active.
  view("imagen_profile_delete", R"({"profileId":" two"})");
  // "one" and "three" remain in their old order, which is why "one" takes over.
  ASSERT_EQ(stored().profiles.size(), 2u);
  EXPECT_EQ(stored().activeProfileId, "one");
  EXPECT_EQ(stored().baseUrl, "https://one.example");

  view("imagen_profile_delete", R"({"profileId":"one"})");
  // Changed in the profile alone, while the mirrored mode still comes from a profile added as
  // "sync". Finding "async" at the end shows that the delete takes model and mode from the last
  // profile before it goes.
  stored().profiles[0].mode = "async";
  json::ordered_json last = view("imagen_profile_delete", R"({"profileId":"three"})");
  EXPECT_TRUE(stored().profiles.empty());
  EXPECT_EQ(stored().activeProfileId, "");
  EXPECT_EQ(stored().baseUrl, "");
  EXPECT_EQ(stored().apiKey, "");
  EXPECT_EQ(stored().model, "m") << "model and mode stay";
  EXPECT_EQ(stored().mode, "async");
  EXPECT_EQ(last["hasApiKey"], false);
}

// Keys may leave only as a mask and a flag, in answers as well as in events. The test sends
// recognisable keys and then searches the texts for them.
TEST_F(ImagenSettingsCommands, EveryChangeIsAnnouncedAndNoViewCarriesAKey) {
  const std::string key = "sk-secret-4e5f6a7b8c9d";
  add("one", key);
  add("two", "sk-other-secret-key");
  ASSERT_EQ(updates().size(), 2u);
  json::ordered_json got = view("imagen_settings_get", "{}");
  EXPECT_EQ(updates().size(), 2u) << "a get announces nothing";
  view("imagen_profile_activate", R"({"profileId":"two"})");
  view("imagen_settings_save", std::string(R"({"settings":)") + kGlobal + "}");
  view("imagen_profile_delete", R"({"profileId":"two"})");
  // Two additions, an activation, a save and a deletion make five; the get in between adds none.
  ASSERT_EQ(updates().size(), 5u);

  EXPECT_EQ(got["apiKey"], "");
  EXPECT_EQ(got["profiles"][0]["apiKey"], "");
  EXPECT_EQ(got["profiles"][0]["hasApiKey"], true);
  // Four bullets and the last four characters: "sk-secret-4e5f6a7b8c9d" is shown as ••••8c9d.
  EXPECT_EQ(got["profiles"][0]["apiKeyMask"], "••••8c9d");
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  // Compares the order as well as the names, since ordered_json keeps members as they were
  // inserted. A field added to the view has to be added here at its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"baseUrl", "apiKey", "hasApiKey", "apiKeyMask", "model", "size",
                                            "quality", "defaultN", "mode", "proxyUrl", "extraBody",
                                            "activeProfileId", "profiles", "mcpEnabled", "port", "token", "hasToken",
                                            "tokenMask", "stylePresets"}));
  // The checks below need a real token: substr(32) throws on a shorter one, and searching for an
  // empty string always finds it.
  ASSERT_FALSE(stored().token.empty());
  EXPECT_EQ(got["token"], "");
  EXPECT_EQ(got["hasToken"], true);
  // A generated token has 36 characters, so substr(32) is its last four. The view was taken before
  // the save, so a match also shows that the save kept the token.
  EXPECT_EQ(got["tokenMask"], "••••" + stored().token.substr(32));
  for (const std::string& payload : updates()) {
    EXPECT_EQ(payload.find(stored().token), std::string::npos);
    EXPECT_EQ(payload.find(key), std::string::npos);
    EXPECT_EQ(payload.find("sk-other-secret-key"), std::string::npos);
  }
  // Searches the whole answer, so the key is found whichever field it might slip into.
  EXPECT_EQ(got.dump().find(key), std::string::npos);
}

// A client only ever holds blank keys and masks, so sending back what it was shown must not
// overwrite the real keys.
TEST_F(ImagenSettingsCommands, AViewSentBackUnchangedKeepsEveryKey) {
  add("one", "key-one-abcdef");
  add("two", "key-two-abcdef");
  json::ordered_json v = view("imagen_settings_get", "{}");
  view("imagen_settings_save", R"({"settings":)" + v.dump() + "}");
  for (const json::ordered_json& p : v["profiles"]) {
    // As shown, with a blank key and the view's extra members such as hasApiKey, which are
    // accepted.
    upsert(p.dump());
    // The mask it was shown, typed back into the key's field.
    json::ordered_json masked = p;
    // For "key-one-abcdef" this sends ••••cdef. Taken as a new key it would replace the real one.
    masked["apiKey"] = p["apiKeyMask"];
    upsert(masked.dump());
  }
  ASSERT_EQ(stored().profiles.size(), 2u);
  EXPECT_EQ(stored().profiles[0].apiKey, "key-one-abcdef");
  EXPECT_EQ(stored().profiles[1].apiKey, "key-two-abcdef");
  // None of these upserts asked to activate, so "one" is still active and its key still mirrored.
  EXPECT_EQ(stored().apiKey, "key-one-abcdef");

  // 清除密钥 sends the profile as shown with clearApiKey: only that key goes.
  json::ordered_json cleared =
      json::ordered_json::parse(upsert(v["profiles"][0].dump(), R"(,"clearApiKey":true)"));
  EXPECT_EQ(stored().profiles[0].apiKey, "");
  EXPECT_EQ(stored().profiles[0].name, "n one");
  EXPECT_EQ(stored().profiles[1].apiKey, "key-two-abcdef");
  EXPECT_EQ(stored().apiKey, "") << "the active copy follows";
  EXPECT_EQ(cleared["profiles"][0]["hasApiKey"], false);
  EXPECT_EQ(cleared["profiles"][0]["apiKeyMask"], "");
  // The key was stored twice, in the profile and in the active copy, so both must be gone from the
  // file.
  EXPECT_EQ(on_disk().find("key-one-abcdef"), std::string::npos);
}

// The settings are saved before the MCP file is touched, so an error answer here does not mean
// that nothing changed.
TEST_F(ImagenSettingsCommands, ASaveRegistersTheMcpEntryAndReportsWhenItCannot) {
  const auto mcp = quelt_lib::mcp::global_mcp_config_path();
  view("imagen_settings_save", R"({"settings":{"mcpEnabled":true}})");
  EXPECT_TRUE(quelt_lib::mcp::read_mcp_servers(mcp).contains("quelt-image"));
  ASSERT_EQ(updates().size(), 1u);

  // A broken file: the settings are saved all the same, the message is the answer, nothing is announced.
  ASSERT_TRUE(quelt_lib::core::atomic_write(mcp, "{broken").ok());
  // Port 4321 serves as a marker: finding it in memory and on disk proves the save happened in
  // spite of the error.
  const std::string answer = call("imagen_settings_save", R"({"settings":{"mcpEnabled":true,"port":4321}})");
  EXPECT_TRUE(answer.starts_with("error: MCP 配置文件解析失败")) << answer;
  EXPECT_EQ(stored().port, 4321);
  EXPECT_NE(on_disk().find("4321"), std::string::npos);
  // Still the single event of the first save.
  EXPECT_EQ(updates().size(), 1u);
}

// The endpoint is seeded without any profile, as older settings would hold it. The get shows it as
// an active profile, with "old-key-123456" masked to ••••3456, but builds that profile only in
// memory.
TEST_F(ImagenSettingsCommands, ALoneOldEndpointIsMigratedByTheFirstCommand) {
  stored().baseUrl = "https://generativelanguage.googleapis.com";
  stored().apiKey = "old-key-123456";
  json::ordered_json v = view("imagen_settings_get", "{}");
  EXPECT_EQ(v["activeProfileId"], "p_migrated");
  EXPECT_EQ(v["profiles"][0]["apiKeyMask"], "••••3456");
  EXPECT_EQ(on_disk(), "") << "a get saves nothing";
}

}  // namespace
}  // namespace quelt_test
