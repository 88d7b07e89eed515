// Temporary folders of prototype files and loopback requests to their preview servers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

namespace sk_fs = std::filesystem;

// Missing parent folders are created. The stream is a temporary, so the content is flushed and the
// file closed before the function returns.
inline void write_file(const sk_fs::path& path, const std::string& content) {
  sk_fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened reads as an empty string, so this can be used inside failure
// messages.
inline std::string read_file_text(const sk_fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Got {
  int status = 0;  // 0: no answer
  std::string body;
  std::string type;
  std::string cache;
};

// Waits at most three seconds. A missing header leaves its field empty.
inline Got get(uint16_t port, const std::string& target) {
  quelt_lib::core::http::Request req;
  req.target = target;
  auto r = quelt_lib::core::http::loopback_request(port, req, std::chrono::milliseconds(3000));
  if (!r.ok()) return {};
  Got g{r->status, r->body, "", ""};
  if (const std::string* t = r->header("Content-Type")) g.type = *t;
  if (const std::string* c = r->header("Cache-Control")) g.cache = *c;
  return g;
}

// Puts success and error into one string, so a single comparison checks both and prints the
// message when it differs.
template <class T>
std::string answer_of(const quelt_lib::core::Result<T>& r) {
  return r ? "ok" : "error: " + r.error();
}
inline std::string answer_of(const quelt_lib::core::Status& s) { return s ? "ok" : "error: " + s.error(); }

}  // namespace quelt_test
