// The built --mcp-image mode over its standard input and output: which lines are answered, with
// what, byte for byte, and the credentials it reads from config.json at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/ids.hpp"
#include "imagen/mcp_images.hpp"
#include "imagen/mcp_server.hpp"
#include "imagen/mcp_tools.hpp"
#include "imaging/imaging.hpp"
#include "support/config_files.hpp"
#include "support/loopback_server.hpp"
#include "support/quelt_runner.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace json = quelt_lib::core::json;
using json::ordered_json;

// Builds the whole expected line, so key order and the closing line feed count. `id` is spliced in
// as raw JSON: a string id has to arrive with its quotes, as "\"a\"", and a call without an id is
// written as null. The instructions go through dump() so that their quotes and line breaks are
// escaped as in the real reply.
std::string initialize_reply(const std::string& id, const std::string& version) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":)" +
         json::ordered_json(quelt_lib::imagen::kImageMcpInstructions).dump() + R"(,"protocolVersion":")" + version +
         R"(","serverInfo":{"name":"quelt-image","version":"1.3.18"}}})" "\n";
}
// The id may be any JSON value, echoed as it came, even an object such as {"k":[1]}. "error"
// stands before "id" because reply keys are sorted.
std::string not_found(const std::string& id) {
  return R"({"error":{"code":-32601,"message":"Method not found"},"id":)" + id + R"(,"jsonrpc":"2.0"})" "\n";
}
std::string ping(const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})" "\n"; }

// A data folder whose config.json names the image service at `port` with `token`.
struct ImageConfig {
  TempDir data;
  // An empty token still gives a well-formed config.json, which lets a test tell a file without
  // credentials apart from a broken one.
  ImageConfig(uint16_t port, const std::string& token) {
    quelt_lib::Config config = quelt_lib::default_config();
    config.settings.imagen.port = port;
    config.settings.imagen.token = token;
    put_file(data / "quelt" / "config.json", quelt_lib::write_config(config, true));
  }
  // Points the child at the parent of the "quelt" folder, since the constructor writes to
  // quelt/config.json below it. The object has to stay in scope while the child runs.
  std::map<std::string, std::string> env() const { return {{"XDG_DATA_HOME", data.path().string()}}; }
};

// Every reply keeps its keys in byte order at every depth and is written compactly.
void expect_canonical_lines(const std::string& out) {
  // An empty output passes without a single check, so the caller must test separately that there
  // was a reply. A failed ASSERT leaves only this helper, and the test goes on.
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a reply without its line feed";
    const std::string line = out.substr(at, end - at);
    quelt_lib::core::Result<json::Value> v = json::parse(line);
    ASSERT_TRUE(v.ok()) << line;
    // The line is its own yardstick: parsed, sorted and written compactly again, it must come back
    // unchanged. A stray space or two swapped keys would show as a difference.
    EXPECT_EQ(json::to_compact(json::sorted_keys(json::to_nlohmann(*v))), line);
    at = end + 1;
  }
}

// Known methods are answered even without an id, which then reads null. For an unknown or absent
// method the presence of the id key decides, not its value: {"id":null,"method":"nope"} gets an
// error and {"method":"nope"} gets nothing.
TEST(ImageMcpProtocol, LinesAreAnsweredInOrderAndOnlyRequestsOfKnownMethodsOrWithIds) {
  // Well-formed JSON with 3 << 20 = 3,145,728 filler bytes, so nothing but its length can explain
  // the silence. The ping behind it in the same case shows that reading resumes at the next line.
  const std::string long_line = R"({"id":9,"method":"ping","pad":")" + std::string(3 << 20, 'x') + "\"}";
  // `out` is everything the child writes for the case, so a missing, extra or reordered reply
  // fails the comparison.
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  } cases[] = {
      {"initialize with a version of its own",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n",
       initialize_reply("1", "2025-03-26")},
      {"initialize with a numeric version",
       R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":5}})" "\n",
       initialize_reply("\"a\"", "2024-11-05")},
      {"initialize without params, twice", "{\"method\":\"initialize\"}\n{\"id\":2,\"method\":\"initialize\",\"params\":[]}\n",
       initialize_reply("null", "2024-11-05") + initialize_reply("2", "2024-11-05")},
      {"ping and shutdown without ids; the loop goes on",
       "{\"method\":\"ping\"}\n{\"method\":\"shutdown\"}\n{\"id\":3,\"method\":\"ping\"}\n",
       ping("null") + R"({"id":null,"jsonrpc":"2.0","result":null})" "\n" + ping("3")},
      {"unknown methods", "{\"id\":7,\"method\":\"nope\"}\n{\"method\":\"nope\"}\n{\"id\":null,\"method\":\"nope\"}\n"
                          "{\"method\":\"notifications/initialized\"}\n{\"id\":{\"k\":[1]},\"method\":\"PING\"}\n{\"id\":8}\n",
       not_found("7") + not_found("null") + not_found(R"({"k":[1]})") + not_found("8")},
      {"blank, broken, doubled, array and string lines",
       " \t \n{\"id\":1,\n{\"id\":1,\"method\":\"ping\"}{\"id\":2,\"method\":\"ping\"}\n[{\"id\":1,\"method\":\"ping\"}]\n"
       "\"ping\"\n  {\"id\":5,\"method\":\"ping\"}  \r\n",
       ping("5")},
      {"an overlong line goes unanswered", long_line + "\n{\"id\":4,\"method\":\"ping\"}\n", ping("4")},
      {"end of input at once", "", ""},
      {"a last line without its line feed", "{\"id\":6,\"method\":\"ping\"}", ping("6")},
      {"a line that is not UTF-8 ends the server",
       "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xff\"}\n{\"id\":3,\"method\":\"ping\"}\n", ping("1")},
  };
  // Each case gets a fresh child, so no state passes between them. The exit must be a success with
  // nothing on standard error even when a line that is not UTF-8 ends the loop early.
  for (const Case& c : cases) {
    QueltResult r = run_quelt({"--mcp-image"}, c.input);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(r.status.success()) << c.name << ": " << r.status.to_string();
  }
}

TEST(ImageMcpProtocol, TheToolListNamesTheFourToolsWithTheirSchemas) {
  QueltResult r = run_quelt({"--mcp-image"}, "{\"id\":1,\"method\":\"tools/list\"}\n");
  // Checked before parsing, because the parsed value no longer shows how the line was written.
  expect_canonical_lines(r.out);
  quelt_lib::core::Result<json::Value> reply = json::parse(r.out);
  ASSERT_TRUE(reply.ok()) << r.out;
  const json::ordered_json tools = json::to_nlohmann(*reply).at("result").at("tools");
  ASSERT_EQ(tools.size(), 4u);
  const char* names[] = {"generate_image", "get_image_result", "list_image_tasks", "cancel_image_task"};
  // Matched to `names` by index. The nullptr belongs to list_image_tasks, whose schema must leave
  // the "required" key out altogether; an empty array there would fail.
  const char* required[] = {R"(["prompt"])", R"(["taskId"])", nullptr, R"(["taskId"])"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tools[i].at("name"), names[i]);
    EXPECT_EQ(tools[i].at("inputSchema").at("type"), "object");
    if (required[i]) EXPECT_EQ(tools[i].at("inputSchema").at("required").dump(), required[i]);
    else EXPECT_FALSE(tools[i].at("inputSchema").contains("required"));
  }
  // Compared as dumped text, which pins the wording that an agent reads as well as the types.
  EXPECT_EQ(tools[0].at("inputSchema").at("properties").at("refImages").dump(),
            R"({"description":"可选，图生图参考图列表（本机图片绝对路径或公网 http(s) URL，最多 4 张）","items":{"type":"string"},"type":"array"})");
  EXPECT_EQ(tools[1].at("inputSchema").at("properties").at("inline").at("type"), "boolean");
  EXPECT_EQ(tools[2].at("inputSchema").at("properties").dump(),
            R"({"limit":{"description":"返回上限，默认 10，最大 50","type":"integer"}})");
}

TEST(ImageMcpProtocol, CredentialsComeFromConfigJsonOnceAndOnlyWithAToken) {
  // Carries no "arguments" at all, which the tool has to accept and fill with its default limit.
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_image_tasks"}})" "\n";
  const std::string not_initialised =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"QUELT 文生图服务尚未初始化：请先启动 QUELT（首次启动会写入服务 token），再重试。","type":"text"}],"isError":true}})" "\n";
  LoopbackServer service;
  service.answer(200, R"({"tasks":[]})");

  // The port is that of a live service, so a call that slipped through would be recorded and
  // caught below.
  ImageConfig no_token(service.port(), "");
  TempDir broken;
  put_file(broken / "quelt" / "config.json", "{ not json");
  // No config folder given, a config with an empty token, and a file that is not JSON: all three
  // end in the same reply, and the broken file is not reported on standard error either.
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{}, no_token.env(), {{"XDG_DATA_HOME", broken.path().string()}}}) {
    QueltResult r = run_quelt({"--mcp-image"}, call, env);
    EXPECT_EQ(r.out, not_initialised);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(service.requests().empty());

  ImageConfig with_token(service.port(), "s3cret");
  // Two calls to one child show that the credentials serve more than the first request.
  QueltResult r = run_quelt({"--mcp-image"}, call + call, with_token.env());
  const std::string empty = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"暂无文生图任务。","type":"text"}],"isError":false}})" "\n";
  EXPECT_EQ(r.out, empty + empty);
  EXPECT_EQ(r.err, "");
  // Has to stop the test when the count is wrong, as the next lines index into the requests.
  ASSERT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(service.requests()[0].target, "/quelt-imagen/tasks?limit=10");
  EXPECT_EQ(*service.requests()[0].header("Authorization"), "Bearer s3cret");
}

TEST(ImageMcpProtocol, OtherRequestsAreAnsweredWhileAToolCallWaitsAndACancelledOneGoesUnanswered) {
  LoopbackServer service;
  // The task never finishes, so a call that waits on it ends only by its time limit or by a
  // cancellation.
  service.answer(200, R"({"id":"t1","status":"running"})");
  ImageConfig config(service.port(), "tok");
  // Short enough for a test, yet long enough for the ping to overtake it. Input ends while this
  // call still waits, and its reply must be written all the same before the child exits.
  const std::string wait = R"({"id":1,"method":"tools/call","params":{"name":"get_image_result","arguments":{"taskId":"t1","waitSeconds":3}}})" "\n";
  // The cancellation names the call by its id, "c", in requestId. The 60 second wait makes sure
  // that the call is still pending when the notice is read.
  const std::string cancelled = R"({"id":"c","method":"tools/call","params":{"name":"get_image_result","arguments":{"taskId":"t1","waitSeconds":60}}})" "\n"
      R"({"method":"notifications/cancelled","params":{"requestId":"c","reason":"gone"}})" "\n";
  QueltResult r = run_quelt({"--mcp-image"}, wait + cancelled + "{\"id\":2,\"method\":\"ping\"}\n", config.env());
  EXPECT_EQ(r.err, "");
  expect_canonical_lines(r.out);
  // The ping's answer comes first; the wait's when its time is up; the cancelled call's never.
  ASSERT_TRUE(r.out.starts_with(ping("2"))) << r.out;
  const std::string rest = r.out.substr(ping("2").size());
  EXPECT_TRUE(rest.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"任务 t1 仍在生成中。)")) << rest;
  // One line feed means one reply after the ping, the one for id 1; an answer to "c" would add a
  // second.
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
}

// The zero sizes are expected values too: they remain when the item is not an image or its header
// cannot be read, as with the broken WebP and the plain text.
struct Decoded {
  std::string mime;
  std::string bytes;
  uint32_t width = 0;
  uint32_t height = 0;
};

Decoded decode_item(const ordered_json& item) {
  Decoded d;
  if (item.at("type") != "image") return d;
  d.mime = item.at("mimeType").get<std::string>();
  d.bytes = *quelt_lib::core::base64_decode(item.at("data").get<std::string>());
  if (auto header = quelt_lib::imaging::read_image_header(d.bytes)) {
    d.width = header->width;
    d.height = header->height;
  }
  return d;
}

// Through the built mode, one get_image_result whose task names every file. Leak checking is off
// in that child: the sanitizer's leak tracer crashes at exit once libvips has encoded a JPEG.
TEST(ImageMcpInline, FilesWithinBothBoundsGoAsTheyAreTheOthersAreFittedToTheBox) {
  // The fitted cases need a working image library, and decode_item reads the sizes with it in this
  // process as well.
  ASSERT_TRUE(quelt_lib::imaging::available().ok());
  LoopbackServer service;
  ImageConfig config(service.port(), "tok");
  // The folder the child reads generated images from: under its data.
  const std::filesystem::path dir = config.data / "quelt" / "imagen" / "images";
  // The explicit length keeps the NUL bytes; read as a C string, the literal would end after its
  // first five bytes.
  const std::string webp_garbage = std::string("RIFF\x10\0\0\0WEBPVP8 broken", 20);
  // Fitting brings the longer side to 1568 and rounds the other: 3000x1000 gives 1000 * 1568 /
  // 3000 = 522.7, so 523, and 1400x1000 grows to 1568x1120. A fitted image with alpha comes out as
  // PNG, an opaque one as JPEG.
  struct Case {
    const char* name;
    std::string bytes;
    bool as_is;
    const char* mime;
    uint32_t width, height;
  } cases[] = {
      {"small png, both bounds", stored_png(300, 200, false), true, "image/png", 300, 200},
      {"2048 side, under 4 MiB", stored_png(2048, 100, true), true, "image/png", 2048, 100},
      {"a large file of small sides is enlarged", stored_png(1400, 1000, false), false, "image/jpeg", 1568, 1120},
      {"alpha kept past the side bound", stored_png(2100, 100, true), false, "image/png", 1568, 75},
      {"a long side fitted", stored_png(3000, 1000, false), false, "image/jpeg", 1568, 523},
      {"undecodable: sent as sniffed", webp_garbage, true, "image/webp", 0, 0},
      {"text: sent as png", "just text", true, "image/png", 0, 0},
  };
  json::ordered_json images = json::ordered_json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The names have no extension, so the expected MIME types can only come from the bytes.
    const std::filesystem::path path = dir / ("img-" + std::to_string(i));
    put_file(path, cases[i].bytes);
    images.push_back({{"path", path.string()}});
  }
  // Guards the premise of the third case: its rows alone take (1400 * 3 + 1) * 1000 = 4,201,000
  // bytes, and its sides are small, so the byte bound is the sole reason to re-encode it.
  ASSERT_GT(cases[2].bytes.size(), quelt_lib::imagen::kInlineMaxBytes);
  service.answer(200, json::to_compact(json::ordered_json{{"id", "t1"}, {"status", "succeeded"}, {"images", images}}));
  std::map<std::string, std::string> env = config.env();
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  QueltResult r = run_quelt(
      {"--mcp-image"},
      R"({"id":1,"method":"tools/call","params":{"name":"get_image_result","arguments":{"taskId":"t1"}}})" "\n", env);
  EXPECT_EQ(r.err, "");
  quelt_lib::core::Result<json::Value> reply = json::parse(r.out);
  ASSERT_TRUE(reply.ok()) << r.out.substr(0, 300);
  const json::ordered_json content = json::to_nlohmann(*reply).at("result").at("content");
  // The first item is the summary text, hence the extra one here and the i + 1 below.
  ASSERT_EQ(content.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Decoded d = decode_item(content[i + 1]);
    EXPECT_EQ(d.mime, c.mime) << c.name;
    // Compared with == inside EXPECT_TRUE so that a failure prints the case name and not megabytes
    // of image data.
    if (c.as_is) EXPECT_TRUE(d.bytes == c.bytes) << c.name;
    else EXPECT_FALSE(d.bytes == c.bytes) << c.name;
    EXPECT_EQ(d.width, c.width) << c.name;
    EXPECT_EQ(d.height, c.height) << c.name;
  }
}

}  // namespace
}  // namespace quelt_test
