/*
 * Checks an image provider endpoint by asking for its model list and turning the reply into a
 * verdict, a message and a time. test_imagen_connection copies the stored key and proxy under the
 * configuration lock, fills in what the request leaves out, picks the URL and the key header by
 * mode, and sends through probe_get. judge then reads the last reply. A blank address, a missing
 * key or an agent that cannot be built is answered before a request goes out.
 */
#include "imagen/connection_test.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "config/secrets.hpp"
#include "core/text.hpp"
#include "imagen/gemini.hpp"
#include "imagen/worker.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::imagen {

namespace {

constexpr int kProbeAttempts = 3;
// Indexed by the attempt that just failed, so it needs one entry fewer than kProbeAttempts;
// raising the attempts without adding a wait would read past the end.
constexpr std::chrono::milliseconds kProbeWaits[] = {std::chrono::milliseconds(450), std::chrono::milliseconds(900)};

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string reachable(uint64_t ms, const std::string& via) {
  return "接口地址可达（/models 未开放，不影响生图调用 · " + std::to_string(ms) + "ms" + via + "）";
}

// The tests run from certain to vague, and the order matters. A transport failure is answered
// before the status is looked at, and a redirect, which is not followed, counts as success because
// 302 is below 400.
ConnectionTestResult judge(const UpstreamReply& reply, bool gemini, uint64_t ms, const std::string& via) {
  if (reply.transport) return {false, describe_network_error(reply.error) + via, ms};
  const long status = reply.status;
  const std::string lower = core::text::ascii_lower(reply.body);
  if (status < 400) return {true, "连接成功（HTTP " + std::to_string(status) + " · " + std::to_string(ms) + "ms" + via + "）", ms};
  // These statuses show that a server answered, so they pass without a model list. A Gemini 403 is
  // held back, because its body can still tell a bad key from a closed listing.
  if (status == 404 || status == 405 || (status == 403 && !gemini)) return {true, reachable(ms, via), ms};
  if (status == 401) return {false, "鉴权失败（HTTP 401）：请检查密钥是否正确" + via, ms};
  const bool invalidKey = contains(reply.body, "API_KEY_INVALID");
  if (status == 400 && gemini && (invalidKey || contains(lower, "api key not valid"))) {
    return {false, "鉴权失败（HTTP 400）：Google API Key 无效，请检查密钥" + via, ms};
  }
  if (status == 403) {
    // Just Gemini replies get this far with a 403. The needles are lower case because they are
    // matched against the lowered body.
    if (invalidKey || contains(lower, "unregistered callers") || contains(lower, "api key") ||
        contains(lower, "permission_denied")) {
      return {false, "鉴权失败（HTTP 403）：" + extract_upstream_error(reply.body, 403) + via, ms};
    }
    return {true, reachable(ms, via), ms};
  }
  // What is left, such as 429, 500 or a 400 that does not blame the key, fails with the upstream's
  // own words.
  return {false, "连接异常：" + extract_upstream_error(reply.body, status) + via, ms};
}

}  // namespace

UpstreamReply probe_get(const UpstreamAgent& agent, const std::string& url, std::vector<core::http::Header> headers) {
  UpstreamReply reply;
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    // The headers carry the key: a redirect is judged, never followed to wherever it points.
    reply = get_once(agent, url, headers, false);
    // An HTTP status, even 500, ends the loop; it is an answer to judge.
    if (!reply.transport) break;
    if (attempt < kProbeAttempts - 1) upstream_sleep(kProbeWaits[attempt]);
  }
  return reply;
}

ConnectionTestResult test_imagen_connection(AppState& app, const ConnectionTestRequest& req) {
  const auto start = upstream_now();
  // Covers the waits between attempts and the second Gemini probe too. A negative difference
  // becomes 0, since the cast to unsigned would make it huge.
  auto elapsed = [&]() -> uint64_t {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(upstream_now() - start).count();
    return d > 0 ? static_cast<uint64_t>(d) : 0;
  };
  std::string storedKey, storedProxy;
  {
    // The strings are copied out inside this block so that the lock is not held during network
    // calls and waits.
    std::lock_guard lock(app.config.mu);
    ImagenSettings& s = app.config.value.settings.imagen;
    migrate_imagen_providers(s);
    const std::string profileId = req.profileId ? trimmed(*req.profileId) : std::string();
    if (!profileId.empty()) {
      // An id that matches no profile leaves both strings empty; it does not fall back to the
      // top-level key and proxy.
      for (const ImagenProviderProfile& p : s.profiles) {
        if (p.id != profileId) continue;
        storedKey = p.apiKey;
        storedProxy = p.proxyUrl;
        break;
      }
    } else {
      storedKey = s.apiKey;
      storedProxy = s.proxyUrl;
    }
  }
  // The page holds only the mask of a stored key: a mask brought back stands for the key itself.
  const std::string key = kept_secret(req.apiKey, trimmed(storedKey));
  const std::string proxy = req.proxyUrl ? trimmed(*req.proxyUrl) : trimmed(storedProxy);
  const std::string base = trimmed(req.baseUrl);
  if (base.empty()) return {false, "请先填写接口地址", 0};
  if (key.empty()) return {false, "请先填写或保存密钥", 0};

  const bool gemini = req.mode == "gemini";
  const std::string url = gemini ? gemini_model_url(base) + "/models" : images_api_base_url(base) + "/models";
  auto agent = build_upstream_agent(url, proxy, kProbeTimeoutSecs);
  if (!agent) return {false, agent.error(), elapsed()};
  const std::string via = agent->second ? " · 经" + *agent->second : std::string();

  UpstreamReply reply;
  if (gemini) {
    reply = probe_get(agent->first, url, {{"x-goog-api-key", key}});
    // Just a 404 starts the second probe, and its reply replaces the first one, so the verdict
    // rests on it alone. A publisher base has no such second root and keeps its 404.
    if (!reply.transport && reply.status == 404 && !contains(url, "/publishers/google")) {
      // A local gateway may list models only under the OpenAI-style root.
      reply = probe_get(agent->first, images_api_base_url(base) + "/models",
                        {{"x-goog-api-key", key}, {"Authorization", "Bearer " + key}});
    }
  } else if (req.mode == "async") {
    // This mode sends the bare key, with no "Bearer " before it.
    reply = probe_get(agent->first, url, {{"Authorization", key}});
  } else {
    reply = probe_get(agent->first, url, {{"Authorization", "Bearer " + key}});
  }
  return judge(reply, gemini, elapsed(), via);
}

core::json::ordered_json connection_test_json(const ConnectionTestResult& r) {
  core::json::ordered_json j = core::json::ordered_json::object();
  j["ok"] = r.ok;
  j["message"] = r.message;
  j["latencyMs"] = r.latencyMs;
  return j;
}

}  // namespace quelt_lib::imagen
