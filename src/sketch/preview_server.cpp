/*
 * Serves static folders over HTTP on the loopback address, with one server per canonical folder
 * path held in a process-wide table. start_preview_server finds or makes the entry; the server's
 * handler then gives each request target to answer, which maps it to a file through
 * resolve_preview_file and replies with the bytes. The table's mutex covers lookup, insertion and
 * removal, and a second mutex in each ScreensCell covers the screenshots folder that the handler
 * reads and a later start may replace. Servers being dropped are moved out of the table first and
 * stopped after its mutex is released.
 */
#include "sketch/preview_server.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs.hpp"
#include "core/http_server.hpp"
#include "core/text.hpp"

namespace quelt_lib::sketch {

namespace fs = std::filesystem;
namespace http = core::http;
using core::json::ordered_json;

namespace {

constexpr std::string_view kScreensPrefix = "/__screens/";

// The screenshots folder of one server, shared with its handler thread.
struct ScreensCell {
  std::mutex mu;
  std::optional<fs::path> folder;
};

struct PreviewServerEntry {
  // The handler holds the same cell, so a later start can switch the folder while the server keeps
  // running.
  std::shared_ptr<ScreensCell> screens;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
};

struct ServerTable {
  std::mutex mu;
  std::map<fs::path, PreviewServerEntry> entries;
};

ServerTable& server_table() {
  static ServerTable* table = new ServerTable;  // lives as long as the process and its servers
  return *table;
}

// Servers taken out of the table, stopped once the table is unlocked: stop() waits for the
// request being answered, which must not hold up every other start, check and close. When the
// command returns, the port no longer answers.
struct StopAfterUnlock {
  std::vector<std::unique_ptr<http::Server>> servers;
  // Moves the server out of its entry, so that erasing the entry afterwards does not destroy it
  // while the table is locked.
  void take(PreviewServerEntry& entry) {
    if (entry.server) servers.push_back(std::move(entry.server));
  }
  ~StopAfterUnlock() {
    for (auto& server : servers) server->stop();
  }
};

// Gives -1 for anything but a hex digit, which percent_decoded tests before it combines two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A browser asks for "中文.html" and "a b.html" encoded; a "%" not followed by two hex digits
// stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign: in "%41" i + 2 is 2 and the size is 3, so it
    // becomes "A", while a trailing "%4" is copied through.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips both digits, and the output is not scanned again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Below the root, and no hidden name below it: those stay private also when a link inside the
// folder leads to one.
bool served_from(const fs::path& file, const fs::path& root) {
  if (!core::lexically_within(file, root)) return false;
  // Looks at the part below the root alone, so a root that itself lies under a hidden folder can
  // still be served. The relative path of the root itself is ".", which is refused as well.
  for (const fs::path& part : file.lexically_relative(root)) {
    if (part.native().starts_with('.')) return false;
  }
  return true;
}

http::Reply text_reply(unsigned status, std::string body) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

http::Reply answer(const fs::path& served, ScreensCell& screens, const std::string& target) {
  fs::path root = served;
  std::string_view rest = target;
  if (rest.size() >= kScreensPrefix.size() && rest.starts_with(kScreensPrefix)) {
    std::optional<fs::path> folder;
    {
      // Held just for the copy, so reading a large file does not hold up a start that wants to
      // replace the folder.
      std::lock_guard<std::mutex> lock(screens.mu);
      folder = screens.folder;
    }
    if (!folder) return text_reply(404, "not found");
    root = *folder;
    // "/__screens/a.png" leaves "a.png", which is then resolved below the screenshots folder by
    // the same rules as a page.
    rest.remove_prefix(kScreensPrefix.size());
  }
  const std::optional<fs::path> file = resolve_preview_file(root, rest);
  if (!file) return text_reply(404, "not found");
  core::Result<std::string> bytes = core::read_file(*file);
  if (!bytes.ok()) return text_reply(500, "read error");
  // "no-store" keeps the browser from caching, so a page edited on disk shows up on the next load.
  return {200,
          {{"Content-Type", std::string(preview_content_type(*file))}, {"Cache-Control", "no-store"}},
          std::move(*bytes)};
}

}  // namespace

ordered_json prototype_page_json(const PrototypePage& page) {
  ordered_json j = ordered_json::object();
  j["index"] = page.index;
  j["file"] = page.file;
  j["title"] = page.title;
  j["page"] = page.page;
  j["deviceKind"] = page.deviceKind;
  j["width"] = page.width;
  j["height"] = page.height;
  j["url"] = page.url;
  return j;
}

ordered_json prototype_pages_json(const std::vector<PrototypePage>& pages) {
  return core::json::array_of(pages, prototype_page_json);
}

ordered_json prototype_preview_json(const PrototypePreview& preview) {
  ordered_json j = ordered_json::object();
  j["rootDir"] = preview.rootDir;
  j["serveDir"] = preview.serveDir;
  j["kind"] = preview.kind;
  j["title"] = preview.title;
  j["previewPort"] = preview.previewPort;
  j["previewBaseUrl"] = preview.previewBaseUrl;
  j["indexUrl"] = preview.indexUrl;
  j["pages"] = prototype_pages_json(preview.pages);
  return j;
}

// The host must stay the address that start_preview_server binds.
std::string preview_base_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::optional<fs::path> resolve_preview_file(const fs::path& root, std::string_view target) {
  // The query is cut before decoding, so an encoded "%3F" stays part of the file name. Decoding
  // comes before the split into parts, so "%2e%2e%2Fx" is seen as "../x" and refused below.
  std::string text = percent_decoded(target.substr(0, target.find('?')));
  std::string_view rel = text;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty()) rel = "index.html";
  // System calls take a path as a C string that ends at the first NUL, so the name opened would
  // differ from the one checked.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path joined = root;
  while (!rel.empty()) {
    const size_t slash = rel.find('/');
    const std::string_view part = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    // ".." and every hidden name (".env", ".git") alike: nothing below a dot is served.
    if (part.starts_with('.')) return std::nullopt;
    joined /= std::string(part);
  }
  // The part checks above see names, not links. Resolving both paths lets served_from compare real
  // locations, also when the root itself was reached through a link.
  core::Result<fs::path> canonicalRoot = core::canonical_path(root);
  core::Result<fs::path> canonicalFile = core::canonical_path(joined);
  if (!canonicalRoot.ok() || !canonicalFile.ok()) return std::nullopt;
  if (!served_from(*canonicalFile, *canonicalRoot)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*canonicalFile, ec)) return std::nullopt;
  return *canonicalFile;
}

std::string_view preview_content_type(const fs::path& file) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"json", "application/json; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  };
  const std::string name = file.filename().native();
  const size_t dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".html" gets the fallback type, while
  // "a.HTML" is lowered to "html" and matches.
  if (dot != std::string::npos && dot != 0 && core::text::is_valid_utf8(name)) {
    const std::string ext = core::text::ascii_lower(std::string_view(name).substr(dot + 1));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "application/octet-stream";
}

core::Result<uint16_t> start_preview_server(const fs::path& served, const std::optional<fs::path>& screenshots) {
  // The canonical path is the table key, so a folder and a link to it share one server.
  core::Result<fs::path> folder = core::canonical_path(served);
  if (!folder.ok()) return core::Error{folder.error()};
  std::optional<fs::path> screensFolder;
  if (screenshots) {
    core::Result<fs::path> canonical = core::canonical_path(*screenshots);
    if (!canonical.ok()) return core::Error{canonical.error()};
    screensFolder = *canonical;
  }

  ServerTable& table = server_table();
  // Must be declared before the lock: locals are destroyed in reverse order, so the mutex is
  // released first and the servers are stopped after it.
  StopAfterUnlock pruned;
  // Held through bind and thread start, so two starts for one folder cannot make two servers.
  std::lock_guard<std::mutex> lock(table.mu);
  // A running server keeps its port, so addresses handed out earlier stay valid; just the
  // screenshots folder may change.
  if (auto found = table.entries.find(*folder); found != table.entries.end()) {
    if (screensFolder) {
      std::lock_guard<std::mutex> cellLock(found->second.screens->mu);
      found->second.screens->folder = screensFolder;
    }
    return found->second.port;
  }
  // Before a new server is added, entries whose folder is gone are dropped. An error from the
  // directory test counts as gone too.
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    std::error_code ec;
    if (fs::is_directory(it->first, ec)) {
      ++it;
      continue;
    }
    pruned.take(it->second);
    it = table.entries.erase(it);
  }

  auto screens = std::make_shared<ScreensCell>();
  screens->folder = screensFolder;
  http::ServerOptions options;
  options.address = "127.0.0.1";
  // Port 0 lets the system pick a free port; the real number is read back after bind.
  options.port = 0;
  options.name = "sketch-preview-http";
  // The root is captured by value and the cell by shared pointer, so the handler does not depend
  // on the table entry, which is created later.
  options.handle = [root = *folder, screens](std::shared_ptr<http::Exchange> exchange) {
    exchange->respond(answer(root, *screens, exchange->target()));
  };
  core::Result<std::unique_ptr<http::Server>> server = http::Server::bind(std::move(options));
  if (!server.ok()) return core::Error{"启动原型预览服务失败: " + server.error()};
  const uint16_t port = (*server)->port();
  if (port == 0) return core::Error{"无法获取预览服务监听端口"};
  if (core::Status running = (*server)->run(); !running.ok()) {
    return core::Error{"启动预览服务线程失败: " + running.error()};
  }
  // Reached after both bind and run have succeeded, so a failed start leaves no entry and the next
  // call tries again.
  table.entries.emplace(*folder, PreviewServerEntry{std::move(screens), std::move(*server), port});
  return port;
}

// Tells two failures apart: a folder that no longer resolves is reported as removed, while a
// missing entry, a different port or a missing index.html is reported as a changed source.
core::Status prototype_preview_check(const std::string& dir, uint16_t port) {
  core::Result<fs::path> folder = core::canonical_path(dir);
  if (!folder.ok()) return core::Error{kPreviewDirRemoved};
  ServerTable& table = server_table();
  std::lock_guard<std::mutex> lock(table.mu);
  auto found = table.entries.find(*folder);
  if (found == table.entries.end() || found->second.port != port || !resolve_preview_file(*folder, "index.html")) {
    return core::Error{kPreviewSourceChanged};
  }
  return {};
}

void prototype_preview_close(uint16_t port) {
  ServerTable& table = server_table();
  StopAfterUnlock closed;
  std::lock_guard<std::mutex> lock(table.mu);
  for (auto it = table.entries.begin(); it != table.entries.end();) {
    if (it->second.port != port) {
      ++it;
      continue;
    }
    // Take comes before erase, which would otherwise destroy the server under the lock.
    closed.take(it->second);
    it = table.entries.erase(it);
  }
}

}  // namespace quelt_lib::sketch
