// The gateway commands' pure parts: the LAN address list and the publications' argument readers.
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "mobile/commands.hpp"
#include "mobile/lan_addresses.hpp"

using namespace quelt_lib::mobile;
namespace json = quelt_lib::core::json;

namespace {
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
}  // namespace

TEST(LanAddresses, PrivateFirstSpecialRangesDroppedRepeatsFolded) {
  using List = std::vector<std::string>;
  const std::pair<std::vector<uint32_t>, List> cases[] = {
      {{}, {"127.0.0.1"}},
      {{ip(127, 0, 0, 1), ip(169, 254, 3, 4)}, {"127.0.0.1"}},
      {{ip(203, 0, 113, 7), ip(192, 168, 1, 20), ip(10, 8, 0, 2)}, {"192.168.1.20", "10.8.0.2", "203.0.113.7"}},
      {{ip(100, 90, 1, 1), ip(198, 18, 0, 1), ip(198, 19, 255, 1), ip(172, 20, 0, 1)}, {"172.20.0.1"}},
      {{ip(100, 63, 0, 1), ip(100, 128, 0, 1), ip(172, 32, 0, 1)}, {"100.63.0.1", "100.128.0.1", "172.32.0.1"}},
      {{ip(192, 168, 1, 2), ip(192, 168, 1, 2), ip(10, 0, 0, 1), ip(192, 168, 1, 2)},
       {"192.168.1.2", "10.0.0.1", "192.168.1.2"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(list_lan_addresses(in), want);
}

TEST(PublicationArguments, ReadersTakeWhatTheFrontEndSendsAndRefuseTheRest) {
  auto value = [](const char* text) { return *json::parse(text); };
  auto metas = read_session_metas(value(
      R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":"x","status":"idle","extra":1}])"));
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].model, "");
  EXPECT_EQ(metas[0].worktreeBranch, "");

  auto queues = read_mobile_queues(value(R"({"t":[{"text":"a"},{"text":"b","sendAt":null},{"text":"c","sendAt":5}],
                                             "u":[{"text":"old"}],"u":[]})"));
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_FALSE(queues["t"][1].sendAt);
  EXPECT_EQ(queues["t"][2].sendAt, 5u);
  EXPECT_TRUE(queues["u"].empty());  // the later list of a repeated tab wins

  const std::pair<const char*, const char*> refused[] = {
      {R"([{"tabId":"t","sessionId":"s","projectPath":"/p","status":"idle"}])", "missing field `title`"},
      {R"([{"tabId":"t","sessionId":"s","projectPath":"/p","title":null,"status":"idle"}])", "invalid type"},
      {R"({"tabId":"t"})", "invalid type"},
      {R"([7])", "struct MobileSessionMeta"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    try {
      read_session_metas(value(text));
      ADD_FAILURE() << "accepted";
    } catch (const json::ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
  }
  for (const char* text : {R"({"t":[{"text":"a","sendAt":-1}]})", R"({"t":[{"text":"a","sendAt":1.5}]})",
                           R"({"t":[{"sendAt":1}]})", R"([])", R"({"t":{}})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(read_mobile_queues(value(text)), json::ReadError);
  }
}
