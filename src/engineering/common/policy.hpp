// The screen of a request's acceptance commands and allowed scope: every item that deserves a
// human look before the request runs unattended becomes a danger flag, which the user
// acknowledges by its code. It only reports and refuses nothing; it reads no file, setting or
// state, and cannot fail.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quelt_lib::engineering::delivery {

// One danger flag. `code` is "command:<index>:<hash>" or "scope:<index>:<hash>", the hash being
// FNV-1a 64 of the command's arguments joined by NUL (as stored) or of the trimmed scope entry, so
// that an edit or a move needs a new acknowledgement.
struct Flag {
  std::string code;
  std::string message;
};

inline constexpr const char* kFlagDeniedProgram = "验收命令使用了解释器、shell 或具备联网与破坏能力的程序：";
inline constexpr const char* kFlagInlineScript = "验收命令带有内联脚本参数：";
inline constexpr const char* kFlagNetworkAddress = "验收命令的参数含有网络地址：";
inline constexpr const char* kFlagCargoConfig = "验收命令覆盖了 cargo 配置：";
inline constexpr const char* kFlagOutputOption = "验收命令带有会写出文件或执行外部程序的选项：";
inline constexpr const char* kFlagProgramByPath = "验收命令以路径方式指定程序，请确认其来源：";
inline constexpr const char* kFlagUnusualCommand =
    "验收命令不在常见本地检查命令之内，请确认它不会联网、安装依赖或改动仓库之外的内容：";
inline constexpr const char* kFlagScopeEscapes = "允许改动范围含有上级目录或绝对路径";
inline constexpr const char* kFlagScopeWholeProject = "允许改动范围覆盖整个项目";
inline constexpr const char* kFlagScopeProtected = "允许改动范围包含版本管理、钩子、持续集成或构建脚本入口";

inline constexpr std::array<std::string_view, 53> kDeniedPrograms = {
    "sh",     "bash", "zsh",   "fish",  "dash",    "ksh",  "cmd",     "powershell", "pwsh",    "python", "python2",
    "python3", "node", "deno",  "bun",   "ruby",    "perl", "php",     "curl",       "wget",    "rm",     "rmdir",
    "sudo",   "su",   "ssh",   "scp",   "rsync",   "nc",   "ncat",    "dd",         "mkfs",    "chmod",  "chown",
    "env",    "xargs", "nohup", "exec",  "eval",    "command", "timeout", "time",   "nice",    "stdbuf", "find",
    "awk",    "gawk", "npx",   "pnpx",  "bunx",    "make", "just",    "osascript",  "open"};

// A program key with the sub-commands that make it run arbitrary packages or code.
struct ProgramRow {
  std::string_view program;
  std::vector<std::string_view> subcommands;  // empty: any arguments (usual checks only)
};
extern const std::array<ProgramRow, 5> kRunnerSubcommands;
extern const std::array<ProgramRow, 14> kUsualChecks;

inline constexpr std::array<std::string_view, 8> kInlineScriptOptions = {
    "-c", "-e", "/c", "/k", "-ec", "--eval", "-command", "-encodedcommand"};

inline constexpr std::array<std::string_view, 24> kOutputOrExecOptions = {
    "-exec",     "--exec",     "--init",     "--open",     "--shell",      "-vettool",      "--plugin",
    "-ldflags",  "-gcflags",   "--global",   "-toolexec",  "--vettool",    "--plugins",     "--require",
    "-asmflags", "--toolexec", "--registry", "--pastebin", "--setupfiles", "--userconfig",  "--globalsetup",
    "--script-shell", "--install-types", "--python-executable"};

inline constexpr std::array<std::string_view, 7> kProtectedFileNames = {
    ".npmrc", ".yarnrc", ".yarnrc.yml", "makefile", "justfile", "build.rs", "package.json"};
inline constexpr std::array<std::string_view, 10> kProtectedComponents = {
    ".git", ".cargo", ".husky", ".agents", ".github", ".claude", ".cursor", ".gemini", ".vscode", ".mcp.json"};

// The flags of the commands in order, then those of the scope entries; at most one per item.
std::vector<Flag> danger_flags(const std::vector<std::vector<std::string>>& commands,
                               const std::vector<std::string>& scope);

// The key a command is judged by: its first argument trimmed, its base name, lower-cased, a
// Windows suffix dropped, and trailing digits and dots dropped when what remains is denied.
std::string program_key(std::string_view firstArgument);

// A protected file name last, or a protected folder anywhere (any case, either slash).
bool is_protected_scope_path(std::string_view path);
// Starts at the root, a home folder or a drive, or has a ".." segment.
bool is_escaping_path(std::string_view text);

core::json::ordered_json flags_json(const std::vector<Flag>& flags);

}  // namespace quelt_lib::engineering::delivery
