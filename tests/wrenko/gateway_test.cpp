// The model-gateway client: base URLs, the catalogue and the agy model ids made from it.
#include "wrenko/gateway.hpp"

#include <gtest/gtest.h>

#include "support/loopback_server.hpp"

namespace quelt_test {
namespace {

namespace wr = quelt_lib::wrenko;

TEST(GatewayBaseUrl, TrimmedWithoutTrailingSlashesDefaultWhenEmpty) {
  EXPECT_EQ(wr::gateway_base_url("  http://127.0.0.1:9000//  "), "http://127.0.0.1:9000");
  EXPECT_EQ(wr::gateway_base_url("\u3000http://h/x/\t"), "http://h/x");
  for (const char* empty : {"", "   ", "///"}) EXPECT_EQ(wr::gateway_base_url(empty), "http://127.0.0.1:3425") << empty;
}

TEST(FetchGatewayModels, ReadsTheCatalogue) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string expected;  // ids with their parts, or the error
  };
  auto show = [](const std::vector<wr::WrenkoModel>& models) {
    std::string out;
    for (const auto& m : models) {
      out += m.id + "|" + m.displayName + "|" + m.ownedBy + "|";
      for (const auto& e : m.efforts) out += e + ",";
      out += ";";
    }
    return out;
  };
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
    auto models = wr::fetch_gateway_models(" " + base + "/ ");
    ASSERT_EQ(models.ok(), c.ok) << (models.ok() ? show(*models) : models.error());
    EXPECT_EQ(models.ok() ? show(*models) : models.error(), c.expected);
  }
  EXPECT_EQ(gateway.requests().back().target, "/v1/models");

  gateway.answer(404, "{}");
  EXPECT_EQ(wr::fetch_gateway_models(base).error(), "无法读取 Wrenko 模型清单（" + base + "）：HTTP 404");
  gateway.answer(200, "not json");
  EXPECT_TRUE(wr::fetch_gateway_models(base).error().starts_with("Wrenko 模型清单不是合法 JSON："));
  ClosedPort closed;
  const std::string down = "http://127.0.0.1:" + std::to_string(closed.port());
  auto refused = wr::fetch_gateway_models(down);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("无法读取 Wrenko 模型清单（" + down + "）：")) << refused.error();
  EXPECT_GT(refused.error().size(), ("无法读取 Wrenko 模型清单（" + down + "）：").size());
}

TEST(GatewayModelIds, MappingAndResolution) {
  EXPECT_EQ(wr::gateway_model_id("  gpt-x "), "wrenko/gpt-x");
  EXPECT_EQ(wr::gateway_model_id("wrenko/gpt-x"), "wrenko/gpt-x");
  EXPECT_EQ(wr::gateway_model_id("wrenko/"), "wrenko/");

  const std::vector<wr::WrenkoModel> listed = {{"gpt-x", "gpt-x", "", {}}};
  struct Case {
    std::string name;
    std::vector<wr::WrenkoModel> catalogue;
    std::optional<std::string> expected;
  };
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
  const std::vector<wr::WrenkoModel> models = {{"a", "a", "", {}}, {"wrenko/b", "b", "", {}}, {"a", "A", "", {}}};
  EXPECT_EQ(wr::gateway_custom_models(models).dump(),
            R"({"customModels":{"wrenko/a":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"a"},)"
            R"("wrenko/b":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"wrenko/b"}}})");
}

}  // namespace
}  // namespace quelt_test
