#include "local_links/handoff.hpp"

#include <gio/gio.h>

#include "core/fs.hpp"
#include "core/http_client.hpp"
#include "local_links/links.hpp"

namespace quelt_lib::local_links {

namespace fs = std::filesystem;

namespace {

constexpr Editor kEditors[] = {
    {"code", "Visual Studio Code", "vscode"},
    {"cursor", "Cursor", "cursor"},
};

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

std::string gio_error_text(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The default handler of the URI's scheme or, for file: URIs, of the file's type.
core::Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return core::fail(gio_error_text(error));
  return {};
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
  if (!canonical) return core::fail(canonical.error());
  if (core::Status checked = check_local_path_text(canonical->native()); !checked) return checked;
  core::Result<LinkTargetKind> kind = classify_link_target(*canonical);
  if (!kind) return core::fail(kind.error());
  if (*kind != LinkTargetKind::PreviewFile) return core::fail(kEditorPlainFilesOnly);
  const Editor* editor = find_editor(editorId);
  if (editor == nullptr) return core::fail(kEditorUnknown);
  core::Result<std::string> url = editor_url(editor->scheme, *canonical, at);
  if (!url) return core::fail(url.error());

  // No handler for the editor's scheme is what a missing editor looks like here.
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(std::string(editor->scheme).c_str());
  if (app == nullptr) return core::fail("无法用 " + std::string(editor->display) + " 打开文件，请检查是否已安装");
  GList* uris = g_list_append(nullptr, url->data());
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_uris(app, uris, nullptr, &error);
  g_list_free(uris);
  g_object_unref(app);
  if (!launched) {
    return core::fail("无法启动 " + std::string(editor->display) + "，请检查是否已安装：" + gio_error_text(error));
  }
  return {};
}

core::Status open_external(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return core::fail(kWebLinksOnly);
  if (core::Status launched = launch_default(url); !launched) return core::fail(kBrowserFailed + launched.error());
  return {};
}

core::Status open_folder(const fs::path& folder) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) return core::fail(gio_error_text(error));
  core::Status launched = launch_default(uri);
  g_free(uri);
  return launched;
}

}  // namespace quelt_lib::local_links
