// The Gemini generateContent mode of the image providers.
#pragma once

#include <string>
#include <string_view>

namespace quelt_lib::imagen {

// The API root for a configured base URL: a pasted model URL is cut back to its root, a Vertex AI
// base is kept as it is, and the version becomes "/v1beta".
std::string gemini_model_url(std::string_view baseUrl);

}  // namespace quelt_lib::imagen
