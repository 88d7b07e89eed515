// Typed sizes: normalisation, the ratio and pixel forms, the bounds of the fit, and refusals.
#include "imagen/image_size.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "imagen/imagen_commands.hpp"
#include "state/state_registry.hpp"
#include "support/command_body.hpp"

namespace quelt_test {
namespace {

using quelt_lib::imagen::resolve_image_size;

// Ratios get a long side of 2048, with the short side rounded down to a multiple of 16: 3:2 gives
// 1365.3, so 1360, and is not marked as clamped. Ratios steeper than 3:1 become 1536x512.
TEST(ImageSize, EveryFormResolvesOrIsRefusedAsTheTableSays) {
  struct Case {
    const char* input;
    const char* pixels;  // nullptr: does not resolve
    bool clamped;
  };
  // Pixel sizes from 64 to 4096 a side are fitted: 1000 drops to 992, the next multiple of 16
  // below. 4096x2160 scales by 3840/4096 to a height of 2025, then 2016. 4096x4096 becomes
  // 2880x2880, which has the same area as 3840x2160. Ratio terms run from 1 to 64 in at most two
  // characters, so "+9" passes and "+16" does not.
  const Case cases[] = {
      {"", "auto", false},
      {"auto", "auto", false},
      {"  AUTO\t", "auto", false},
      {"1:1", "2048x2048", false},
      {"16:9", "2048x1152", false},
      {"9:16", "1152x2048", false},
      {"4:3", "2048x1536", false},
      {"3:2", "2048x1360", false},
      {"2:3", "1360x2048", false},
      {"21:9", "2048x864", false},
      {"3:1", "2048x672", false},
      {"4:1", "1536x512", true},
      {"1:4", "512x1536", true},
      {"64:1", "1536x512", true},
      {"16 : 9", "2048x1152", false},
      {"+9:16", "1152x2048", false},
      {"0:1", nullptr, false},
      {"65:1", nullptr, false},
      {"100:1", nullptr, false},
      {"016:9", nullptr, false},
      {"+16:9", nullptr, false},
      {"16:", nullptr, false},
      {"1024x1024", "1024x1024", false},
      {"1024 × 1024", "1024x1024", false},
      {"1024X1024", "1024x1024", false},
      {"1000x1000", "992x992", true},
      {"256x256", "512x512", true},
      {"64x64", "512x512", true},
      {"4096x4096", "2880x2880", true},
      {"3840x2160", "3840x2160", false},
      {"4096x2160", "3840x2016", true},
      {"2000x500", "1536x512", true},
      {"4096x1024", "1536x512", true},
      {"64x4096", "512x1536", true},
      {"1792x1024", "1792x1024", false},
      {"1536x1024", "1536x1024", false},
      {"+1024x+1024", "1024x1024", false},
      {"63x1000", nullptr, false},
      {"5000x1000", nullptr, false},
      {"x1024", nullptr, false},
      {"1024x", nullptr, false},
      {"-1024x1024", nullptr, false},
      {"1024x1024x2", nullptr, false},
      {"99999999999999999999999x1024", nullptr, false},
      {"big", nullptr, false},
  };
  for (const Case& c : cases) {
    std::optional<quelt_lib::imagen::ResolvedImageSize> r = resolve_image_size(c.input);
    if (c.pixels == nullptr) {
      // The message reads r only when the check fails, which is when r holds a value.
      EXPECT_FALSE(r.has_value()) << "'" << c.input << "' gave " << r->pixels;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << "'" << c.input << "'";
    EXPECT_EQ(r->pixels, c.pixels) << "'" << c.input << "'";
    EXPECT_EQ(r->clamped, c.clamped) << "'" << c.input << "'";
    if (r->pixels == "auto") {
      // "auto" has no size of its own, so both numbers are zero and callers must look at the text
      // first.
      EXPECT_EQ(r->width, 0u);
      EXPECT_EQ(r->height, 0u);
    } else {
      EXPECT_EQ(std::to_string(r->width) + "x" + std::to_string(r->height), r->pixels) << c.input;
    }
  }
}

// The page's command: null for a refusal, else pixels, w, h and clamped in that order.
TEST(ImageSize, TheCommandAnswersNullOrThePixelsInItsOrder) {
  quelt_lib::imagen::install_imagen_commands();
  quelt_lib::StateRegistry registry;
  struct Case {
    const char* args;
    // The text "null" is a successful answer for a size that does not resolve; nullptr means the
    // call itself fails, as it does without the input member.
    const char* answer;
  };
  const Case cases[] = {
      {R"({"input":"4:1"})", R"({"pixels":"1536x512","w":1536,"h":512,"clamped":true})"},
      {R"({"input":" auto "})", R"({"pixels":"auto","w":0,"h":0,"clamped":false})"},
      {R"({"input":"big"})", "null"},
      {R"({})", nullptr},
  };
  for (const Case& c : cases) {
    auto result = call_body("imagen_resolve_size", c.args, registry);
    if (c.answer == nullptr) {
      EXPECT_FALSE(result.ok()) << c.args;
    } else {
      EXPECT_EQ(answer_text(result), c.answer) << c.args;
    }
  }
  // The install took no registry, so it outlasts this test's own one; the body is set back to
  // nullptr at the end.
  quelt_lib::install_command_body("imagen_resolve_size", nullptr);
}

}  // namespace
}  // namespace quelt_test
