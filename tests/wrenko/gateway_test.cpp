// The model-gateway client: base URLs, the catalogue and the agy model ids made from it.
#include "wrenko/gateway.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "net/http_client.hpp"
#include "support/command_body.hpp"
#include "support/gateway_stub.hpp"
#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

namespace wr = quelt_lib::wrenko;
namespace net = quelt_lib::net;

TEST(GatewayBaseUrl, TrimmedWithoutTrailingSlashesDefaultWhenEmpty) {
  // White space has to go first: the slashes are not at the end until the blanks behind them are
  // removed.
  EXPECT_EQ(wr::gateway_base_url("  http://127.0.0.1:9000//  "), "http://127.0.0.1:9000");
  // The full-width space U+3000 is trimmed like an ASCII blank.
  EXPECT_EQ(wr::gateway_base_url("\u3000http://h/x/\t"), "http://h/x");
  // A value of slashes alone becomes empty and so also falls back to the default.
  for (const char* empty : {"", "   ", "///"}) EXPECT_EQ(wr::gateway_base_url(empty), "http://127.0.0.1:3425") << empty;
}

TEST(FetchGatewayModels, ReadsTheCatalogue) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expected;  // ids with their parts, or the error
  };
  // Flattens each model to id, display name, owner and efforts, so that one string comparison
  // covers every field and the order.
  auto show = [](const std::vector<wr::WrenkoModel>& models) {
    std::string out;
    for (const auto& m : models) {
      out += m.id + "|" + m.displayName + "|" + m.ownedBy + "|";
      for (const auto& e : m.efforts) out += e + ",";
      out += ";";
    }
    return out;
  };
  // Entries without a text id are dropped, and a missing display name falls back to the id.
  // Efforts lose only neighbouring repeats: low, low, high, high, low gives low, high, low. A list
  // left empty after dropping gets the same error as an empty one, while a reply without a data
  // list gets its own.
  const Case cases[] = {
      {200, R"({"data": [{"id": "a"}, {"name": "b"}, 5, {"id": 7}]})", true, "a|a||;"},
      {200,
       R"({"data": [{"id": "m", "display_name": "M", "owned_by": "o", "supported_reasoning_levels":
         [{"effort": "low"}, {"effort": "low"}, "high", {"effort": 3}, {"effort": "high"}, {"effort": "low"}]}]})",
       true, "m|M|o|low,high,low,;"},
      {200, R"({"data": []})", false, "Wrenko 没有可用模型，请先在 Wrenko 中启用 provider"},
      {200, R"({"data": [{}]})", false, "Wrenko 没有可用模型，请先在 Wrenko 中启用 provider"},
      {200, R"({"models": []})", false, "Wrenko 模型清单缺少 data 字段"},
      {200, "[1]", false, "Wrenko 模型清单缺少 data 字段"},
      {201, R"({"data": [{"id": "x"}]})", true, "x|x||;"},
  };
  LoopbackServer gateway;
  const std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    gateway.answer(c.status, c.body);
    // The blanks and the slash check that the fetch cleans the URL itself; the request path below
    // must not start with a double slash.
    auto models = wr::fetch_gateway_models(" " + base + "/ ");
    ASSERT_EQ(models.ok(), c.ok) << (models.ok() ? show(*models) : models.error());
    EXPECT_EQ(models.ok() ? show(*models) : models.error(), c.expected);
  }
  EXPECT_EQ(gateway.requests().back().target, "/v1/models");

  gateway.answer(404, "{}");
  EXPECT_EQ(wr::fetch_gateway_models(base).error(), "无法读取 Wrenko 模型清单（" + base + "）：HTTP 404");
  gateway.answer(200, "not json");
  // Only the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(wr::fetch_gateway_models(base).error().starts_with("Wrenko 模型清单不是合法 JSON："));
  ClosedPort closed;
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.port());
  auto refused = wr::fetch_gateway_models(down);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("无法读取 Wrenko 模型清单（" + down + "）：")) << refused.error();
  // The message must go on after the fixed prefix, so that the user also sees a reason for the
  // failure.
  EXPECT_GT(refused.error().size(), ("无法读取 Wrenko 模型清单（" + down + "）：").size());
}

TEST(GatewayModelIds, MappingAndResolution) {
  EXPECT_EQ(wr::gateway_model_id("  gpt-x "), "wrenko/gpt-x");
  // An id that already has the prefix is kept, so mapping twice gives the same result as mapping
  // once.
  EXPECT_EQ(wr::gateway_model_id("wrenko/gpt-x"), "wrenko/gpt-x");
  EXPECT_EQ(wr::gateway_model_id("wrenko/"), "wrenko/");

  // The fields are id, display name, owner and efforts.
  const std::vector<wr::WrenkoModel> listed = {{"gpt-x", "gpt-x", "", {}}};
  struct Case {
    std::string name;
    std::vector<wr::WrenkoModel> catalogue;
    std::optional<std::string> expected;
  };
  // A bare name must be in the catalogue, in exact case after trimming. A prefixed name is taken
  // as it is, even with an empty catalogue.
  const Case cases[] = {
      {"gpt-x", {}, std::nullopt},
      {"gpt-x", listed, "wrenko/gpt-x"},
      {" gpt-x ", listed, "wrenko/gpt-x"},
      {"GPT-X", listed, std::nullopt},
      {"wrenko/anything", {}, "wrenko/anything"},
      {"  ", listed, std::nullopt},
      // The bare prefix would hand agy an empty model name.
      {"wrenko/", listed, std::nullopt},
      {" wrenko/ ", listed, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wr::resolve_gateway_model(c.name, c.catalogue), c.expected) << c.name;
}

TEST(GatewayCustomModels, OneEntryPerModelTheLaterWinning) {
  EXPECT_EQ(wr::gateway_custom_models({}).dump(), R"({"customModels":{}})");
  // Three models give two entries, because both "a" models map to the key wrenko/a. The already
  // prefixed id is not prefixed again, and modelName carries the id as the catalogue gave it.
  const std::vector<wr::WrenkoModel> models = {{"a", "a", "", {}}, {"wrenko/b", "b", "", {}}, {"a", "A", "", {}}};
  EXPECT_EQ(wr::gateway_custom_models(models).dump(),
            R"({"customModels":{"wrenko/a":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"a"},)"
            R"("wrenko/b":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"wrenko/b"}}})");
}

TEST(ProbeGateway, NameCheckedByteForByteVersionOrUnknown) {
  GatewayStub gateway;
  const std::string base = gateway.base();
  struct Case {
    int status;
    std::string body;
    std::string expected;  // the version, or "error: " and the message
  };
  // The name must match exactly, so a capital letter or a trailing blank is refused. A version
  // that is missing or not text becomes "unknown" and is no error. The status is judged before the
  // body: 503 fails although the name is right.
  const Case cases[] = {
      {200, R"({"name": "wrenko", "version": "1.2.3"})", "1.2.3"},
      {200, R"({"name": "wrenko"})", "unknown"},
      {200, R"({"name": "wrenko", "version": 2})", "unknown"},
      {201, R"({"name": "wrenko", "version": "x"})", "x"},
      {200, R"({"name": "Wrenko", "version": "1"})", "error: " + base + " 不是 Wrenko 网关"},
      {200, R"({"name": "wrenko "})", "error: " + base + " 不是 Wrenko 网关"},
      {200, R"(["wrenko"])", "error: " + base + " 不是 Wrenko 网关"},
      {503, R"({"name": "wrenko"})", "error: 无法连接 Wrenko（" + base + "）：HTTP 503"},
  };
  for (const Case& c : cases) {
    gateway.route(GatewayStub::kHello, c.status, c.body);
    // Called with extra slashes, yet the expected messages hold the plain base, so the cleaned URL
    // is the one shown.
    auto version = wr::probe_gateway(base + "//");
    EXPECT_EQ(version.ok() ? *version : "error: " + version.error(), c.expected) << c.body;
  }
  EXPECT_EQ(gateway.requests().back().target, "/api/hello");
  // A null pointer here means that the request carried no such header.
  EXPECT_EQ(gateway.requests().back().header("Authorization"), nullptr);
  gateway.route(GatewayStub::kHello, 200, "{nope");
  EXPECT_TRUE(wr::probe_gateway(base).error().starts_with("Wrenko 响应不是合法 JSON："));
}

TEST(GatewayCommands, AnswerTheCatalogueAndTheProbeAndCheckTheirArgument) {
  wr::install_wrenko_commands();
  quelt_lib::StateRegistry registry;
  GatewayStub gateway;
  gateway.route(GatewayStub::kModels, 200,
                R"({"data": [{"id": "a", "owned_by": "o", "supported_reasoning_levels": [{"effort": "low"}]}]})");
  // Both commands take the same single argument, so one JSON text serves for the two calls.
  const std::string args = R"({"baseUrl": ")" + gateway.base() + R"("})";
  EXPECT_EQ(answer_text(call_body("wrenko_models", args, registry)),
            R"([{"id":"a","displayName":"a","ownedBy":"o","efforts":["low"]}])");
  // No answer was set for the hello route in this test, so this version is the stub's default.
  EXPECT_EQ(answer_text(call_body("wrenko_probe", args, registry)), R"("0.9.1-stub")");
  // A wrong type and a missing key must give the same kind of error, naming the argument.
  EXPECT_TRUE(answer_text(call_body("wrenko_probe", R"({"baseUrl": 5})", registry)).starts_with("error: invalid args `baseUrl`"));
  EXPECT_TRUE(answer_text(call_body("wrenko_models", "{}", registry)).starts_with("error: invalid args `baseUrl`"));
}

// A gateway that accepts and says nothing ends at the per-read limit, not later.
TEST(GatewayLimits, ASilentGatewayEndsAtTheReadLimit) {
  GatewayStub gateway;
  // The stub takes the connection and then sends nothing, so only a time limit on the client's
  // side can end the call.
  gateway.on_target(GatewayStub::kModels, [](LoopbackServer& s) { s.stall(); });
  const auto start = std::chrono::steady_clock::now();
  auto models = wr::fetch_gateway_models(gateway.base());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(models.ok());
  EXPECT_TRUE(models.error().starts_with("无法读取 Wrenko 模型清单（" + gateway.base() + "）：")) << models.error();
  EXPECT_NE(models.error().find("too slow"), std::string::npos) << models.error();
  // The lower bound shows that the client did wait for the reply. The upper one is far below the
  // 60-second total limit, so the read limit must have ended the call.
  EXPECT_GE(took, std::chrono::milliseconds(7500));
  EXPECT_LT(took, std::chrono::milliseconds(20000));
}

TEST(GatewayLimits, CatalogueAndProbeHaveABodyCapAndABackstop) {
  EXPECT_EQ(wr::kCatalogueLimits.maxBody, size_t{16} << 20);
  EXPECT_EQ(wr::kCatalogueLimits.total, std::chrono::milliseconds(60000));

  GatewayStub gateway;
  // A body one byte past the cap: refused in the catalogue's and the probe's own words.
  std::string huge = R"({"data": [{"id": "a"}], "pad": ")";
  // Fills the text so that what is there, the padding and the two closing characters add up to the
  // cap plus one, 16777217 bytes.
  huge += std::string((size_t{16} << 20) + 1 - huge.size() - 2, 'x') + "\"}";
  ASSERT_EQ(huge.size(), (size_t{16} << 20) + 1);
  gateway.route(GatewayStub::kModels, 200, huge);
  EXPECT_EQ(wr::fetch_gateway_models(gateway.base()).error(),
            "无法读取 Wrenko 模型清单（" + gateway.base() + "）：响应超过 16777216 字节");
  gateway.route(GatewayStub::kHello, 200, huge);
  EXPECT_EQ(wr::probe_gateway(gateway.base()).error(), "无法连接 Wrenko（" + gateway.base() + "）：响应超过 16777216 字节");
  // Removes the last padding character, just before the closing quote and brace, so the body stays
  // valid JSON and is exactly 16777216 bytes. A body of exactly the cap is accepted.
  huge.erase(huge.size() - 3, 1);
  ASSERT_EQ(huge.size(), size_t{16} << 20);
  gateway.route(GatewayStub::kModels, 200, huge);
  EXPECT_TRUE(wr::fetch_gateway_models(gateway.base()).ok());
}

TEST(DescribeHttpError, StatusOrTheClientsText) {
  // Only the status is set, so the text is built from it; with a transport failure the client's
  // own message is used instead.
  net::HttpOutcome failed_status;
  failed_status.reply.status = 404;
  EXPECT_EQ(wr::describe_http_error(failed_status), "HTTP 404");
  net::HttpOutcome refused;
  refused.failure = net::HttpFailure::Transport;
  refused.error = "Couldn't connect to server";
  EXPECT_EQ(wr::describe_http_error(refused), "Couldn't connect to server");
}

}  // namespace
}  // namespace quelt_test
