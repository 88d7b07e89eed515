// The Gemini mode: aspect ratios and their ties, the extra-body merge, every way of reading an
// answer, and the request against the stand-in provider.
#include "imagen/gemini.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "support.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;
using Reply = HandlerReply;

// The eight bytes are the PNG signature, which is enough for the type to be sniffed when an answer
// names none. The rest need not be a real image, as these tests only compare bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-bytes";

// Nearness is the plain difference of the quotients. For 1.4, 4:3 is about 0.067 away and 3:2 is
// 0.1 away, so 4:3 wins. Values beyond the ends take the outermost ratio, as 0.01 does with 9:16.
// On a tie the earlier ratio wins, so the order of the ratio list is part of the behaviour.
TEST(GeminiRatios, NearestWithTiesToTheEarlier) {
  struct Case {
    double q;
    const char* ratio;
  };
  const Case cases[] = {
      {1.0, "1:1"},       {1.4, "4:3"},       {1.5, "3:2"},  {16.0 / 9.0, "16:9"}, {3.0, "21:9"},
      {0.01, "9:16"},     {0.7, "2:3"},       {1.125, "1:1"},  // 1.125 lies halfway between 1:1 and 5:4
      {(0.75 + 0.8) / 2, "3:4"},              // halfway between 3:4 and 4:5
      {1.9, "16:9"},
  };
  for (const Case& c : cases) EXPECT_EQ(imagen::nearest_aspect_ratio(c.q), c.ratio) << c.q;
}

// A supported ratio that was asked for wins over the resolved size, but an automatic or blank
// request, or an AUTO resolved size, gives none. Otherwise the resolved size decides: " 1536X1024
// " is trimmed, its capital X is accepted, and 1536/1024 = 1.5 gives 3:2. A zero or unreadable
// side gives no ratio rather than a division by it.
TEST(GeminiRatios, FromTheRequestedAndResolvedSizes) {
  struct Case {
    const char* requested;
    const char* resolved;
    std::optional<std::string> ratio;
  };
  const Case cases[] = {
      {"16:9", "1024x1024", "16:9"},
      {"16:9", "AUTO", std::nullopt},
      {"Auto", "1024x1024", std::nullopt},
      {" ", "1024x1024", std::nullopt},
      {"1920x1080", "1920x1080", "16:9"},
      {"2048x2048", " 1536X1024 ", "3:2"},
      {"7:5", "", "4:3"},  // no resolved size: the requested ratio's own sides
      {"big", "0x100", std::nullopt},
      {"big", "ax100", std::nullopt},
      {"big", "big", std::nullopt},
      {"1400x1000", "1400x1000", "4:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(imagen::gemini_aspect_ratio(c.requested, c.resolved), c.ratio) << c.requested;
}

// The merge goes one level into generationConfig: new keys join the existing ones, and a key given
// twice is replaced whole, so the array becomes ["IMAGE"] instead of being appended to. If the
// extra value is not an object, it replaces generationConfig outright. Other top-level keys are
// replaced or added.
TEST(GeminiExtraBody, GenerationConfigMergesOnlyObjectIntoObject) {
  const json::ordered_json base = {{"contents", json::ordered_json::array()},
                                   {"generationConfig", {{"responseModalities", {"IMAGE", "TEXT"}}}}};
  struct Case {
    json::ordered_json extra;
    std::string body;
  };
  const Case cases[] = {
      {{{"generationConfig", {{"temperature", 1}}}},
       R"({"contents":[],"generationConfig":{"responseModalities":["IMAGE","TEXT"],"temperature":1}})"},
      {{{"generationConfig", {{"responseModalities", {"IMAGE"}}}}},
       R"({"contents":[],"generationConfig":{"responseModalities":["IMAGE"]}})"},
      {{{"generationConfig", "x"}}, R"({"contents":[],"generationConfig":"x"})"},
      {{{"contents", 1}, {"safety", {{"a", 1}}}}, R"({"contents":1,"generationConfig":{"responseModalities":["IMAGE","TEXT"]},"safety":{"a":1}})"},
  };
  for (const Case& c : cases) {
    // The merge changes its first argument in place, so each case needs its own copy of base.
    json::ordered_json body = base;
    imagen::merge_gemini_extra_body(body, c.extra);
    EXPECT_EQ(json::to_compact(body), c.body) << c.extra.dump();
  }
}

// A failure names the most useful cause: returned text comes before the finish reason, and of
// several finish reasons the last is reported. Parts of one candidate are joined directly and
// trimmed at the ends, giving "cannot draw", while texts of separate candidates are joined with "
// / ".
TEST(GeminiAnswer, ImagesTextsAndReasons) {
  const std::string b64 = quelt_lib::core::base64_encode(kPng);
  // The breaks fall after 5 and 9 characters, inside base64's groups of four, so the white space
  // has to be removed before decoding; decoding line by line would fail.
  const std::string split = b64.substr(0, 5) + "\n  " + b64.substr(5, 4) + "\r\n\t" + b64.substr(9);
  struct Case {
    const char* what;
    std::string answer;
    std::string failure;  // empty: images
    size_t images;
  };
  const Case cases[] = {
      {"text only, with a finish reason",
       R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":" cannot "},{"text":"draw"}]}}]})",
       "模型仅返回文本而未出图（请确认所选模型支持生图）：cannot draw", 0},
      {"texts of two candidates", R"({"candidates":[{"content":{"parts":[{"text":"a"}]}},{"content":{"parts":[{"text":"b"}]}}]})",
       "模型仅返回文本而未出图（请确认所选模型支持生图）：a / b", 0},
      {"no parts, a finish reason", R"({"candidates":[{"finishReason":"SAFETY"},{"finishReason":"OTHER"}]})",
       "上游未返回图片（finishReason=OTHER）", 0},
      {"empty candidates", R"({"candidates":[]})", "Gemini 响应中未包含图片数据（inlineData）", 0},
      {"blocked", R"({"promptFeedback":{"blockReason":"PROHIBITED"}})", "提示词被上游安全策略拦截（blockReason=PROHIBITED）", 0},
      {"not an object", "[1,2]", "Gemini 响应缺少 candidates: [1,2]", 0},
      {"candidates not an array", R"({"candidates":{}})", R"(Gemini 响应缺少 candidates: {"candidates":{}})", 0},
      {"bad base64", R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":"@@"}}]}}]})",
       "Gemini inlineData 解码失败: ", 0},
      {"split base64",
       R"({"candidates":[{"content":{"parts":[{"inlineData":{"data":)" + json::to_compact(json::ordered_json(split)) +
           "}}]}}]}",
       "", 1},
      {"snake case and two candidates",
       R"({"candidates":[{"content":{"parts":[{"inline_data":{"data":")" + b64 +
           R"(","mime_type":"image/webp"}}]}},{"content":{"parts":[{"inlineData":{"data":")" + b64 + R"("}}]}}]})",
       "", 2},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.answer);
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << c.answer;
    auto r = imagen::read_gemini_answer(*parsed);
    if (c.failure.empty()) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      ASSERT_EQ(r->size(), c.images) << c.what;
      // Only the first image's bytes are compared; the count above covers the rest.
      EXPECT_EQ((*r)[0].bytes, kPng) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_TRUE(r.error().starts_with(c.failure)) << c.what << ": " << r.error();
    }
  }
  auto typed = imagen::read_gemini_answer(*json::parse(
      R"({"candidates":[{"content":{"parts":[{"text":"here"},{"inline_data":{"data":")" + b64 +
      R"(","mime_type":"image/webp"}},{"inlineData":{"data":")" + b64 + R"("}}]}}]})"));
  ASSERT_TRUE(typed.ok()) << typed.error();
  ASSERT_EQ(typed->size(), 2u);
  // The declared type stands even though the bytes carry the PNG signature. Sniffing is for the
  // second image, which declares none.
  EXPECT_EQ((*typed)[0].mime, "image/webp");
  EXPECT_EQ((*typed)[1].mime, "image/png");  // sniffed
  EXPECT_EQ((*typed)[0].text, "here");
  // One candidate's text goes with each of its images, not just with the first after it.
  EXPECT_EQ((*typed)[1].text, "here");
}

class Gemini : public ProviderTest {
 protected:
  // The member initialiser below has already run job_for when this body starts, so these lines
  // override its values. The model is given with spaces and a "wrenko/models/" prefix, which must
  // all be gone from the URL.
  Gemini() {
    job.apiKey = "g-key";
    job.model = " wrenko/models/img-1 ";
    job.prompt = "a fox";
    job.size = "16:9";
    job.resolvedSize = "2048x1152";
  }
  // Builds one candidate holding the given number of identical images; with 0 it has an empty
  // parts list.
  std::string answer_with(size_t images) {
    std::string parts;
    for (size_t i = 0; i < images; ++i) {
      parts += (i ? "," : "") + std::string(R"({"inlineData":{"mimeType":"image/png","data":")") +
               quelt_lib::core::base64_encode(kPng) + "\"}}";
    }
    return R"({"candidates":[{"content":{"parts":[)" + parts + "]}}]}";
  }
  imagen::ImagenJob job = job_for("g", "gemini");
};

TEST_F(Gemini, TheRequestAndItsHeaders) {
  const auto ref = home.root() / "r.png";
  ASSERT_TRUE(quelt_lib::core::atomic_write(ref, kPng).ok());
  imagen::ImagenRefImage local;
  local.path = ref.string();
  local.url = "http://never.example/x.png";  // the path wins
  // The second reference has neither path nor url, and the expected body shows that it is skipped
  // instead of failing the job.
  job.refImages = {local, imagen::ImagenRefImage{}};
  job.extraBody = json::ordered_json{{"generationConfig", {{"temperature", 0.5}}}};
  // The 503 is retried after a single wait of 1500 ms. The checks below look at sent[1], so they
  // prove that the retry carries the full headers and body again.
  api.script(ImageEndpoint::Gemini, {Reply::json(503, "busy"), Reply::json(200, answer_with(1))});
  auto r = imagen::gemini_generate(job);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(timing.waits(), ms({1500}));
  auto sent = api.requests(ImageEndpoint::Gemini);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/v1beta/models/img-1:generateContent");
  EXPECT_EQ(*sent[1].header("x-goog-api-key"), "g-key");
  EXPECT_EQ(sent[1].header("Authorization"), nullptr);
  EXPECT_EQ(*sent[1].header("User-Agent"), "QUELT/1.3.18");
  // The whole body is compared as text, so key order counts: temperature from the extra body comes
  // after the built-in keys of generationConfig, and imageConfig is still there, which shows a
  // merge and not a replacement.
  EXPECT_EQ(sent[1].body,
            R"({"contents":[{"role":"user","parts":[{"text":"a fox"},{"inlineData":{"mimeType":"image/png","data":")" +
                quelt_lib::core::base64_encode(kPng) +
                R"("}}]}],"generationConfig":{"responseModalities":["IMAGE","TEXT"],"imageConfig":{"aspectRatio":"16:9"},"temperature":0.5}})");
}

// All three spellings of a model lead to the same URL. A reference file that cannot be read fails
// the job before anything is sent, so no request is spent on a prompt that lacks its image.
TEST_F(Gemini, ModelNamesAndAMissingReference) {
  api.script(ImageEndpoint::Gemini, {Reply::json(200, answer_with(1))});
  for (const char* model : {"wrenko/models/x", "models/x", "x"}) {
    job.model = model;
    ASSERT_TRUE(imagen::gemini_generate(job).ok()) << model;
    EXPECT_EQ(api.requests(ImageEndpoint::Gemini).back().target, "/v1beta/models/x:generateContent") << model;
  }
  // The three runs above have already left requests behind, so the later check compares with this
  // count and not with zero.
  const size_t before = api.requests().size();
  imagen::ImagenRefImage gone;
  gone.path = (home.root() / "gone.png").string();
  job.refImages = {gone};
  auto r = imagen::gemini_generate(job);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("读取参考图失败: ")) << r.error();
  EXPECT_EQ(api.requests().size(), before);
}

TEST_F(Gemini, StatusErrorsAndUnreadableAnswers) {
  api.script(ImageEndpoint::Gemini, {Reply::json(400, R"({"error":{"message":"API key not valid"}})")});
  auto r = imagen::gemini_generate(job);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 400: API key not valid");
  // A new script takes the place of the old one; otherwise the repeated 400 would answer this run
  // too. A 200 alone is not success, as a body that is not JSON must end in a parse error.
  api.script(ImageEndpoint::Gemini, {Reply::json(200, "not json")});
  r = imagen::gemini_generate(job);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("响应解析失败: ")) << r.error();
}

}  // namespace
}  // namespace quelt_test
