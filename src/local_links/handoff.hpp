// Handing a link to another program: a local file to a code editor at a line through the editor's
// URL scheme, a web link to the browser, a folder to the file manager. Each goes to the desktop's
// default handler of the URL's scheme or type (platform::Launcher), so no editor or browser is
// named here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quelt_lib::local_links {

inline constexpr const char* kEditorPlainFilesOnly = "只能用编辑器打开普通文件";
inline constexpr const char* kEditorUnknown = "未知编辑器";
inline constexpr const char* kEditorPathInvalid = "编辑器文件路径格式无效";
inline constexpr const char* kWebLinksOnly = "仅支持 http(s) 链接";
inline constexpr const char* kBrowserFailed = "打开浏览器失败: ";

struct Editor {
  std::string_view id;       // the `editor` argument: "code", "cursor"
  std::string_view display;  // "Visual Studio Code", "Cursor"
  std::string_view scheme;   // "vscode", "cursor"
};
// Exact, case-sensitive; nullptr for anything else.
const Editor* find_editor(std::string_view id);

// "<scheme>://file/<component>/…/<last>:<line>:1", each component percent-encoded over the editor
// URL's byte set (colons left alone). Fails for a path that is not absolute.
core::Result<std::string> editor_url(std::string_view scheme, const std::filesystem::path& file, uint32_t line);

// The file (links resolved, a plain file only) in the editor at `line` (null and 0 are line 1).
core::Status open_in_editor(const std::string& path, const std::string& editor, std::optional<uint32_t> line);

// An http:// or https:// link (lower case, untrimmed) in the default browser.
core::Status open_external(const std::string& url);

// The folder in the default file manager; the program is started, not waited for. The desktop's
// error text on failure.
core::Status open_folder(const std::filesystem::path& folder);

}  // namespace quelt_lib::local_links
