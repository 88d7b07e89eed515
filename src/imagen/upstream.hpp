// The road to the image providers: one agent per call with its time limits and the proxy net's
// choose_proxy picks from the setting, the proxy variables or the desktop's proxy settings; POSTs and GETs with a
// fixed number of attempts and waits; result downloads; and the Chinese texts of upstream
// failures that end up in a task's `error`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/http_header.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/imagen_state.hpp"

namespace quelt_lib::imagen {

inline constexpr const char* kUserAgent = "QUELT/1.3.18";
inline constexpr auto kUpstreamConnectLimit = std::chrono::seconds(12);
inline constexpr size_t kMaxDownloadBytes = 48u * 1024 * 1024;
inline constexpr size_t kMaxAnswerBytes = 256u * 1024 * 1024;
inline constexpr long kMaxRedirects = 5;
inline constexpr uint32_t kDownloadTimeoutSecs = 120;

inline constexpr const char* kAnswerParseFailed = "响应解析失败: ";
inline constexpr const char* kImageReadFailed = "读取图片数据失败: ";

// The pauses between attempts and polls, the monotonic clock of the polling deadline, and a factor
// on every request time limit. Tests replace them to run retry and polling sequences without
// waiting; empty members are the real ones.
struct UpstreamTiming {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::shared_ptr<core::MonotonicClock> clock;
  double limitScale = 1.0;
};
void set_upstream_timing(UpstreamTiming timing);
void upstream_sleep(std::chrono::milliseconds wait);
core::MonotonicClock::time_point upstream_now();

// ---- Agents and requests ------------------------------------------------------------------------

struct UpstreamAgent {
  std::string proxy;  // "" direct
  std::chrono::seconds timeout{0};
  std::string password;  // of the proxy's user part, kept out of every message
};

// "<label> <URL>" with the password masked; none when the agent connects directly.
using ProxyDescription = std::optional<std::string>;

core::Result<std::pair<UpstreamAgent, ProxyDescription>> build_upstream_agent(std::string_view url,
                                                                              std::string_view proxySetting,
                                                                              uint32_t timeoutSecs);

// Up to three POSTs of `body` with `headers` (User-Agent added); statuses 429 and 5xx and
// transport errors are tried again after 1.5 s, then 3 s. The JSON answer, or the message. The
// headers carry the key, so no redirect leaves the URL's host; answers past 256 MiB fail.
core::Result<core::json::Value> post_bytes_with_retries(const UpstreamAgent& agent, const std::string& url,
                                                        std::vector<core::http::Header> headers,
                                                        const std::string& body);

// The JSON POST: Authorization "Bearer <key>" or the bare key, Content-Type application/json.
core::Result<core::json::Value> post_with_retries(const std::string& url, std::string_view apiKey, bool bearer,
                                                  const core::json::ordered_json& body, uint32_t timeoutSecs,
                                                  std::string_view proxySetting);

// One GET with the agent's time limit and no retry, redirects kept on the URL's host (or, without
// `followRedirects`, none followed): a transport error (its text in `error`), or a status with its
// body.
struct UpstreamReply {
  bool transport = false;
  long status = 0;
  std::string body;
  std::string error;
};
UpstreamReply get_once(const UpstreamAgent& agent, const std::string& url, std::vector<core::http::Header> headers,
                       bool followRedirects = true);

// Up to three GETs (transport errors only are tried again); with `withAuth`, "Bearer <key>" and no
// redirect that leaves the URL's host. Bodies past 48 MiB fail.
core::Result<std::string> get_with_retries(const UpstreamAgent& agent, const std::string& url,
                                           std::string_view apiKey, bool withAuth);

struct DownloadedImage {
  std::string bytes;
  std::string mime;
};

// Downloads one image without credentials; refused with 401 or 403, it tries once more with the
// key, but only when the URL's scheme, host and port are those of `providerBaseUrl` (empty: never,
// as for references an agent supplied).
core::Result<DownloadedImage> download_result_image(const std::string& url, std::string_view apiKey,
                                                    std::string_view proxySetting, std::string_view providerBaseUrl);

// A reference picture's bytes and type: a stored file is read (failing with "读取参考图失败: …"),
// a URL downloaded without the key (an agent supplied it). None for an entry with neither.
core::Result<std::optional<DownloadedImage>> load_reference_image(const ImagenRefImage& ref, std::string_view apiKey,
                                                                  std::string_view proxySetting);

// ---- Texts --------------------------------------------------------------------------------------

std::string extract_upstream_error(std::string_view body, long status);
std::string describe_network_error(std::string_view text);
// The message for a result image that could not be downloaded, and the URL to keep.
std::pair<std::string, std::string> describe_download_failure(const std::string& url, std::string_view error);
// The string `url` of every object element of an array, in order.
std::vector<std::string> collect_result_urls(const core::json::Value& items);
std::optional<std::string> json_message_or(std::optional<std::string> text, const core::json::Value& value);

// The task was cancelled or deleted.
bool is_task_canceled_or_missing(ImagenState& state, const std::string& taskId);

}  // namespace quelt_lib::imagen
