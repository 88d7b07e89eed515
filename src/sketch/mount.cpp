/*
 * Prepares a folder of prototype pages for preview, either one that exists or one newly filled
 * from a template. discover_prototype_pages picks the subfolder to serve, starts the server on it
 * and lists its "pages" folder into records whose URLs carry the port. prototype_init_template
 * finds a template, refuses a destination with content, copies, and then ends in the same
 * discovery, so both commands give the same kind of reply. The is_file and is_folder tests turn a
 * filesystem error into false.
 */
#include "sketch/mount.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace quelt_lib::sketch {

namespace fs = std::filesystem;

namespace {

// Compared with whole names at every depth of the copy, for files and folders alike: "dist" is
// left out, "dist2" is copied. Leaving out dist also means that a fresh copy is not taken for
// "vue-dist" by the discovery.
constexpr std::array<std::string_view, 5> kNeverCopied = {".git", "dist", "node_modules", ".DS_Store", "Thumbs.db"};

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string error_text(const std::error_code& ec) { return core::os_error_text(ec.value()); }

std::string lossy(const fs::path& p) { return core::text::from_utf8_lossy(p.native()); }

// Matches anywhere in the title and in either case, so "User-Admin" and "home-PC" both count as
// desktop.
bool is_desktop_title(const std::string& title) {
  const std::string lower = core::text::to_lower(title);
  return lower.find("admin") != std::string::npos || lower.find("pc") != std::string::npos;
}

std::string page_title(std::string file) {
  while (file.ends_with(".html")) file.resize(file.size() - 5);
  return file;
}

// A directory is listed in no set order, so the sort is what gives pages a stable index. The last
// dot must not be the first character and "html" must follow it exactly: "a.html" is taken,
// ".html" and "a.HTML" are not. A folder that cannot be read gives an empty list.
std::vector<std::string> page_names(const fs::path& pages) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(pages, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == "html") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());  // bytes: "10.html" before "2.html"
  return names;
}

}  // namespace

// Looks in the project first, then in the folder beside it, then under the home folder; the first
// candidate that holds an index.html wins.
std::optional<fs::path> prototype_template_dir(std::string_view kindWord, const std::optional<std::string>& projectPath) {
  const std::string name = "原型聚合页-" + std::string(kindWord);
  std::vector<fs::path> candidates;
  if (projectPath && !core::text::is_blank(*projectPath)) {
    const fs::path project(std::string(core::text::trim(*projectPath)));
    candidates.push_back(project / "原型聚合页-html+vue" / name);
    // "/a/b" adds a candidate under "/a". The root folder and a bare relative name such as "proj"
    // have no usable parent and add none.
    if (project.has_relative_path() && project.has_parent_path() && project.parent_path() != project) {
      candidates.push_back(project.parent_path() / "原型聚合页-html+vue" / name);
    }
  }
  if (std::optional<fs::path> home = core::home_dir()) {
    candidates.push_back(*home / ".gemini" / "config" / "templates" / name);
  }
  for (const fs::path& candidate : candidates) {
    if (is_file(candidate / "index.html")) return candidate;
  }
  return std::nullopt;
}

// Calls itself for subfolders, and each call creates its own destination, so empty folders are
// copied as well. The first failure ends the copy and leaves in place what was already written.
core::Status copy_template_dir(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return core::fail("创建目标目录失败: " + error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return core::fail("读取模板目录失败: " + error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail("遍历模板失败: " + error_text(ec));
    // symlink_status describes the entry itself, which is what lets links be recognised and left
    // out below. With a status that follows them, a linked folder would be copied as if it were
    // part of the template.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return core::fail("读取类型失败: " + error_text(ec));
    const std::string name = it->path().filename().native();
    if (fs::is_symlink(status) || !core::text::is_valid_utf8(name)) continue;
    if (std::find(kNeverCopied.begin(), kNeverCopied.end(), name) != kNeverCopied.end()) continue;
    if (fs::is_regular_file(status)) {
      const fs::path to = dest / name;
      fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(to, status.permissions(), ec);
      if (ec) return core::fail("复制模板文件失败（" + name + "）: " + error_text(ec));
    } else if (fs::is_directory(status)) {
      QUELT_TRY(copy_template_dir(it->path(), dest / name));
    }
  }
  // A failed increment sets the iterator to its end, so the loop stops before the test inside it
  // can run; the error is caught here.
  if (ec) return core::fail("遍历模板失败: " + error_text(ec));
  return {};
}

// The order of the tests matters, since a built Vue project can have an index.html both at its
// root and in dist: with dist tested first, the build is served.
core::Result<PrototypePreview> discover_prototype_pages(const std::string& folderText) {
  const fs::path root(std::string(core::text::trim(folderText)));
  if (!is_folder(root)) return core::fail("所选原型目录不存在");
  PrototypePreview preview;
  fs::path served = root;
  if (is_file(root / "dist" / "index.html")) {
    preview.kind = "vue-dist";
    served = root / "dist";
  } else if (is_file(root / "html" / "index.html")) {
    preview.kind = "html-hub";
    served = root / "html";
  } else if (!is_file(root / "index.html")) {
    return core::fail("目录下未找到 index.html 或 dist/index.html");
  } else if (is_file(root / "package.json") && is_folder(root / "src")) {
    // Reached only without dist/index.html and html/index.html. The root is served as it is, and
    // `kind` alone tells the caller that these are sources.
    preview.kind = "vue-src";
  } else {
    preview.kind = "html-hub";
  }
  const uint16_t port = QUELT_TRY(start_preview_server(served));
  const std::string t = std::to_string(core::now_ms());  // one stamp for every URL of the reply
  preview.rootDir = lossy(root);
  preview.serveDir = lossy(served);
  // "/x/proto/" is named after proto; the root folder has no name.
  fs::path named = root;
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  const std::string last = named.has_relative_path() ? named.filename().native() : std::string();
  preview.title = !last.empty() && core::text::is_valid_utf8(last) ? last : "本地原型";
  preview.previewPort = port;
  preview.previewBaseUrl = preview_base_url(port);
  preview.indexUrl = preview.previewBaseUrl + "/index.html?t=" + t;
  uint64_t index = 0;
  // A served folder without "pages" is no error; the preview then has an index URL and no page
  // records.
  for (const std::string& name : page_names(served / "pages")) {
    PrototypePage page;
    page.index = index++;
    page.file = core::text::is_valid_utf8(name) ? name : "page.html";
    page.title = page_title(page.file);
    // No measured size is available here, so the title alone chooses a frame: "admin-login" gets
    // 1280 by 820 as "pc", "login" gets 390 by 844 as "phone".
    const bool desktop = is_desktop_title(page.title);
    page.page = desktop ? "管理后台" : "移动端";
    page.deviceKind = desktop ? "pc" : "phone";
    page.width = desktop ? 1280.0 : 390.0;
    page.height = desktop ? 820.0 : 844.0;
    page.url = preview.previewBaseUrl + "/pages/" + page.file + "?t=" + t;
    preview.pages.push_back(std::move(page));
  }
  return preview;
}

core::Result<PrototypePreview> prototype_mount_dir(const std::string& dirPath) { return discover_prototype_pages(dirPath); }

core::Result<PrototypePreview> prototype_init_template(const std::string& kind, const std::string& destDir,
                                                       const std::optional<std::string>& projectPath) {
  // Only the exact text "vue" selects that template; anything else falls back to "html".
  const std::string kindWord = kind == "vue" ? "vue" : "html";
  const std::optional<fs::path> source = prototype_template_dir(kindWord, projectPath);
  if (!source) {
    return core::fail("未找到「原型聚合页-" + kindWord + "」模板目录，请确认工作区内存在 原型聚合页-html+vue/");
  }
  const std::string_view trimmed = core::text::trim(destDir);
  if (trimmed.empty()) return core::fail("目标目录不能为空");
  const fs::path dest{std::string(trimmed)};
  std::error_code ec;
  fs::directory_iterator it(dest, ec);
  // A destination that cannot be listed, such as one that does not exist yet, passes this test;
  // copy_template_dir then creates it or reports why it cannot.
  if (!ec && it != fs::directory_iterator()) {
    return core::fail("目标目录非空，请选择新的空白目录以避免覆盖现有文件");
  }
  QUELT_TRY(copy_template_dir(*source, dest));
  return discover_prototype_pages(lossy(dest));
}

}  // namespace quelt_lib::sketch
