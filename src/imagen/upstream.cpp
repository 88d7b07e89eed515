/*
 * Carries HTTP requests to the image providers and words what goes wrong for the user. A proxy
 * setting becomes an agent, and the POST and GET functions hand it to send, which applies the
 * proxy, time limits, size cap and redirect rule and masks the proxy password in the error.
 * Transport failures are worded by describe_network_error, statuses of 400 and above by
 * extract_upstream_error. The "HTTP 401" style prefix of the latter is also searched for by
 * callers that branch on the status, so it is more than display text. The state kept here is the
 * replaceable timing, which affects limits, pauses and the polling clock.
 */
#include "imagen/upstream.hpp"

#include <array>
#include <cstdlib>
#include <thread>

#include "core/fs.hpp"
#include "core/replaceable.hpp"
#include "core/text.hpp"
#include "imagen/ref_images.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "platform/services.hpp"

namespace quelt_lib::imagen {

namespace json = core::json;
namespace text = core::text;

namespace {

constexpr size_t kDetailChars = 500;
using Waits = std::array<std::chrono::milliseconds, 2>;
// Indexed by the attempt that just failed: 1.5 s after attempt 0, 3 s after attempt 1. Two entries
// serve three attempts because nothing waits after the last one; raising kAttempts means
// lengthening Waits too.
constexpr Waits kPostWaits{std::chrono::milliseconds(1500), std::chrono::milliseconds(3000)};
constexpr Waits kGetWaits{std::chrono::milliseconds(600), std::chrono::milliseconds(1200)};
constexpr int kAttempts = 3;

// Holds no value until set_upstream_timing runs, so every reader tests what get() returns and
// falls back to the real limit, sleep or clock.
core::Replaceable<UpstreamTiming>& timing_slot() {
  static core::Replaceable<UpstreamTiming> slot;
  return slot;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
  auto timing = timing_slot().get();
  if (!timing || timing->limitScale == 1.0) return limit;
  // The floor of 1 ms keeps a tiny factor from truncating a limit to zero: 12 s at a factor of
  // 0.00001 is 0.12 ms, which the cast cuts to 0 and max lifts to 1.
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(limit.count()) * timing->limitScale)));
}

std::chrono::milliseconds wait_after(const Waits& waits, int attempt) { return waits[static_cast<size_t>(attempt)]; }

// Replaces each occurrence of the password. The search resumes three characters on, just past the
// inserted "***", so a password that itself consists of asterisks cannot match its own replacement
// forever. The empty check matters because find with an empty needle matches at every position.
std::string redact(std::string message, std::string_view password) {
  if (password.empty()) return message;
  for (size_t at = message.find(password); at != std::string::npos; at = message.find(password, at + 3)) {
    message.replace(at, password.size(), "***");
  }
  return message;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string, and leaves it to
// choose_proxy what each means.
std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

json::ParseOptions answer_options() {
  json::ParseOptions options;
  options.keep_duplicates = false;
  options.track_positions = false;
  return options;
}

bool retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

net::HttpOutcome send(const UpstreamAgent& agent, net::HttpExchange exchange, std::chrono::seconds limit,
                      size_t maxBody, bool keepOrigin) {
  exchange.proxy = agent.proxy;
  exchange.redirectsKeepOrigin = keepOrigin;
  // The connect limit is capped by the whole limit: a 30 s request gets 12 s to connect, a 10 s
  // request gets 10 s. Both values are scaled first, so their relation holds under a test factor
  // as well.
  const auto whole = scaled(limit);
  net::HttpLimits limits{std::min(scaled(kUpstreamConnectLimit), whole), whole, whole, maxBody, kMaxRedirects};
  net::HttpOutcome outcome = net::http_exchange(exchange, limits);
  outcome.error = redact(std::move(outcome.error), agent.password);
  return outcome;
}

}  // namespace

// ---- Timing -------------------------------------------------------------------------------------

void set_upstream_timing(UpstreamTiming timing) { timing_slot().set(std::move(timing)); }

// Sleep and clock are replaced independently. With only the sleep replaced, a polling loop spins
// without pausing while its deadline still runs in real time, so tests of a deadline need both.
void upstream_sleep(std::chrono::milliseconds wait) {
  auto timing = timing_slot().get();
  if (timing && timing->sleep) return timing->sleep(wait);
  std::this_thread::sleep_for(wait);
}

core::MonotonicClock::time_point upstream_now() {
  auto timing = timing_slot().get();
  if (timing && timing->clock) return timing->clock->now();
  return std::chrono::steady_clock::now();
}

// ---- Agents and requests ------------------------------------------------------------------------

core::Result<std::pair<UpstreamAgent, ProxyDescription>> build_upstream_agent(std::string_view url,
                                                                              std::string_view proxySetting,
                                                                              uint32_t timeoutSecs) {
  // The proxy is chosen for the host of this URL, so an agent should be reused only for requests
  // to the same target. The desktop settings are passed as a callback and are read only if
  // choose_proxy calls it.
  std::optional<net::ProxyChoice> choice = QUELT_TRY(net::choose_proxy(net::target_host(url), proxySetting, env_var, [] {
    return platform::services().system_proxy().settings_text();
  }));
  UpstreamAgent agent;
  agent.timeout = std::chrono::seconds(timeoutSecs);
  ProxyDescription description;
  // No choice, or a choice with an empty URL, leaves the agent's proxy empty (direct) and the
  // description unset.
  if (choice && !choice->url.empty()) {
    const std::string masked = net::mask_proxy_password(choice->url);
    if (core::Status checked = net::check_proxy_url(choice->url); !checked) {
      return core::fail("代理初始化失败（" + masked + "）：" + checked.error());
    }
    agent.proxy = choice->url;
    agent.password = std::string(net::proxy_password(choice->url));
    description = choice->label + " " + masked;
  }
  return std::pair{std::move(agent), std::move(description)};
}

// Transport errors, bodies cut off under a status below 400, and statuses 429 and 5xx lead to
// another attempt. An answer over the size cap, one that is not JSON, or another 4xx ends the call
// at once. After the last attempt the caller gets that attempt's message, not the first one's.
core::Result<json::Value> post_bytes_with_retries(const UpstreamAgent& agent, const std::string& url,
                                                  std::vector<core::http::Header> headers, const std::string& body) {
  headers.push_back({"User-Agent", kUserAgent});
  net::HttpExchange exchange{"POST", url, std::move(headers), body};
  std::string message;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Every POST carries the key: its redirects stay on the provider's host.
    net::HttpOutcome outcome = send(agent, exchange, agent.timeout, kMaxAnswerBytes, true);
    const long status = outcome.reply.status;
    if (outcome.failure == net::HttpFailure::BodyTooLarge) return core::fail(kAnswerParseFailed + outcome.error);
    // A body that breaks off under a status of 400 or more is not counted here: the status alone
    // decides whether to retry, and the message is built from an empty body.
    const bool noAnswer = outcome.failure == net::HttpFailure::Transport ||
                          (outcome.failure == net::HttpFailure::BodyRead && status < 400);
    bool again = false;
    if (noAnswer) {
      message = describe_network_error(outcome.error);
      again = true;
    } else if (status >= 400) {
      message = extract_upstream_error(outcome.ok() ? outcome.reply.body : std::string(), status);
      again = retryable_status(status);
    } else {
      auto parsed = json::parse(outcome.reply.body, answer_options());
      if (!parsed) return core::fail(kAnswerParseFailed + parsed.error());
      return std::move(*parsed);
    }
    // Leaving before the sleep on the last attempt avoids a pointless pause and keeps the index
    // inside the two-entry wait table.
    if (!again || attempt == kAttempts - 1) break;
    upstream_sleep(wait_after(kPostWaits, attempt));
  }
  return core::fail(message);
}

core::Result<json::Value> post_with_retries(const std::string& url, std::string_view apiKey, bool bearer,
                                            const json::ordered_json& body, uint32_t timeoutSecs,
                                            std::string_view proxySetting) {
  UpstreamAgent agent = QUELT_TRY(build_upstream_agent(url, proxySetting, timeoutSecs)).first;
  std::vector<core::http::Header> headers{
      {"Authorization", (bearer ? "Bearer " : "") + std::string(apiKey)},
      {"Content-Type", "application/json"},
  };
  return post_bytes_with_retries(agent, url, std::move(headers), json::to_compact(body));
}

UpstreamReply get_once(const UpstreamAgent& agent, const std::string& url, std::vector<core::http::Header> headers,
                       bool followRedirects) {
  headers.push_back({"User-Agent", kUserAgent});
  net::HttpExchange exchange{"GET", url, std::move(headers), std::nullopt};
  exchange.followRedirects = followRedirects;
  net::HttpOutcome outcome = send(agent, std::move(exchange), agent.timeout, kMaxAnswerBytes, true);
  UpstreamReply reply;
  reply.status = outcome.reply.status;
  // A reply with a status of 400 or more stays a status reply even if its body could not be read;
  // the body is then empty. Callers must therefore test `transport` before looking at `status`.
  reply.transport = !outcome.ok() && (outcome.reply.status < 400 || outcome.failure == net::HttpFailure::Transport);
  reply.error = std::move(outcome.error);
  if (outcome.ok()) reply.body = std::move(outcome.reply.body);
  return reply;
}

core::Result<std::string> get_with_retries(const UpstreamAgent& agent, const std::string& url,
                                           std::string_view apiKey, bool withAuth) {
  net::HttpExchange exchange{"GET", url, {{"User-Agent", kUserAgent}}, std::nullopt};
  if (withAuth) exchange.headers.push_back({"Authorization", "Bearer " + std::string(apiKey)});
  std::string message;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The download limit applies here, not the agent's own timeout. The last argument ties
    // redirects to the origin only when the key is sent; without it an image may be redirected to
    // another host.
    net::HttpOutcome outcome =
        send(agent, exchange, std::chrono::seconds(kDownloadTimeoutSecs), kMaxDownloadBytes, withAuth);
    const long status = outcome.reply.status;
    // Unlike the POSTs, a GET does not retry a body that broke off; only failures reported as
    // Transport reach the wait below.
    if (outcome.failure == net::HttpFailure::BodyTooLarge ||
        (outcome.failure == net::HttpFailure::BodyRead && status < 400)) {
      return core::fail(kImageReadFailed + outcome.error);
    }
    if (outcome.failure == net::HttpFailure::Transport) {
      message = describe_network_error(outcome.error);
      if (attempt < kAttempts - 1) upstream_sleep(wait_after(kGetWaits, attempt));
      continue;
    }
    if (status >= 400) {
      return core::fail("下载失败 " + extract_upstream_error(outcome.ok() ? outcome.reply.body : std::string(), status));
    }
    return std::move(outcome.reply.body);
  }
  return core::fail(message);
}

core::Result<DownloadedImage> download_result_image(const std::string& url, std::string_view apiKey,
                                                    std::string_view proxySetting, std::string_view providerBaseUrl) {
  UpstreamAgent agent = QUELT_TRY(build_upstream_agent(url, proxySetting, kDownloadTimeoutSecs)).first;
  core::Result<std::string> bytes = get_with_retries(agent, url, apiKey, false);
  if (!bytes) {
    // Relies on the "HTTP 401: ..." form that extract_upstream_error gives the message; changing
    // that prefix would silently disable the second try with the key.
    const bool refused = contains(bytes.error(), "HTTP 401") || contains(bytes.error(), "HTTP 403");
    // The key is the provider's: it goes to no other host, whoever answers 401.
    std::optional<net::UrlOrigin> home =
        providerBaseUrl.empty() ? std::nullopt : net::url_origin(std::string(text::trim(providerBaseUrl)));
    // An empty or unparsable base URL leaves `home` unset, and so does not release the key. The
    // first error is returned unchanged when the retry is not allowed.
    if (!refused || !home || net::url_origin(url) != home) return core::fail(bytes.error());
    bytes = get_with_retries(agent, url, apiKey, true);
    if (!bytes) return core::fail(bytes.error());
  }
  DownloadedImage image;
  image.mime = mime_for_image_path(*bytes);
  image.bytes = std::move(*bytes);
  return image;
}

core::Result<std::optional<DownloadedImage>> load_reference_image(const ImagenRefImage& ref, std::string_view apiKey,
                                                                  std::string_view proxySetting) {
  using Loaded = std::optional<DownloadedImage>;
  // A stored path wins when an entry has both path and URL.
  if (!ref.path.empty()) {
    core::Result<std::string> read = core::read_file(ref.path);
    if (!read) return core::fail("读取参考图失败: " + read.error());
    DownloadedImage image;
    image.mime = mime_for_image_path(*read);
    image.bytes = std::move(*read);
    return Loaded{std::move(image)};
  }
  if (ref.url.empty()) return Loaded{};
  // The empty provider URL means the key is not sent for a reference, even after a 401.
  return Loaded{QUELT_TRY(download_result_image(ref.url, apiKey, proxySetting, {}))};
}

// ---- Texts --------------------------------------------------------------------------------------

std::string extract_upstream_error(std::string_view body, long status) {
  // Tried in order: error.message, `error` as a plain string, the top-level message, then the
  // whole body as text. Status 429 with {"error":"quota"} gives "HTTP 429: quota"; a body that is
  // not JSON is quoted as it came, cut like the others to 500 characters.
  std::optional<std::string> detail;
  if (auto parsed = json::parse(body, answer_options()); parsed && parsed->is_object()) {
    const json::Value* error = parsed->find("error");
    if (error != nullptr && error->is_object()) {
      if (const std::string* m = json::string_member(*error, "message")) detail = *m;
    }
    if (!detail && error != nullptr && error->is_string()) detail = error->str();
    if (!detail) {
      if (const std::string* m = json::string_member(*parsed, "message")) detail = *m;
    }
  }
  const std::string whole = detail ? *detail : text::from_utf8_lossy(body);
  return "HTTP " + std::to_string(status) + ": " + std::string(text::take_chars(whole, kDetailChars));
}

// The first matching test wins, so their order is part of the result: a proxy name that cannot be
// resolved is reported as DNS, a TLS timeout as a timeout. The cut-off handshake must come before
// the general TLS case, which would otherwise take it. Matching uses a lowercased copy; the quoted
// text keeps its case.
std::string describe_network_error(std::string_view textIn) {
  const std::string t = text::ascii_lower(textIn);
  std::string raw(textIn);
  auto has = [&](std::string_view part) { return contains(t, part); };
  if (has("dns") || has("resolve")) return "DNS 解析失败：请检查域名拼写、本机 DNS 与代理/VPN 设置（" + raw + "）";
  if (has("timed out") || has("timeout")) return "请求超时：上游可能拥堵或网络不佳，可稍后重试（" + raw + "）";
  if ((has("tls") || has("ssl")) && (has("unexpected end of file") || has("eof"))) {
    return "TLS 握手被对端中断（EOF）：常见于未走代理直连被拦截，或代理节点临时抖动；请确认已开启系统代理/TUN，或在上方「代理地址」填写本地代理如 "
           "http://127.0.0.1:7890（" +
           raw + "）";
  }
  if (has("tls") || has("certificate") || has("ssl")) return "TLS 握手失败：请检查系统时间、证书链与代理设置（" + raw + "）";
  if (has("proxy")) return "代理连接失败：请检查代理地址与端口是否已启动（" + raw + "）";
  if (has("refused")) return "连接被拒绝：接口地址或端口可能有误，或被防火墙拦截（" + raw + "）";
  if (has("reset")) return "连接被重置：网络抖动或被中间设备拦截，可重试（" + raw + "）";
  if (has("failed to connect") || has("couldn't connect")) {
    // The library's "after N ms" (often 0) is not the time the page shows beside it.
    if (const size_t at = raw.find(" after "); at != std::string::npos) {
      const size_t end = raw.find(" ms", at);
      // Erases only when nothing but digits stands between " after " (7 characters) and " ms". In
      // "port 8080 after 0 ms: ..." the positions are 9 and 17, so 11 characters go and "port
      // 8080: ..." remains.
      if (end != std::string::npos && raw.find_first_not_of("0123456789", at + 7) == end) raw.erase(at, end + 3 - at);
    }
    return "无法连接到接口地址：服务可能未启动，或地址、端口有误（" + raw + "）";
  }
  return "网络错误：请检查网络与接口地址（" + raw + "）";
}

std::pair<std::string, std::string> describe_download_failure(const std::string& url, std::string_view error) {
  return {"图片下载失败：" + std::string(error) + "（原始 URL 已保留，可手动访问救援）", url};
}

std::vector<std::string> collect_result_urls(const json::Value& items) {
  std::vector<std::string> urls;
  if (!items.is_array()) return urls;
  for (const json::Value& item : items.items()) {
    if (!item.is_object()) continue;
    if (const std::string* url = json::string_member(item, "url")) urls.push_back(*url);
  }
  return urls;
}

// A text that is present but empty counts as given and is returned as it is, so callers wanting a
// fallback for empty text must add their own.
std::optional<std::string> json_message_or(std::optional<std::string> textIn, const json::Value& value) {
  if (textIn) return textIn;
  if (value.is_object()) {
    if (const std::string* m = json::string_member(value, "message")) return *m;
  }
  return std::nullopt;
}

// Takes state.mu itself and scans the list by id. An id that is not found reports true, so a
// worker whose task was deleted stops just like one whose task was cancelled.
bool is_task_canceled_or_missing(ImagenState& state, const std::string& taskId) {
  std::lock_guard lock(state.mu);
  for (const ImagenTask& task : state.tasks) {
    if (task.id == taskId) return task.status == kStatusCanceled;
  }
  return true;
}

}  // namespace quelt_lib::imagen
