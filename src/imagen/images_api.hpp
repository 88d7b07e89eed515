// The OpenAI-style images API of the "sync" mode: the JSON generations request (also the start
// of the asynchronous submit), the multipart edits request with reference pictures, and the
// reading of the answer.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "imagen/worker.hpp"

namespace quelt_lib::imagen {

inline constexpr uint32_t kSyncTimeoutSecs = 360;

// model, prompt, n and the resolved size, then the extra-body members (a name given twice takes
// the extra value); members ordered by name.
core::json::ordered_json build_images_request_json(const ImagenJob& job);

void add_multipart_field(std::string& body, std::string_view boundary, std::string_view name, std::string_view value);

// "----QUELTFormBoundary" and 16 hexadecimal digits of a fresh UUID v4.
std::string multipart_boundary();

// The edits form: the four fields, the extra-body fields, one file part per reference, the
// closing line. A reference that cannot be read or downloaded fails it.
core::Result<std::string> build_edits_form(const ImagenJob& job, std::string_view boundary);

// The answer's images in the order of "data", URL images downloaded with the key and proxy.
ProviderResult parse_images_response(const core::json::Value& answer, std::string_view apiKey,
                                     std::string_view proxyUrl, std::string_view providerBaseUrl);

// The "sync" branch: JSON without references, the edits form with them.
ProviderResult request_sync_images(const ImagenJob& job);

}  // namespace quelt_lib::imagen
