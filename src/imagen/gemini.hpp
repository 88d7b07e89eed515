// The Gemini generateContent mode of the image providers (the Gemini API or Vertex AI).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/worker.hpp"

namespace quelt_lib::imagen {

inline constexpr uint32_t kGeminiTimeoutSecs = 360;

// The ratios `imageConfig.aspectRatio` accepts, with the width-to-height quotient of each.
inline constexpr std::array<std::pair<const char*, double>, 10> GEMINI_ASPECT_RATIOS{{
    {"1:1", 1.0},
    {"2:3", 2.0 / 3.0},
    {"3:2", 1.5},
    {"3:4", 0.75},
    {"4:3", 4.0 / 3.0},
    {"4:5", 0.8},
    {"5:4", 1.25},
    {"9:16", 0.5625},
    {"16:9", 16.0 / 9.0},
    {"21:9", 7.0 / 3.0},
}};

// The API root for a configured base URL: a pasted model URL is cut back to its root, a Vertex AI
// base is kept as it is, and the version becomes "/v1beta".
std::string gemini_model_url(std::string_view baseUrl);

// The closest ratio; a tie keeps the earlier one of the table.
std::string nearest_aspect_ratio(double quotient);

// The ratio for a requested and a resolved size, or none.
std::optional<std::string> gemini_aspect_ratio(std::string_view requested, std::string_view resolved);

// Every extra member replaces the body's, but an object `generationConfig` is merged member by
// member into an object one.
void merge_gemini_extra_body(core::json::ordered_json& body, const core::json::ordered_json& extra);

// The images of an answer, or the message that says why there are none.
core::Result<std::vector<GeneratedImage>> read_gemini_answer(const core::json::Value& answer);

// One generateContent request for the job; at least one image, or the message.
core::Result<std::vector<GeneratedImage>> gemini_generate(const ImagenJob& job);

}  // namespace quelt_lib::imagen
