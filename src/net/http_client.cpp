#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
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

HttpOutcome http_exchange(const HttpExchange& exchange, const HttpLimits& limits) {
  http_global_init();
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
  if (exchange.body && !has_header(exchange.headers, "Content-Type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }

  curl_easy_setopt(curl, CURLOPT_URL, exchange.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // "No byte for `read`" is the closest libcurl has to a limit on each read.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, (limits.read.count() + 999) / 1000)));
  if (limits.total) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limits.total->count())));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &in);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &in);
  if (exchange.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  } else if (exchange.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (exchange.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  }

  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &in.reply.status);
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

core::Result<HttpReply> http_send(const HttpExchange& exchange, const HttpLimits& limits) {
  HttpOutcome outcome = http_exchange(exchange, limits);
  if (!outcome.ok()) return core::fail(std::move(outcome.error));
  return std::move(outcome.reply);
}

}  // namespace quelt_lib::net
