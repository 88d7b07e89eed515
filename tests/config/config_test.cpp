/*
 * Pins how the app's JSON configuration is read, corrected, masked and written back. Text passes
 * through a strict reader into Config, and the writers turn that into JSON with a fixed key order,
 * which is why many checks compare whole strings. The root reader returns a result, while the
 * settings reader throws, so small helpers bring both to plain values or messages. The file tests
 * work in a temporary home and load before they save: loading leaves the disk alone, and the save
 * creates the file, overwrites it or first moves an unusable one aside.
 */
#include "config/config.hpp"
#include "config/secrets.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace fs = std::filesystem;
namespace json = quelt_lib::core::json;
using quelt_lib::Config;
using quelt_lib::Settings;

namespace {

// A temporary HOME and XDG_DATA_HOME for each test; config.json lives under data_dir_.
class ConfigFiles : public ::testing::Test {
 protected:
  // Must stay declared before data_dir_, whose initialiser reads it.
  quelt_test::TempHome home_;
  const fs::path data_dir_ = home_.data_home() / "quelt";

  fs::path config_file() const { return data_dir_ / "config.json"; }

  // Creates the folder first because ofstream does not. Binary mode keeps the bytes exact, and the
  // temporary stream closes at the end of the statement, so a load straight afterwards sees the
  // full text.
  void write_config_file(const std::string& bytes) {
    fs::create_directories(data_dir_);
    std::ofstream(config_file(), std::ios::binary) << bytes;
  }

  // Lists the files that a save has moved aside, recognised by their name prefix. The order is
  // whatever the directory gives, so callers check the count before they use the first one.
  std::vector<fs::path> broken_copies() const {
    std::vector<fs::path> out;
    // Iterating over a missing folder would throw; here it simply means that there are no copies.
    if (!fs::exists(data_dir_)) return out;
    for (const auto& entry : fs::directory_iterator(data_dir_)) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (entry.path().filename().string().rfind("config.json.broken-", 0) == 0) out.push_back(entry.path());
    }
    return out;
  }
};

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than a failure, so a test that relies on the content has to check for that.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Beside this file; found from the fixtures folder, as a cached build may name this file relatively.
std::string fixture_text() { return slurp(fs::path(QUELT_FIXTURES).parent_path() / "config" / "full_config.json"); }

// Uses EXPECT because the fatal ASSERT macros do not compile in a function that returns a value.
// After a failure the test goes on with a default value.
json::Value parse(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : json::Value();
}

// The reader's message without its " at line L column C".
std::string without_position(std::string message) {
  const size_t at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Reads a text that must be valid. If it is not, the test is marked as failed with the text shown,
// and an empty Config lets it continue.
Config read_ok(std::string_view text) {
  auto r = quelt_lib::read_config(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Config{};
}

// Turns the exception of the settings reader into its message, with an empty string for accepted
// input. The parsed value keeps repeated members, which is how the reader can still report a
// duplicate field.
std::string settings_error(std::string_view text) {
  try {
    quelt_lib::read_settings(parse(text));
  } catch (const json::ReadError& e) {
    return without_position(e.what());
  }
  return "";
}

// JSON text with every white-space byte outside strings removed.
std::string squeeze(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // The byte after a backslash is copied unseen, so an escaped quote does not end the string.
      // With {"a": "x\" y"} the space after the colon goes and the one before y stays. The text
      // must be valid JSON, where a backslash has a byte after it.
      if (c == '\\') out += text[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

// The four settings that have no default. They are kept without braces so that other members can
// be appended.
constexpr const char* kRequired = R"("theme":"system","closeToTray":true,"notifyOnAttention":true,"notifyOnDone":true)";

// Builds a settings object that is complete except for what the case adds. The comma is added only
// when there are members, as a trailing one would be invalid JSON. Repeating one of the four here
// produces a duplicate field on purpose.
std::string settings_with(const std::string& members) {
  return std::string("{") + kRequired + (members.empty() ? "" : "," + members) + "}";
}

// ---- The file and the reply form ---------------------------------------------------------------

TEST_F(ConfigFiles, FullFileLoadsAndSavesBackByteForByte) {
  const std::string original = fixture_text();
  // A missing fixture would read as empty text, so this stops the test with a clear cause.
  ASSERT_FALSE(original.empty());
  write_config_file(original);

  Config loaded = quelt_lib::load_app_config();
  ASSERT_EQ(loaded.projects.size(), 3u);
  // Loading copies the active profile into the top-level image fields, so the fixture must already
  // agree with p_b for the saved bytes to match.
  EXPECT_EQ(loaded.settings.imagen.activeProfileId, "p_b");
  // Zero is a stored value and must not be replaced by the default port 45913.
  EXPECT_EQ(loaded.settings.hookPort, 0);
  // The largest 64-bit value cannot be held exactly by a double, so this fails if the number
  // passes through one.
  EXPECT_EQ(loaded.rules[1].updatedAt, UINT64_MAX);

  ASSERT_TRUE(quelt_lib::save_config_json(loaded).ok());
  EXPECT_EQ(slurp(config_file()), original);
  struct stat st {};
  ASSERT_EQ(stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits. Only the owner may read the saved file, because it holds
  // credentials in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(broken_copies().empty());
}

TEST(ConfigWrite, CompactIsTheFileLayoutWithoutWhiteSpace) {
  const std::string original = fixture_text();
  const std::string compact = quelt_lib::write_config(read_ok(original), false);
  // Both forms must agree on key order, number format and escapes, and differ only in white space.
  EXPECT_EQ(compact, squeeze(original));
  // The repeated folder shows that list entries are not merged, and the key comes first when it is
  // present.
  EXPECT_THAT(compact, ::testing::StartsWith(R"({"trustedLinkDirs":["/home/dev/src","/home/dev/src",)"));
}

// The reply is the file's layout with each credential blanked and followed by its flag and mask.
TEST(ConfigReply, MasksEveryCredentialAndKeepsTheRest) {
  const std::string original = fixture_text();
  const Config c = read_ok(original);
  // Each round of the loop below checks one credential and then undoes its masking. What remains
  // at the end must equal the file, which proves that nothing else was changed, added or lost.
  json::ordered_json reply = quelt_lib::config_to_value(c);
  // Paths, not references: erasing a member moves the ones after it.
  struct Case {
    // The holder is a JSON pointer to the object that contains the field, and stored is the value
    // in the fixture.
    std::string holder, field, stored, mask;
  } cases[] = {
      {"/settings", "tunnelSecret", "s3cr3t", "已设置"},
      {"/settings/imagen", "apiKey", "key-b", "已设置"},
      {"/settings/imagen/profiles/0", "apiKey", "key-a", "已设置"},
      {"/settings/imagen/profiles/1", "apiKey", "key-b", "已设置"},
      {"/settings/imagen", "token", "0f0e4f5a-6d2b-4b8e-9a51-3c3f1b2d9e77", "••••9e77"},
  };
  for (const Case& k : cases) {
    json::ordered_json& h = reply[json::ordered_json::json_pointer(k.holder)];
    // Builds the flag name from an ASCII lower-case field: apiKey gives ApiKey, so the flag is
    // hasApiKey, while the mask is apiKeyMask.
    const std::string capital = std::string(1, char(k.field[0] - 'a' + 'A')) + k.field.substr(1);
    EXPECT_EQ(h[k.field], "") << k.field;
    EXPECT_EQ(h["has" + capital], true) << k.field;
    EXPECT_EQ(h[k.field + "Mask"], k.mask) << k.field;
    h.erase("has" + capital);
    h.erase(k.field + "Mask");
    // Assigning to a key that is still present keeps its place in the ordered object, so the final
    // comparison also covers the order.
    h[k.field] = k.stored;
  }
  EXPECT_EQ(json::to_compact(reply), squeeze(original));
}

// Length is counted in characters after trimming. Eleven characters give the fixed word and twelve
// show the last four. The Chinese case has twelve characters in 36 bytes, so counting bytes or
// cutting by bytes would show up here. A blank secret, even one made of a wide space, has no mask
// at all.
TEST(SecretMask, ShowsAtMostTheLastFourAndOnlyOfLongSecrets) {
  struct Case {
    std::string secret, mask;
  } cases[] = {
      {"", ""},
      {" \u3000\t", ""},
      {"a", "已设置"},
      {"hush-7", "已设置"},
      {"abcdefghijk", "已设置"},
      {"abcdefghijkl", "••••ijkl"},
      {"  sk-0123456789abcdef \n", "••••cdef"},
      {"一二三四五六七八九十百千", "••••九十百千"},
  };
  for (const Case& c : cases) EXPECT_EQ(quelt_lib::mask_secret(c.secret), c.mask) << c.secret;
}

// The reply sends secrets out blanked with a mask beside them, so a form may return either one
// unchanged. Both must keep the stored value; anything else is trimmed and taken as new. It
// follows that a blank cannot clear a secret. With nothing stored the mask is empty, so the fixed
// word is then taken literally.
TEST(SecretKept, ABlankOrTheMaskKeepsTheStoredSecret) {
  const std::string stored = "sk-0123456789abcdef";
  struct Case {
    std::string incoming, stored, kept;
  } cases[] = {
      {"", stored, stored},
      {" \t", stored, stored},
      {"••••cdef", stored, stored},
      {" ••••cdef ", stored, stored},
      {"••••cdee", stored, "••••cdee"},
      {"已设置", "short", "short"},
      {"已设置", "", "已设置"},
      {" new-key ", stored, "new-key"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(quelt_lib::kept_secret(c.incoming, c.stored), c.kept) << c.incoming;
}

TEST(ConfigWrite, DefaultsLeaveOutTheEmptyOptionalMembers) {
  // The second argument selects the indented layout of the file; false gives the compact one.
  const std::string text = quelt_lib::write_config(quelt_lib::default_config(), true);
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"projects\": [],\n  \"rules\": [],\n  \"ruleCategories\": [],\n"
                                          "  \"titleOverrides\": {},\n  \"previewUrls\": {},\n  \"settings\": {\n"));
  // The file ends at the closing brace, without a final newline.
  EXPECT_THAT(text, ::testing::EndsWith("\n}"));
  // These root members are written only when they hold something, unlike the empty lists and maps
  // above them.
  EXPECT_EQ(text.find("trustedLinkDirs"), std::string::npos);
  EXPECT_EQ(text.find("memoryRoots"), std::string::npos);
  EXPECT_EQ(text.find("pendingCleanup"), std::string::npos);
}

// The order is part of the format, since a saved file is compared byte for byte. A new setting has
// to be added to this list in its place.
TEST(ConfigWrite, DefaultSettingsWriteAll25KeysInOrder) {
  json::ordered_json j = quelt_lib::write_settings(quelt_lib::default_settings());
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "theme", "closeToTray", "preventIdleSleep", "notifyOnAttention", "notifyOnDone",
                      "notifyOnError", "hookPort", "agyPath", "mergeAppSessions", "indexEnabled",
                      "mobileEnabled", "mobileFsEnabled", "mobilePort", "mobileRelayEnabled", "mobileRelayUrl",
                      "tunnelEnabled", "tunnelSecret", "tunnelMappings", "promptOptimizerModel", "sendShortcut",
                      "queueShortcut", "imagen", "wrenko", "modelPrices", "prototypeServers"}));
  // Inside settings, empty lists and maps are still written out.
  EXPECT_EQ(json::to_compact(j["tunnelMappings"]), "[]");
  EXPECT_EQ(json::to_compact(j["modelPrices"]), "{}");
  EXPECT_EQ(json::to_compact(j["prototypeServers"]), "[]");
  EXPECT_EQ(json::to_compact(j["wrenko"]), R"({"enabled":false,"baseUrl":"http://127.0.0.1:3425","model":""})");
  // The image defaults are not empty: they include three style presets, so a change to any preset
  // text shows up here.
  EXPECT_EQ(json::to_compact(j["imagen"]),
            R"({"baseUrl":"","apiKey":"","model":"gpt-image-2","size":"1024x1024","quality":"auto",)"
            R"("defaultN":1,"mode":"sync","proxyUrl":"","extraBody":"","activeProfileId":"","profiles":[],)"
            R"("mcpEnabled":true,"port":45915,"token":"","stylePresets":[)"
            R"({"id":"sp_film","name":"电影胶片","category":"写实",)"
            R"("promptFragment":"cinematic film still, natural lighting, 35mm lens, subtle grain","enabled":true},)"
            R"({"id":"sp_product","name":"极简白底","category":"商业",)"
            R"("promptFragment":"clean studio product photography, soft diffused shadow, neutral backdrop","enabled":true},)"
            R"({"id":"sp_arch","name":"建筑线稿","category":"设计",)"
            R"("promptFragment":"architectural ink illustration, crisp perspective lines, warm wash","enabled":true}]})");
}

// ---- Reading the root record -------------------------------------------------------------------

TEST(ConfigRead, UnusableTextsFailWithTheReadersMessage) {
  // The reader is strict. A byte order mark is not skipped, a second value after the first is
  // refused, and null does not stand for an absent list, map or string. Numbers are checked
  // against their width: 2147483648 is one more than an i32 can hold. An empty settings object
  // fails although leaving settings out is fine, because its four required keys are checked once
  // the object is present.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"{} {}", "trailing characters"},
      {"{}x", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct Config"},
      {"{\"titleOverrides\":{\"a\":\"\xFF\"}}", "invalid unicode code point"},
      {R"({"rules":[],"rules":[]})", "duplicate field `rules`"},
      {R"({"projects":null})", "invalid type: null, expected a sequence"},
      {R"({"projects":[{"path":"/p"}]})", "missing field `name`"},
      {R"({"projects":[["/p","p"]]})", "invalid type: sequence, expected struct ProjectEntry"},
      {R"({"projects":[{"path":"/p","name":"p","codingImplementer":"claude"}]})",
       "unknown variant `claude`, expected `agy` or `codex`"},
      {R"({"projects":[{"path":"/p","name":"p","deliveryInSession":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"rules":[{"id":"r","name":"n"}]})", "missing field `content`"},
      {R"({"rules":[{"id":"r","name":"n","content":"c","updatedAt":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"rules":[{"id":"r","name":"n","content":"c","updatedAt":1.5}]})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"rules":[{"id":"r","name":"n","content":"c","trigger":null}]})",
       "invalid type: null, expected a string"},
      {R"({"ruleCategories":[{"id":"c","name":"n"}]})", "missing field `order`"},
      {R"({"ruleCategories":[{"id":"c","name":"n","order":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"trustedLinkDirs":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"memoryRoots":{"/p":null}})", "invalid type: null, expected a string"},
      {R"({"pendingCleanup":[]})", "invalid type: sequence, expected a map"},
      {R"({"titleOverrides":null})", "invalid type: null, expected a map"},
      {R"({"settings":null})", "invalid type: null, expected struct Settings"},
      {R"({"settings":{}})", "missing field `theme`"},
  };
  for (const auto& [text, message] : cases) {
    auto r = quelt_lib::read_config(text);
    ASSERT_FALSE(r.ok()) << text;
    // Positions are removed to keep the table readable; one full message is checked after the
    // loop.
    EXPECT_EQ(without_position(r.error()), message) << text;
  }
  // A missing member is known only when the object closes, so the position is that of the closing
  // brace: four spaces and fourteen characters of object give column 18 on the third line.
  auto r = quelt_lib::read_config("{\n  \"projects\": [\n    {\"path\": \"/p\"}\n  ]\n}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `name` at line 3 column 18");
}

TEST(ConfigRead, AbsentKeysTakeDefaultsAndOtherKeysAreDropped) {
  const std::string defaults = quelt_lib::write_config(quelt_lib::default_config(), false);
  EXPECT_EQ(quelt_lib::write_config(read_ok("{}"), false), defaults);
  // White space around the root value is allowed, in contrast to further text after it.
  EXPECT_EQ(quelt_lib::write_config(read_ok(" {\"projects\": []}\r\n"), false), defaults);

  // Unknown keys are skipped at the root and inside entries, whatever their type. The repeated x
  // is no error either, because duplicates are refused only for known fields.
  Config c = read_ok(R"({"foo":1,"projects":[{"path":"/p","name":"p","x":[1],"x":2}],)"
                     R"("rules":[{"id":"r","name":"n","content":"c","y":{}}],)"
                     R"("ruleCategories":[{"id":"c","name":"n","order":-3,"z":null}]})");
  json::ordered_json j = quelt_lib::config_to_value(c);
  EXPECT_FALSE(j.contains("foo"));
  EXPECT_EQ(json::to_compact(j["projects"]), R"([{"path":"/p","name":"p"}])");
  // The missing category is written as null rather than left out, and the trigger falls back to
  // always_on.
  EXPECT_EQ(json::to_compact(j["rules"]),
            R"([{"id":"r","name":"n","content":"c","categoryId":null,"trigger":"always_on",)"
            R"("description":"","globs":"","updatedAt":0}])");
  // A negative order is valid and kept.
  EXPECT_EQ(json::to_compact(j["ruleCategories"]), R"([{"id":"c","name":"n","order":-3}])");
}

TEST(ConfigRead, ProjectMembersAndWhatIsWrittenBack) {
  struct Case {
    std::string project;
    std::string written;
  };
  // Input and output differ where the writer normalises: null and false are left out, the object
  // form of the implementer becomes a plain string, and members return in the fixed order whatever
  // order they came in.
  const std::vector<Case> cases = {
      {R"({"path":"/p","name":"p","codingImplementer":null})", R"({"path":"/p","name":"p"})"},
      {R"({"path":"/p","name":"p","codingImplementer":"agy"})",
       R"({"path":"/p","name":"p","codingImplementer":"agy"})"},
      {R"({"path":"/p","name":"p","codingImplementer":{"codex":null}})",
       R"({"path":"/p","name":"p","codingImplementer":"codex"})"},
      {R"({"path":"/p","name":"p","deliveryInSession":false})", R"({"path":"/p","name":"p"})"},
      {R"({"path":"/p","name":"p","deliveryInSession":true})",
       R"({"path":"/p","name":"p","deliveryInSession":true})"},
      {R"({"name":"p","path":"/p","deliveryInSession":true,"codingImplementer":"agy"})",
       R"({"path":"/p","name":"p","codingImplementer":"agy","deliveryInSession":true})"},
  };
  for (const Case& c : cases) {
    // The project goes through the root reader and writer, so the case covers the path that a real
    // file takes.
    Config config = read_ok(R"({"projects":[)" + c.project + "]}");
    json::ordered_json j = quelt_lib::config_to_value(config);
    EXPECT_EQ(json::to_compact(j["projects"][0]), c.written) << c.project;
  }
}

// Map keys are user data, so a repeat replaces the earlier entry, whereas a repeated struct field
// is an error. Three title members with two distinct keys leave two entries.
TEST(ConfigRead, MapsLetTheLaterMemberWin) {
  Config c = read_ok(R"({"titleOverrides":{"s":"old","t":"x","s":"new"},"pendingCleanup":{"/a":"k","/a":null}})");
  EXPECT_EQ(c.titleOverrides.at("s"), "new");
  EXPECT_EQ(c.titleOverrides.size(), 2u);
  // Calling at throws for an absent key, so this shows that the entry exists and holds no value.
  // The null has replaced the earlier "k".
  EXPECT_EQ(c.pendingCleanup.at("/a"), std::nullopt);
  EXPECT_EQ(json::to_compact(quelt_lib::config_to_value(c)["pendingCleanup"]), R"({"/a":null})");
}

// ---- Settings ----------------------------------------------------------------------------------

TEST(SettingsRead, FailuresNameTheFirstFault) {
  // The cases also fix which fault is reported when there are several. Missing fields are named in
  // declaration order, so theme comes first even when later keys are present. A wrong type is
  // reported before a field that is missing, and a duplicate before the type of its second value.
  // A number written with a point or exponent is not an integer even if it is whole: 4.5913e4 is
  // reported as 45913.0.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "missing field `theme`"},
      {R"({"theme":"x"})", "missing field `closeToTray`"},
      {R"({"closeToTray":true,"notifyOnAttention":true})", "missing field `theme`"},
      {R"({"theme":"system","closeToTray":true,"notifyOnAttention":true})", "missing field `notifyOnDone`"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
      {settings_with(R"("hookPort":65536)"), "invalid value: integer `65536`, expected u16"},
      {settings_with(R"("hookPort":-1)"), "invalid value: integer `-1`, expected u16"},
      {settings_with(R"("hookPort":45913.0)"), "invalid type: floating point `45913.0`, expected u16"},
      {settings_with(R"("hookPort":4.5913e4)"), "invalid type: floating point `45913.0`, expected u16"},
      {settings_with(R"("mobilePort":"45913")"), "invalid type: string \"45913\", expected u16"},
      {settings_with(R"("closeToTray":"true")"), "duplicate field `closeToTray`"},
      {R"({"theme":"system","closeToTray":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"theme":null})", "invalid type: null, expected a string"},
      {R"({"theme":"a","theme":"b"})", "duplicate field `theme`"},
      {settings_with(R"("agyPath":null)"), "invalid type: null, expected a string"},
      {settings_with(R"("tunnelMappings":null)"), "invalid type: null, expected a sequence"},
      {settings_with(R"("tunnelMappings":[1])"), "invalid type: integer `1`, expected struct TunnelMapping"},
      {settings_with(R"("tunnelMappings":[{"subdomain":"s","localPort":1}])"), "missing field `id`"},
      {settings_with(R"("tunnelMappings":[{"id":"a","subdomain":"s"}])"), "missing field `localPort`"},
      {settings_with(R"("tunnelMappings":[{"id":"a","localPort":1}])"), "missing field `subdomain`"},
      {settings_with(R"("tunnelMappings":[{"id":"a","subdomain":"s","localPort":1,"enabled":null}])"),
       "invalid type: null, expected a boolean"},
      {settings_with(R"("prototypeServers":null)"), "invalid type: null, expected a sequence"},
      {settings_with(R"("prototypeServers":[{"sshPort":70000}])"), "invalid value: integer `70000`, expected u16"},
      {settings_with(R"("prototypeServers":[{"remoteRoot":null}])"), "invalid type: null, expected a string"},
      {settings_with(R"("wrenko":[])"), "invalid type: sequence, expected struct WrenkoSettings"},
      {settings_with(R"("wrenko":{"baseUrl":null})"), "invalid type: null, expected a string"},
      {settings_with(R"("modelPrices":[])"), "invalid type: sequence, expected a map"},
      {settings_with(R"("modelPrices":{"m":1})"), "invalid type: integer `1`, expected struct ModelPrice"},
      {settings_with(R"("modelPrices":{"m":{"inputPerMillion":"1"}})"), "invalid type: string \"1\", expected f64"},
      {settings_with(R"("modelPrices":{"m":{"outputPerMillion":null}})"), "invalid type: null, expected f64"},
      {settings_with(R"("imagen":null)"), "invalid type: null, expected struct ImagenSettings"},
      {settings_with(R"("imagen":{"port":70000})"), "invalid value: integer `70000`, expected u16"},
      {settings_with(R"("imagen":{"defaultN":-1})"), "invalid value: integer `-1`, expected u32"},
      {settings_with(R"("imagen":{"defaultN":4294967296})"), "invalid value: integer `4294967296`, expected u32"},
      {settings_with(R"("imagen":{"defaultN":1.5})"), "invalid type: floating point `1.5`, expected u32"},
      {settings_with(R"("imagen":{"model":null})"), "invalid type: null, expected a string"},
      {settings_with(R"("imagen":{"mode":"a","mode":"b"})"), "duplicate field `mode`"},
      {settings_with(R"("imagen":{"profiles":[{"id":null}]})"), "invalid type: null, expected a string"},
      {settings_with(R"("imagen":{"profiles":[[]]})"), "invalid type: sequence, expected struct ImagenProviderProfile"},
      {settings_with(R"("imagen":{"stylePresets":[{"enabled":"yes"}]})"),
       "invalid type: string \"yes\", expected a boolean"},
      {settings_with(R"("imagen":{"stylePresets":null})"), "invalid type: null, expected a sequence"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(settings_error(text), message) << text;
}

TEST(SettingsRead, TheFourRequiredKeysAloneGiveTheDefaults) {
  // No members are added, so the object holds just the four required ones.
  Settings s = quelt_lib::read_settings(parse(settings_with("")));
  // Comparing the written text covers all the settings at once, without listing them.
  EXPECT_EQ(json::to_compact(quelt_lib::write_settings(s)),
            json::to_compact(quelt_lib::write_settings(quelt_lib::default_settings())));
  // The comparison above would still pass if a default changed, as both sides would move together.
  // These checks fix the actual values.
  EXPECT_TRUE(s.notifyOnError);
  EXPECT_EQ(s.hookPort, 45913);
  EXPECT_EQ(s.mobilePort, 45920);
  EXPECT_EQ(s.sendShortcut, "Enter");
  EXPECT_EQ(s.queueShortcut, "Mod+Enter");
  EXPECT_EQ(s.imagen.stylePresets.size(), 3u);
}

TEST(SettingsRead, ValuesAreTakenAsTheyAre) {
  struct Case {
    std::string members;
    // Runs against the settings that were read from the members above it.
    std::function<void(const Settings&)> check;
  };
  const std::vector<Case> cases = {
      {R"("hookPort":0,"mobilePort":65535)", [](const Settings& s) {
         // Zero and 65535 are the two ends of the port type, and both are accepted.
         EXPECT_EQ(s.hookPort, 0);
         EXPECT_EQ(s.mobilePort, 65535);
       }},
      {R"("agyPath":"  ","mobileRelayUrl":"not a url","sendShortcut":"")", [](const Settings& s) {
         // Reading neither trims nor validates text. The address is judged separately by
         // check_mobile_relay_url, so a file with a bad one still loads.
         EXPECT_EQ(s.agyPath, "  ");
         EXPECT_EQ(s.mobileRelayUrl, "not a url");
         EXPECT_EQ(s.sendShortcut, "");
       }},
      {R"("tunnelMappings":[{"id":"a","subdomain":"s","localPort":8080},{"id":"a","subdomain":"s","localPort":0}])",
       [](const Settings& s) {
         // Two mappings with the same id and subdomain are both kept. A mapping without an enabled
         // member counts as enabled.
         ASSERT_EQ(s.tunnelMappings.size(), 2u);
         EXPECT_TRUE(s.tunnelMappings[0].enabled);
         EXPECT_EQ(s.tunnelMappings[0].localPort, 8080);
         EXPECT_EQ(s.tunnelMappings[1].localPort, 0);
       }},
      {R"("wrenko":{})", [](const Settings& s) {
         // An empty object is allowed here because no member of this group is required.
         EXPECT_EQ(s.wrenko.baseUrl, "http://127.0.0.1:3425");
         EXPECT_EQ(s.wrenko.model, "");
       }},
      {R"("wrenko":{"enabled":true})", [](const Settings& s) {
         // Setting one member leaves the defaults of the others in place.
         EXPECT_TRUE(s.wrenko.enabled);
         EXPECT_EQ(s.wrenko.baseUrl, "http://127.0.0.1:3425");
       }},
      {R"("wrenko":{"baseUrl":""})", [](const Settings& s) { EXPECT_EQ(s.wrenko.baseUrl, ""); }},
      {R"("modelPrices":{"z":{},"a":{"inputPerMillion":3,"outputPerMillion":-2.5},"z":{"cacheReadPerMillion":1}})",
       [](const Settings& s) {
         // The second z replaces the first, so three members leave two prices. Negative prices are
         // taken as they are.
         ASSERT_EQ(s.modelPrices.size(), 2u);
         EXPECT_EQ(s.modelPrices.at("a").inputPerMillion, 3.0);
         EXPECT_EQ(s.modelPrices.at("a").outputPerMillion, -2.5);
         EXPECT_EQ(s.modelPrices.at("z").inputPerMillion, 0.0);
         EXPECT_EQ(s.modelPrices.at("z").cacheReadPerMillion, 1.0);
         // Prices are written sorted by name, so a comes before z although z was read first, and
         // the integer 3 is written as 3.0.
         EXPECT_EQ(json::to_compact(quelt_lib::write_settings(s)["modelPrices"]),
                   R"({"a":{"inputPerMillion":3.0,"outputPerMillion":-2.5,"cacheReadPerMillion":0.0},)"
                   R"("z":{"inputPerMillion":0.0,"outputPerMillion":0.0,"cacheReadPerMillion":1.0}})");
       }},
      {R"("prototypeServers":[{},{"remoteRoot":"","sshPort":0}])", [](const Settings& s) {
         // An absent port becomes 22 and an absent root gets its default folder, but an explicit 0
         // or empty string is kept.
         ASSERT_EQ(s.prototypeServers.size(), 2u);
         EXPECT_EQ(json::to_compact(quelt_lib::write_settings(s)["prototypeServers"]),
                   R"([{"id":"","name":"","sshHost":"","sshPort":22,"identityFile":"",)"
                   R"("remoteRoot":"/var/www/prototypes","publicBaseUrl":""},)"
                   R"({"id":"","name":"","sshHost":"","sshPort":0,"identityFile":"","remoteRoot":"",)"
                   R"("publicBaseUrl":""}])");
       }},
      {R"("foo":1,"Theme":null,"foo":[])", [](const Settings& s) {
         // Names are case-sensitive, so Theme is just another unknown key and its null does no
         // harm.
         EXPECT_EQ(json::to_compact(quelt_lib::write_settings(s)),
                   json::to_compact(quelt_lib::write_settings(quelt_lib::default_settings())));
       }},
      {R"("imagen":{"stylePresets":[],"bogus":null})", [](const Settings& s) {
         // An explicit empty list is a choice to have no presets; the three defaults must not come
         // back.
         EXPECT_TRUE(s.imagen.stylePresets.empty());
         EXPECT_EQ(json::to_compact(quelt_lib::write_imagen_settings(s.imagen)).find("bogus"), std::string::npos);
       }},
      {R"("imagen":{"profiles":[{}]})", [](const Settings& s) {
         // A profile has its own defaults, which differ from the top-level gpt-image-2 and sync.
         ASSERT_EQ(s.imagen.profiles.size(), 1u);
         EXPECT_EQ(s.imagen.profiles[0].model, "gemini-2.5-flash-image");
         EXPECT_EQ(s.imagen.profiles[0].mode, "gemini");
         EXPECT_EQ(s.imagen.stylePresets.size(), 3u);
       }},
  };
  for (const Case& c : cases) {
    // Names the failing case. A fatal assertion inside a check leaves only that lambda, and the
    // loop goes on to the next case.
    SCOPED_TRACE(c.members);
    c.check(quelt_lib::read_settings(parse(settings_with(c.members))));
  }
}

// ---- Image settings: migration and the active profile ------------------------------------------

struct MigrationCase {
  // The top-level endpoint fields as they stand before the migration.
  std::string baseUrl, apiKey, model, mode, proxyUrl;
  // The migrated profile's name, baseUrl, apiKey, model, mode, proxyUrl; empty name: none is made.
  std::string name, p_baseUrl, p_apiKey, p_model, p_mode, p_proxyUrl;
};

// A saved relay address is blank or a WebSocket address; reading a file takes whatever it holds.
TEST(SettingsCheck, TheRelayAddressIsBlankOrWsOrWss) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \t ", true},
      {"ws://127.0.0.1:8080/", true},
      {" wss://relay.example/ ", true},
      {"WSS://Relay.Example", true},
      {"relay.example.invalid", false},
      {"https://relay.example", false},
      {"ws://", false},
      {"wss:///path", false},
      {"ws:relay.example", false},
      {"ftp://relay.example", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    const quelt_lib::core::Status checked = quelt_lib::check_mobile_relay_url(url);
    EXPECT_EQ(checked.ok(), ok);
    if (!ok) {
      // The refused addresses share one message, whichever part is wrong.
      EXPECT_EQ(checked.error(), quelt_lib::kRelayUrlScheme);
    }
  }
}

TEST(ImagenMigration, MakesOneProfileFromTheTopLevelEndpoint) {
  const std::string vertex = "https://us-central1-aiplatform.googleapis.com/v1/projects/p";
  // The name follows from the address, compared without regard to case, and a Google publishers
  // path counts as Vertex even on another host. Address, key, model and proxy are trimmed. In
  // gemini mode an empty model becomes gemini-2.5-flash-image, and so does "models/gemini-x" at
  // the Gemini address. "Gemini" and " gemini" become sync, so the mode must match exactly. A key
  // alone is enough for a profile; with address and key both blank none is made.
  const std::vector<MigrationCase> cases = {
      {"", " k ", "gpt-image-2", "sync", "", "默认生图渠道", "", "k", "gpt-image-2", "sync", ""},
      {"  HTTPS://AIPLATFORM.GOOGLEAPIS.COM/v1  ", "k", "gpt-image-2", "sync", "",
       "Google Cloud Vertex AI", "HTTPS://AIPLATFORM.GOOGLEAPIS.COM/v1", "k", "gpt-image-2", "sync", ""},
      {vertex, "k", "", "gemini", "", "Google Cloud Vertex AI", vertex, "k", "gemini-2.5-flash-image", "gemini", ""},
      {"https://proxy.example.com/v1/publishers/google/models", "k", " a/b ", "sync", "",
       "Google Cloud Vertex AI", "https://proxy.example.com/v1/publishers/google/models", "k", "a/b", "sync", ""},
      {"https://generativelanguage.googleapis.com", "k", "", "gemini", "",
       "Google Gemini 官方", "https://generativelanguage.googleapis.com", "k", "gemini-2.5-flash-image", "gemini", ""},
      {"https://generativelanguage.googleapis.com", "k", "models/gemini-x", "gemini", "",
       "Google Gemini 官方", "https://generativelanguage.googleapis.com", "k", "gemini-2.5-flash-image", "gemini", ""},
      {"https://generativelanguage.googleapis.com", "k", "gpt-image-2", "gemini", "",
       "Google Gemini 官方", "https://generativelanguage.googleapis.com", "k", "gpt-image-2", "gemini", ""},
      {"http://127.0.0.1:3425", "", " m/x ", "async", "", "本机 Wrenko 网关", "http://127.0.0.1:3425", "", "m/x",
       "async", ""},
      {"http://LOCALHOST:3425/v1", "", "", "sync", "", "本机 Wrenko 网关", "http://LOCALHOST:3425/v1", "", "",
       "sync", ""},
      {"https://img.example.com", "k", "gpt-image-2", "Gemini", " http://proxy:8080 ", "默认生图渠道",
       "https://img.example.com", "k", "gpt-image-2", "sync", "http://proxy:8080"},
      {"https://img.example.com", "k", "gpt-image-2", " gemini", "", "默认生图渠道", "https://img.example.com", "k",
       "gpt-image-2", "sync", ""},
      {"   ", "", "gpt-image-2", "sync", "", "", "", "", "", "", ""},
  };
  for (const MigrationCase& c : cases) {
    SCOPED_TRACE(c.baseUrl + " | " + c.model + " | " + c.mode);
    quelt_lib::ImagenSettings s;
    s.baseUrl = c.baseUrl;
    s.apiKey = c.apiKey;
    s.model = c.model;
    s.mode = c.mode;
    s.proxyUrl = c.proxyUrl;
    // The outer spaces are there to show that this field is copied without trimming.
    s.extraBody = " {\"a\":1} ";
    // An id that matches no profile, so the test can see it replaced or cleared.
    s.activeProfileId = "stale";
    quelt_lib::migrate_imagen_providers(s);
    if (c.name.empty()) {
      // Without a profile just the stale id is cleared; the blank address keeps its spaces.
      EXPECT_TRUE(s.profiles.empty());
      EXPECT_EQ(s.activeProfileId, "");
      EXPECT_EQ(s.baseUrl, c.baseUrl);
      EXPECT_EQ(s.model, c.model);
      continue;
    }
    ASSERT_EQ(s.profiles.size(), 1u);
    const quelt_lib::ImagenProviderProfile& p = s.profiles[0];
    // The id is fixed, so migrating the same input gives the same result each time.
    EXPECT_EQ(p.id, "p_migrated");
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.baseUrl, c.p_baseUrl);
    EXPECT_EQ(p.apiKey, c.p_apiKey);
    EXPECT_EQ(p.model, c.p_model);
    EXPECT_EQ(p.mode, c.p_mode);
    EXPECT_EQ(p.proxyUrl, c.p_proxyUrl);
    EXPECT_EQ(p.extraBody, " {\"a\":1} ");
    // The apply step copies the corrected values back up.
    EXPECT_EQ(s.activeProfileId, "p_migrated");
    EXPECT_EQ(s.baseUrl, c.p_baseUrl);
    EXPECT_EQ(s.apiKey, c.p_apiKey);
    EXPECT_EQ(s.model, c.p_model);
    EXPECT_EQ(s.mode, c.p_mode);
    EXPECT_EQ(s.proxyUrl, c.p_proxyUrl);

    // Loading runs the migration, so a second pass over migrated settings must change nothing and
    // must not add another profile.
    const std::string once = json::to_compact(quelt_lib::write_imagen_settings(s));
    quelt_lib::migrate_imagen_providers(s);
    EXPECT_EQ(json::to_compact(quelt_lib::write_imagen_settings(s)), once);
  }
}

TEST(ImagenMigration, ApplyTakesTheNamedProfileOrElseTheFirst) {
  // The values are derived from the id, so a failed check shows which profile was copied. After
  // the move they read p.id, because the parameter no longer holds the text.
  auto profile = [](std::string id, std::string url) {
    quelt_lib::ImagenProviderProfile p;
    p.id = std::move(id);
    p.name = "name of " + p.id;
    p.baseUrl = std::move(url);
    p.apiKey = "key " + p.id;
    p.model = "model " + p.id;
    p.mode = "async";
    p.proxyUrl = "proxy " + p.id;
    p.extraBody = "{}";
    return p;
  };
  struct Case {
    std::string active;
    std::string want_id, want_url;
  };
  // The id must match exactly: "B" and " b" fall back to the first profile, as the empty id does.
  // Of two profiles with the same id the earlier one wins, so dup gives u3 and not u4.
  const std::vector<Case> cases = {
      {"b", "b", "u2"}, {"B", "a", "u1"}, {"", "a", "u1"}, {"dup", "dup", "u3"}, {" b", "a", "u1"},
  };
  for (const Case& c : cases) {
    quelt_lib::ImagenSettings s;
    // Profiles already exist, so the call makes none and just applies the chosen one.
    s.profiles = {profile("a", "u1"), profile("b", "u2"), profile("dup", "u3"), profile("dup", "u4")};
    s.activeProfileId = c.active;
    // The size does not belong to a profile and has to survive the copy.
    s.size = "512x512";
    quelt_lib::migrate_imagen_providers(s);
    EXPECT_EQ(s.profiles.size(), 4u);
    EXPECT_EQ(s.activeProfileId, c.want_id) << c.active;
    EXPECT_EQ(s.baseUrl, c.want_url) << c.active;
    EXPECT_EQ(s.apiKey, "key " + c.want_id);
    EXPECT_EQ(s.model, "model " + c.want_id);
    EXPECT_EQ(s.mode, "async");
    EXPECT_EQ(s.proxyUrl, "proxy " + c.want_id);
    EXPECT_EQ(s.extraBody, "{}");
    EXPECT_EQ(s.size, "512x512");
  }
}

// ---- Loading and saving config.json -------------------------------------------------------------

TEST_F(ConfigFiles, NoFileGivesTheDefaultsAndTheFirstSaveCreatesIt) {
  Config c = quelt_lib::load_app_config();
  EXPECT_EQ(quelt_lib::write_config(c, true), quelt_lib::write_config(quelt_lib::default_config(), true));
  // The default address and key are blank, so the migration has nothing to turn into a profile.
  EXPECT_TRUE(c.settings.imagen.profiles.empty());
  EXPECT_EQ(quelt_lib::config_path(), config_file());

  // The test has not created the data folder, so the save has to work without any preparation.
  ASSERT_TRUE(quelt_lib::save_config_json(c).ok());
  EXPECT_EQ(slurp(config_file()), quelt_lib::write_config(c, true));
  // A missing file is the normal first start and does not count as a broken one.
  EXPECT_TRUE(broken_copies().empty());
}

TEST_F(ConfigFiles, LoadingMigratesButLeavesTheFileAlone) {
  // The address has outer spaces and there is no profile, so the migration has something to
  // correct.
  const std::string text = "{\"settings\":" + settings_with(R"("imagen":{"baseUrl":" http://127.0.0.1:3425 ","apiKey":"k"})") + "}";
  write_config_file(text);
  Config c = quelt_lib::load_app_config();
  ASSERT_EQ(c.settings.imagen.profiles.size(), 1u);
  EXPECT_EQ(c.settings.imagen.profiles[0].name, "本机 Wrenko 网关");
  EXPECT_EQ(c.settings.imagen.baseUrl, "http://127.0.0.1:3425");
  // The corrected values exist only in memory until something saves them.
  EXPECT_EQ(slurp(config_file()), text);
}

TEST_F(ConfigFiles, SaveDropsUnknownKeys) {
  // One unknown key sits at the root and one inside settings, as the two are read by different
  // readers.
  write_config_file(R"({"foo":1,"settings":)" + settings_with(R"("bar":{"x":1})") + "}");
  Config c = quelt_lib::load_app_config();
  ASSERT_TRUE(quelt_lib::save_config_json(c).ok());
  const std::string saved = slurp(config_file());
  EXPECT_EQ(saved.find("foo"), std::string::npos);
  EXPECT_EQ(saved.find("bar"), std::string::npos);
  // Unknown keys do not make a file unusable, so it is overwritten without a copy and those keys
  // are gone.
  EXPECT_TRUE(broken_copies().empty());
}

TEST_F(ConfigFiles, UnusableFileIsMovedAsideBeforeTheFirstSave) {
  // Covers a cut-off text, a byte order mark, invalid UTF-8, an unknown variant, missing required
  // settings and trailing text. In the third, C3 opens a two-byte character but 28 cannot continue
  // it.
  const std::vector<std::string> broken = {
      "{\"projects\": [",
      "\xEF\xBB\xBF{}",
      "{\"titleOverrides\":{\"a\":\"\xC3\x28\"}}",
      R"({"projects":[{"path":"/p","name":"p","codingImplementer":"claude"}]})",
      R"({"settings":{}})",
      "{} {}",
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    // Starts each round with an empty folder, so the copies counted below belong to this text.
    fs::remove_all(data_dir_);
    write_config_file(text);

    Config c = quelt_lib::load_app_config();
    // A failed load still gives a usable configuration, equal to the defaults, so the user's own
    // text survives only in the file.
    EXPECT_EQ(quelt_lib::write_config(c, true), quelt_lib::write_config(quelt_lib::default_config(), true));
    EXPECT_EQ(slurp(config_file()), text) << "loading must not touch the file";

    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(quelt_lib::save_config_json(c).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::vector<fs::path> copies = broken_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy keeps the original bytes, including the invalid ones, so the user can repair it by
    // hand.
    EXPECT_EQ(slurp(copies[0]), text);
    struct stat st {};
    ASSERT_EQ(stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy may hold credentials";
    // Compares all of stderr, so the save prints exactly this one line and it names the copy.
    EXPECT_EQ(err, "config.json 无法读取，已另存为 " + copies[0].string() + "\n");
    // The new file appears at the usual path in the same save that moved the old one.
    EXPECT_EQ(slurp(config_file()), quelt_lib::write_config(c, true));

    // Only the first save moves the file aside; later ones overwrite what we wrote ourselves.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(quelt_lib::save_config_json(c).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(broken_copies().size(), 1u);
  }
}

TEST_F(ConfigFiles, UnreadableConfigIsKeptToo) {
  // Also creates the data folder above it. The failure here is in reading, not in parsing, and
  // must be handled the same way.
  fs::create_directories(config_file());  // a folder cannot be read as a file
  std::ofstream(config_file() / "inside") << "mine";
  Config c = quelt_lib::load_app_config();
  EXPECT_TRUE(c.projects.empty());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(quelt_lib::save_config_json(c).ok());
  (void)::testing::internal::GetCapturedStderr();
  const std::vector<fs::path> copies = broken_copies();
  ASSERT_EQ(copies.size(), 1u);
  // The folder was moved as a whole, with its content intact.
  EXPECT_EQ(slurp(copies[0] / "inside"), "mine");
  // Moving the folder away freed the path, so a regular file could take its place.
  EXPECT_TRUE(fs::is_regular_file(config_file()));
}

TEST_F(ConfigFiles, AValidFileIsOverwrittenInPlace) {
  write_config_file(R"({"projects":[{"path":"/p","name":"p"}]})");
  Config c = quelt_lib::load_app_config();
  ASSERT_EQ(c.projects.size(), 1u);
  // Changes the content, so the reload below can tell the new file from the old one.
  c.projects.clear();
  ASSERT_TRUE(quelt_lib::save_config_json(c).ok());
  EXPECT_TRUE(broken_copies().empty());
  // Loads again from disk, which shows that the change was stored and not just held in memory.
  EXPECT_TRUE(quelt_lib::load_app_config().projects.empty());
}

}  // namespace
