/*
 * Turns a local path or a web address into a launch through the platform's Launcher.
 * open_in_editor resolves the path, accepts only what classify_link_target calls a preview file,
 * looks the editor up in a fixed table and builds its URL with editor_url. open_external checks
 * the prefix alone, and open_folder passes its path straight on. No state is kept between calls,
 * and failures come back as error results.
 */
#include "local_links/handoff.hpp"

#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "local_links/links.hpp"
#include "platform/services.hpp"

namespace quelt_lib::local_links {

namespace fs = std::filesystem;

namespace {

constexpr Editor kEditors[] = {
    {"code", "Visual Studio Code", "vscode"},
    {"cursor", "Cursor", "cursor"},
};

// Tells percent_encode which bytes stay as they are. Bytes from 0x7F up are refused, so a UTF-8
// character is escaped byte by byte, and so are '#', '?' and '%', which would otherwise end the
// path or start an escape.
bool editor_url_keeps(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return false;
  switch (c) {
    case ' ': case '"': case '#': case '%': case '/': case '<': case '>': case '?': case '\\': case '`':
    case '{': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

const Editor* find_editor(std::string_view id) {
  for (const Editor& editor : kEditors) {
    if (editor.id == id) return &editor;
  }
  return nullptr;
}

core::Result<std::string> editor_url(std::string_view scheme, const fs::path& file, uint32_t line) {
  const std::string text = file.native() + ":" + std::to_string(line) + ":1";
  const core::PathParts parts = core::split_path(text);
  if (!parts.absolute) return core::fail(kEditorPathInvalid);
  std::string url = std::string(scheme) + "://file";
  for (std::string_view part : parts.parts) {
    url += '/';
    url += core::http::percent_encode(part, editor_url_keeps);
  }
  return url;
}

core::Status open_in_editor(const std::string& path, const std::string& editorId, std::optional<uint32_t> line) {
  const uint32_t at = line.value_or(1) == 0 ? 1 : line.value_or(1);
  if (core::Status checked = check_local_path_text(path); !checked) return checked;
  core::Result<fs::path> canonical = core::canonical_path(path);
  QUELT_RETURN_IF_ERROR(canonical);
  // Checked a second time because resolving symbolic links can lead to a path with quite different
  // text.
  if (core::Status checked = check_local_path_text(canonical->native()); !checked) return checked;
  core::Result<LinkTargetKind> kind = classify_link_target(*canonical);
  QUELT_RETURN_IF_ERROR(kind);
  // Turns away folders, executable files and the extensions that links.cpp lists as reveal-only.
  if (*kind != LinkTargetKind::PreviewFile) return core::fail(kEditorPlainFilesOnly);
  const Editor* editor = find_editor(editorId);
  if (editor == nullptr) return core::fail(kEditorUnknown);
  core::Result<std::string> url = editor_url(editor->scheme, *canonical, at);
  QUELT_RETURN_IF_ERROR(url);

  // No handler for the editor's scheme is what a missing editor looks like here.
  platform::Launcher& launcher = platform::services().launcher();
  if (!launcher.handles_scheme(editor->scheme)) {
    return core::fail("无法用 " + std::string(editor->display) + " 打开文件，请检查是否已安装");
  }
  if (core::Status launched = launcher.open_uri(*url); !launched) {
    return core::fail("无法启动 " + std::string(editor->display) + "，请检查是否已安装：" + launched.error());
  }
  return {};
}

core::Status open_external(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return core::fail(kWebLinksOnly);
  if (core::Status launched = platform::services().launcher().open_uri(url); !launched) {
    return core::fail(kBrowserFailed + launched.error());
  }
  return {};
}

core::Status open_folder(const fs::path& folder) { return platform::services().launcher().open_path(folder); }

}  // namespace quelt_lib::local_links
