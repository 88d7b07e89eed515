/*
 * Carries out one synchronous image job: it sends the request, waits for the answer and turns it
 * into image bytes. Jobs without references go out as JSON, those with references as a multipart
 * form, and both answers meet in the same parser. Failures at any stage come back as a failed
 * ProviderResult carrying a message. The result is all or nothing: one unusable item discards the
 * images already collected.
 */
#include "imagen/images_api.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/upstream.hpp"
#include "net/http_client.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;

namespace {

constexpr size_t kAnswerCutChars = 300;

// Names the edits form sets itself or that carry no text.
bool skipped_form_member(std::string_view name) {
  for (std::string_view n : {"n", "size", "mask", "model", "image", "prompt", "images"}) {
    if (name == n) return true;
  }
  return false;
}

// Only names the uploaded file; the part's content type is the image's own `mime`, so an unlisted
// type gets the name "png" but keeps its type.
std::string ref_extension(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

std::string compact_cut(const json::Value& answer) {
  return std::string(core::text::take_chars(json::to_compact(json::to_nlohmann(answer)), kAnswerCutChars));
}

}  // namespace

json::ordered_json build_images_request_json(const ImagenJob& job) {
  json::ordered_json body = json::ordered_json::object();
  body["model"] = job.model;
  body["prompt"] = job.prompt;
  body["n"] = job.n;
  body["size"] = job.resolvedSize;
  // Runs after the fixed members so that it can override them: an extra `size` replaces the
  // resolved one in the request.
  if (job.extraBody && job.extraBody->is_object()) {
    for (const auto& [key, value] : job.extraBody->items()) body[key] = value;
  }
  return json::sorted_keys(body);
}

void add_multipart_field(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  net::multipart_add_field(body, boundary, name, value);
}

std::string multipart_boundary() {
  std::string hex;
  // A UUID has 32 hexadecimal digits once its four dashes are dropped, and the first 16 are kept.
  // One of those is the fixed version digit, which leaves 15 random ones, or 60 bits.
  for (char c : core::uuid_v4()) {
    if (c != '-') hex += c;
  }
  return "----QUELTFormBoundary" + hex.substr(0, 16);
}

core::Result<std::string> build_edits_form(const ImagenJob& job, std::string_view boundary) {
  std::string body;
  add_multipart_field(body, boundary, "model", job.model);
  add_multipart_field(body, boundary, "prompt", job.prompt);
  add_multipart_field(body, boundary, "n", std::to_string(job.n));
  add_multipart_field(body, boundary, "size", job.resolvedSize);
  if (job.extraBody && job.extraBody->is_object()) {
    std::vector<std::string> names;
    for (const auto& [key, value] : job.extraBody->items()) names.push_back(key);
    // Sorted so that the order of the form fields does not depend on the order in which the extra
    // members were given.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      // Unlike the JSON body, a form cannot overwrite a field: a repeated name would add a second
      // part. An extra `n` is therefore dropped here, though it wins in the JSON request.
      if (skipped_form_member(name)) continue;
      const json::ordered_json& value = (*job.extraBody)[name];
      // Only booleans, numbers and strings have a plain text form; null, arrays and objects are
      // left out without an error.
      if (value.is_boolean()) add_multipart_field(body, boundary, name, value.get<bool>() ? "true" : "false");
      else if (value.is_number()) add_multipart_field(body, boundary, name, value.dump());
      else if (value.is_string()) add_multipart_field(body, boundary, name, value.get<std::string>());
    }
  }
  // The name follows the number of references in the job, not the number loaded: with two
  // references of which one is skipped, the remaining file is still sent as "image[]".
  const std::string field = job.refImages.size() == 1 ? "image" : "image[]";
  for (size_t i = 0; i < job.refImages.size(); ++i) {
    // An error ends the whole form, whereas an empty result only skips this reference. File names
    // keep the original index, so skipping the second of three leaves ref_0 and ref_2.
    std::optional<DownloadedImage> image = QUELT_TRY(load_reference_image(job.refImages[i], job.apiKey, job.proxyUrl));
    if (!image) continue;
    net::multipart_add_file(body, boundary, field, "ref_" + std::to_string(i) + "." + ref_extension(image->mime),
                            image->mime, image->bytes);
  }
  net::multipart_close(body, boundary);
  return body;
}

ProviderResult parse_images_response(const json::Value& answer, std::string_view apiKey, std::string_view proxyUrl,
                                     std::string_view providerBaseUrl) {
  const json::Value* data = answer.is_object() ? answer.find("data") : nullptr;
  if (data == nullptr || !data->is_array()) return ProviderResult::fail("响应缺少 data 数组: " + compact_cut(answer));
  if (data->items().empty()) return ProviderResult::fail("响应 data 数组为空");
  // Collected before any download, so that a failed download can hand back the URLs of the whole
  // answer, including items not yet reached.
  const std::vector<std::string> urls = collect_result_urls(*data);
  ProviderResult result;
  for (const json::Value& item : data->items()) {
    const std::string* b64 = item.is_object() ? json::string_member(item, "b64_json") : nullptr;
    const std::string* url = item.is_object() ? json::string_member(item, "url") : nullptr;
    // An item that is not an object leaves both pointers null and stops here, so the code below
    // can rely on having an object and at least one source.
    if (b64 == nullptr && url == nullptr) return ProviderResult::fail("响应项缺少 b64_json 或 url");
    GeneratedImage image;
    if (const std::string* revised = json::string_member(item, "revised_prompt")) image.text = *revised;
    // Inline data wins when an item has both, which saves a download.
    if (b64 != nullptr) {
      core::Result<std::string> bytes = core::base64_decode(*b64);
      if (!bytes) return ProviderResult::fail("b64_json 解码失败: " + bytes.error());
      image.bytes = std::move(*bytes);
      image.mime = mime_for_image_path(image.bytes);
    } else {
      core::Result<DownloadedImage> got = download_result_image(*url, apiKey, proxyUrl, providerBaseUrl);
      if (!got) return ProviderResult::fail(describe_download_failure(*url, got.error()).first, urls);
      image.bytes = std::move(got->bytes);
      image.mime = std::move(got->mime);
    }
    result.images.push_back(std::move(image));
  }
  return result;
}

ProviderResult request_sync_images(const ImagenJob& job) {
  // Only a placeholder, as the Result needs some state before the branches; both of them assign it
  // or return.
  core::Result<json::Value> answer = core::fail("");
  if (job.refImages.empty()) {
    answer = post_with_retries(job.baseUrl + "/images/generations", job.apiKey, true, build_images_request_json(job),
                               kSyncTimeoutSecs, job.proxyUrl);
  } else {
    const std::string url = job.baseUrl + "/images/edits";
    const std::string boundary = multipart_boundary();
    // References are loaded while the form is built, so an unreadable one fails the job before
    // anything is posted to the provider.
    core::Result<std::string> form = build_edits_form(job, boundary);
    if (!form) return ProviderResult::fail(form.error());
    auto agent = build_upstream_agent(url, job.proxyUrl, kSyncTimeoutSecs);
    if (!agent) return ProviderResult::fail(agent.error());
    // The boundary in this header must be the very one used to build the form, or the server
    // cannot split the parts.
    answer = post_bytes_with_retries(agent->first, url,
                                     {{"Authorization", "Bearer " + job.apiKey},
                                      {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                                     *form);
  }
  if (!answer) return ProviderResult::fail(answer.error());
  return parse_images_response(*answer, job.apiKey, job.proxyUrl, job.baseUrl);
}

}  // namespace quelt_lib::imagen
