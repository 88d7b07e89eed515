#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace quelt_lib::net {

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct Receiver {
  HttpReply reply;
  std::optional<size_t> maxBody;
  bool overCap = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* in = static_cast<Receiver*>(user);
  const size_t n = size * count;
  if (in->maxBody && in->reply.body.size() + n > *in->maxBody) {
    in->reply.body.append(data, *in->maxBody - in->reply.body.size());
    in->overCap = true;
    return 0;  // curl ends the transfer with a write error
  }
  in->reply.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  HttpReply* reply = &static_cast<Receiver*>(user)->reply;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    reply->headers.clear();  // a new answer begins (after a redirect or an interim 1xx)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    reply->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

bool has_header(const std::vector<core::http::Header>& headers, std::string_view name) {
  return core::http::find_header(headers, name) != nullptr;
}

}  // namespace

const std::string* HttpReply::header(std::string_view name) const { return core::http::find_header(headers, name); }

namespace {

struct Attempt {
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  bool follow = true;
  std::optional<std::chrono::milliseconds> total;
};

// One transfer; with `follow` off, `redirect` receives where a 3xx answer points.
HttpOutcome perform(const HttpExchange& exchange, const HttpLimits& limits, const Attempt& at, std::string* redirect) {
  HttpOutcome outcome;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    outcome.failure = HttpFailure::Transport;
    outcome.error = "HTTP 客户端初始化失败";
    return outcome;
  }
  Receiver in;
  in.maxBody = limits.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const core::http::Header& h : exchange.headers) {
    headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  }
  // curl would otherwise add headers of its own that the sender did not ask for.
  headers = curl_slist_append(headers, "Expect:");
  if (at.body != nullptr && !has_header(exchange.headers, "Content-Type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }

  curl_easy_setopt(curl, CURLOPT_URL, at.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Set explicitly, libcurl reads no proxy variable of its own.
  if (exchange.proxy) curl_easy_setopt(curl, CURLOPT_PROXY, exchange.proxy->c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, at.follow ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // "No byte for `read`" is the closest libcurl has to a limit on each read.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, (limits.read.count() + 999) / 1000)));
  if (at.total) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, at.total->count())));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &in);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &in);
  if (at.body != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, at.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(at.body->size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, at.method.c_str());
  } else if (at.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (at.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, at.method.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &in.reply.status);
  if (redirect != nullptr) {
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      *redirect = location;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  outcome.reply = std::move(in.reply);
  if (in.overCap) {
    outcome.failure = HttpFailure::BodyTooLarge;
    outcome.error = "响应超过 " + std::to_string(*limits.maxBody) + " 字节";
  } else if (rc != CURLE_OK) {
    // A time limit is a time limit wherever it struck; other breaks after the status are the body's.
    const bool bodyBroke = outcome.reply.status != 0 && rc != CURLE_OPERATION_TIMEDOUT;
    outcome.failure = bodyBroke ? HttpFailure::BodyRead : HttpFailure::Transport;
    outcome.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  return outcome;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void multipart_add_field(std::string& body, std::string_view boundary, std::string_view name, std::string_view value) {
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
  body.append(value).append("\r\n");
}

void multipart_add_file(std::string& body, std::string_view boundary, std::string_view name,
                        std::string_view fileName, std::string_view contentType, std::string_view bytes) {
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"").append(name).append("\"; filename=\"").append(fileName);
  body.append("\"\r\nContent-Type: ").append(contentType).append("\r\n\r\n");
  body.append(bytes).append("\r\n");
}

void multipart_close(std::string& body, std::string_view boundary) {
  body.append("--").append(boundary).append("--\r\n");
}

core::Status check_proxy_url(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return core::fail("HTTP 客户端初始化失败");
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed, CURLUPART_HOST, &host, 0);
  if (host != nullptr) curl_free(host);
  curl_url_cleanup(parsed);
  if (rc != CURLUE_OK) return core::fail(curl_url_strerror(rc));
  return {};
}

std::optional<UrlOrigin> url_origin(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<UrlOrigin> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = UrlOrigin{scheme, host, port};
      for (char& c : origin->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

HttpOutcome http_exchange(const HttpExchange& exchange, const HttpLimits& limits) {
  http_global_init();
  Attempt at{exchange.url, exchange.method, exchange.body ? &*exchange.body : nullptr, true, limits.total};
  if (!exchange.followRedirects) at.follow = false;
  if (!exchange.redirectsKeepOrigin || !exchange.followRedirects) return perform(exchange, limits, at, nullptr);

  // Followed here, one hop at a time, so that each target is checked before anything goes to it.
  const std::optional<UrlOrigin> home = url_origin(exchange.url);
  const auto start = std::chrono::steady_clock::now();
  at.follow = false;
  for (long hops = 0;; ++hops) {
    std::string next;
    HttpOutcome outcome = perform(exchange, limits, at, &next);
    if (!outcome.ok() || !is_redirect(outcome.reply.status) || next.empty()) return outcome;
    HttpOutcome refused;
    refused.failure = HttpFailure::Transport;
    if (hops == limits.maxRedirects) {
      refused.error = "Maximum (" + std::to_string(limits.maxRedirects) + ") redirects followed";
      return refused;
    }
    if (!home || url_origin(next) != home) {
      refused.error = "redirect to another host refused";
      return refused;
    }
    // 303, and 301/302 after a POST, continue as a GET without the body, as browsers do.
    const long status = outcome.reply.status;
    if (status == 303 || ((status == 301 || status == 302) && at.method == "POST")) {
      at.method = "GET";
      at.body = nullptr;
    }
    at.url = std::move(next);
    if (limits.total) {
      auto left = *limits.total - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      at.total = std::max(left, std::chrono::milliseconds(1));
    }
  }
}

core::Result<HttpReply> http_send(const HttpExchange& exchange, const HttpLimits& limits) {
  HttpOutcome outcome = http_exchange(exchange, limits);
  if (!outcome.ok()) return core::fail(std::move(outcome.error));
  return std::move(outcome.reply);
}

}  // namespace quelt_lib::net
