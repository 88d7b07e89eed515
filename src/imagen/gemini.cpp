/*
 * Makes images with one Gemini generateContent call. gemini_generate builds the body from the
 * prompt, the reference images and an aspect ratio, lays the job's extra members over it, posts it
 * and passes the answer to read_gemini_answer, which gives back images or a reason. It appends
 * "/models/" straight to the job's base URL, so that has to be an API root already, the form
 * gemini_model_url produces.
 */
#include "imagen/gemini.hpp"

#include <cmath>
#include <cstdlib>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/upstream.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
namespace text = core::text;

namespace {

constexpr size_t kTextCutChars = 240;
constexpr size_t kAnswerCutChars = 300;

// A decimal number greater than zero, or nothing.
std::optional<double> positive_number(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a view into a longer string does not have.
  const std::string copy(s);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // The end check refuses trailing text such as "16px", and the finite check refuses a number too
  // large for a double, such as "1e999".
  if (end != copy.c_str() + copy.size() || !std::isfinite(value) || value <= 0) return std::nullopt;
  // strtod also reads hexadecimal, "inf" and "nan"; only plain decimals count.
  if (copy.find_first_not_of("0123456789.+-eE") != std::string::npos) return std::nullopt;
  return value;
}

bool is_auto(std::string_view s) { return text::ascii_lower(s) == "auto"; }

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// A base ending in "/v1beta/models/m:generateContent" is cut to "/v1beta" and kept, one ending in
// "/v1" becomes "/v1beta", and a bare host gets "/v1beta" added.
std::string gemini_model_url(std::string_view baseUrl) {
  std::string_view s = without_trailing_slashes(core::text::trim(baseUrl));
  if (size_t at = s.find("/models/"); at != std::string_view::npos) {
    s = without_trailing_slashes(s.substr(0, at));
  } else if (s.ends_with("/models")) {
    s = without_trailing_slashes(s.substr(0, s.size() - std::string_view("/models").size()));
  }
  // Has to come before the version steps, which would otherwise add "/v1beta" to a Vertex AI base.
  if (s.find("/publishers/google") != std::string_view::npos) return std::string(s);
  if (s.ends_with("/v1beta")) return std::string(s);
  if (s.ends_with("/v1")) return std::string(s.substr(0, s.size() - 3)) + "/v1beta";
  return std::string(s) + "/v1beta";
}

// Starts from "1:1" and moves on a strictly smaller distance. An infinite or NaN quotient never
// compares smaller, so it also ends as "1:1".
std::string nearest_aspect_ratio(double quotient) {
  size_t best = 0;
  for (size_t i = 1; i < GEMINI_ASPECT_RATIOS.size(); ++i) {
    if (std::abs(GEMINI_ASPECT_RATIOS[i].second - quotient) < std::abs(GEMINI_ASPECT_RATIOS[best].second - quotient)) {
      best = i;
    }
  }
  return GEMINI_ASPECT_RATIOS[best].first;
}

// Tries three sources in turn: a requested ratio that is in the table, the resolved pixel size,
// then a requested ratio outside the table. A resolved "1792x1024" gives 1.75, which is nearest to
// "16:9"; a requested "2:1" with no pixel size gives 2.0, also nearest to "16:9".
std::optional<std::string> gemini_aspect_ratio(std::string_view requestedIn, std::string_view resolvedIn) {
  const std::string_view requested = text::trim(requestedIn);
  const std::string_view resolved = text::trim(resolvedIn);
  // No ratio makes gemini_generate leave imageConfig out, so the choice stays with the model.
  if (requested.empty() || is_auto(requested) || is_auto(resolved)) return std::nullopt;
  for (const auto& [ratio, quotient] : GEMINI_ASPECT_RATIOS) {
    if (requested == ratio) return std::string(ratio);
  }
  std::string_view whole = resolved;
  size_t at = whole.find('x');
  if (at == std::string_view::npos) at = whole.find('X');
  // The requested text is used just when the resolved size has no "x" at all. A resolved size with
  // an "x" but a bad number gives no ratio.
  if (at == std::string_view::npos) {
    whole = requested;
    at = whole.find(':');
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<double> left = positive_number(whole.substr(0, at));
  std::optional<double> right = positive_number(whole.substr(at + 1));
  if (!left || !right) return std::nullopt;
  return nearest_aspect_ratio(*left / *right);
}

void merge_gemini_extra_body(json::ordered_json& body, const json::ordered_json& extra) {
  if (!extra.is_object()) return;
  for (const auto& [key, value] : extra.items()) {
    // The merge goes one level deep: an extra generationConfig holding imageConfig keeps the
    // body's responseModalities but replaces the whole imageConfig, computed ratio included.
    if (key == "generationConfig" && value.is_object() && body.contains(key) && body[key].is_object()) {
      for (const auto& [inner, innerValue] : value.items()) body[key][inner] = innerValue;
    } else {
      body[key] = value;
    }
  }
}

// Images win over everything else in the answer. Without them the failure names the model's text,
// else the last finish reason, else the missing data. One image that does not decode fails the
// whole answer, even when others did.
core::Result<std::vector<GeneratedImage>> read_gemini_answer(const json::Value& answer) {
  const json::Value* candidates = answer.is_object() ? answer.find("candidates") : nullptr;
  if (candidates == nullptr || !candidates->is_array()) {
    const json::Value* feedback = answer.is_object() ? json::object_member(answer, "promptFeedback") : nullptr;
    if (const std::string* reason = feedback ? json::string_member(*feedback, "blockReason") : nullptr) {
      return core::fail("提示词被上游安全策略拦截（blockReason=" + *reason + "）");
    }
    return core::fail("Gemini 响应缺少 candidates: " +
                      std::string(text::take_chars(json::to_compact(json::to_nlohmann(answer)), kAnswerCutChars)));
  }
  std::vector<GeneratedImage> images;
  std::vector<std::string> texts;
  std::optional<std::string> finishReason;
  for (const json::Value& candidate : candidates->items()) {
    if (!candidate.is_object()) continue;
    if (const std::string* reason = json::string_member(candidate, "finishReason")) finishReason = *reason;
    const json::Value* content = json::object_member(candidate, "content");
    const json::Value* parts = content ? json::array_member(*content, "parts") : nullptr;
    if (parts == nullptr) continue;
    std::string said;
    // Marks where this candidate's images begin in the shared list, so that its text goes to them
    // and not to those of earlier candidates.
    const size_t first = images.size();
    for (const json::Value& part : parts->items()) {
      if (!part.is_object()) continue;
      if (const std::string* t = json::string_member(part, "text")) {
        std::string_view piece = text::trim(*t);
        if (!piece.empty()) said += (said.empty() ? "" : " ") + std::string(piece);
      }
      const json::Value* inline_data = json::object_member(part, "inlineData");
      // Both spellings of the member are accepted, as with the type below.
      if (inline_data == nullptr) inline_data = json::object_member(part, "inline_data");
      const std::string* data = inline_data ? json::string_member(*inline_data, "data") : nullptr;
      if (data == nullptr) continue;
      std::string packed;
      packed.reserve(data->size());
      // The base64 may be broken into lines; white space is dropped before decoding.
      for (char c : *data) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v') packed += c;
      }
      core::Result<std::string> bytes = core::base64_decode(packed);
      if (!bytes) return core::fail("Gemini inlineData 解码失败: " + bytes.error());
      GeneratedImage image;
      const std::string* mime = json::string_member(*inline_data, "mimeType");
      if (mime == nullptr) mime = json::string_member(*inline_data, "mime_type");
      image.mime = mime ? *mime : mime_for_image_path(*bytes);
      image.bytes = std::move(*bytes);
      images.push_back(std::move(image));
    }
    // Done after the loop over the parts, because text may come after the image it belongs to.
    for (size_t i = first; i < images.size(); ++i) images[i].text = said;
    if (!said.empty()) texts.push_back(said);
  }
  if (!images.empty()) return images;
  if (!texts.empty()) {
    std::string joined;
    for (const std::string& t : texts) joined += (joined.empty() ? "" : " / ") + t;
    return core::fail("模型仅返回文本而未出图（请确认所选模型支持生图）：" + std::string(text::take_chars(joined, kTextCutChars)));
  }
  if (finishReason) return core::fail("上游未返回图片（finishReason=" + *finishReason + "）");
  return core::fail("Gemini 响应中未包含图片数据（inlineData）");
}

core::Result<std::vector<GeneratedImage>> gemini_generate(const ImagenJob& job) {
  std::string_view model = text::trim(job.model);
  // Both prefixes are seven characters long and come off in this order, so a name carrying both is
  // cut to the bare model. The other way round, the second would stay.
  if (model.starts_with("wrenko/")) model.remove_prefix(7);
  if (model.starts_with("models/")) model.remove_prefix(7);
  const std::string url = job.baseUrl + "/models/" + std::string(model) + ":generateContent";

  json::ordered_json parts = json::ordered_json::array();
  parts.push_back({{"text", job.prompt}});
  for (const ImagenRefImage& ref : job.refImages) {
    // Sent as stored, without scaling or re-encoding.
    std::optional<DownloadedImage> image = QUELT_TRY(load_reference_image(ref, job.apiKey, job.proxyUrl));
    // A reference that loads without error but yields no image is left out and the request goes
    // on; a load error ends the job before anything is posted.
    if (!image) continue;
    parts.push_back({{"inlineData", {{"mimeType", image->mime}, {"data", core::base64_encode(image->bytes)}}}});
  }
  json::ordered_json generation = {{"responseModalities", json::ordered_json::array({"IMAGE", "TEXT"})}};
  if (std::optional<std::string> ratio = gemini_aspect_ratio(job.size, job.resolvedSize)) {
    generation["imageConfig"] = {{"aspectRatio", *ratio}};
  }
  json::ordered_json body = {
      {"contents", json::ordered_json::array({{{"role", "user"}, {"parts", std::move(parts)}}})},
      {"generationConfig", std::move(generation)},
  };
  // Merged last so that the job's own members win over the computed ones; an extra "contents"
  // would replace the prompt and the reference images.
  if (job.extraBody) merge_gemini_extra_body(body, *job.extraBody);

  UpstreamAgent agent = QUELT_TRY(build_upstream_agent(url, job.proxyUrl, kGeminiTimeoutSecs)).first;
  json::Value answer = QUELT_TRY(post_bytes_with_retries(
      agent, url, {{"x-goog-api-key", job.apiKey}, {"Content-Type", "application/json"}}, json::to_compact(body)));
  return read_gemini_answer(answer);
}

}  // namespace quelt_lib::imagen
