/*
 * Turns each acceptance command or scope entry that deserves a look into at most one flag.
 * danger_flags drives it: for a command, judge reduces the program to a key, finds the sub-command
 * and runs its tests in a fixed order, the first hit giving the reason. A scope entry is compared
 * as a normalised copy, while its trimmed original is hashed and shown. The look-up tables hold
 * lower-case text, so values are lower-cased before they are compared with them. Nothing is kept
 * between calls.
 */
#include "engineering/common/policy.hpp"

#include <algorithm>
#include <optional>

#include "core/args.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"

namespace quelt_lib::engineering::delivery {

// Read by denied, so "npm exec" gets the same reason as a program of kDeniedPrograms, while "npm
// test" passes on to the later tests.
const std::array<ProgramRow, 5> kRunnerSubcommands = {{
    {"npm", {"exec", "x"}},
    {"pnpm", {"exec", "dlx", "x"}},
    {"yarn", {"exec", "dlx"}},
    {"cargo", {"run"}},
    {"go", {"run"}},
}};

// Consulted last in judge: a command listed here still gets a flag when an earlier test objects to
// one of its arguments. Being listed also exempts a program from the inline script test.
const std::array<ProgramRow, 14> kUsualChecks = {{
    {"cargo", {"test", "check", "clippy", "fmt", "doc", "build"}},
    {"git", {"diff", "status", "log", "show"}},
    {"npm", {"run", "run-script", "test", "t"}},
    {"pnpm", {"run", "test", "t"}},
    {"yarn", {"run", "test"}},
    {"go", {"test", "vet", "build"}},
    {"tsc", {}},
    {"eslint", {}},
    {"vitest", {}},
    {"jest", {}},
    {"pytest", {}},
    {"mypy", {}},
    {"ruff", {}},
    {"prettier", {}},
}};

namespace {

namespace text = core::text;

// Exact, case-sensitive comparison; callers lower-case the value first where case must not matter.
template <class List>
bool contains(const List& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// An empty key, as program_key gives for "bin/", matches no row.
template <size_t N>
const ProgramRow* row_of(const std::array<ProgramRow, N>& table, std::string_view key) {
  if (key.empty()) return nullptr;
  for (const ProgramRow& row : table) {
    if (row.program == key) return &row;
  }
  return nullptr;
}

// True when `test` holds for one of the pieces of `t` between the separators (empty ones included).
template <class Test>
bool any_segment(std::string_view t, std::string_view separators, Test&& test) {
  size_t start = 0;
  // The bound is inclusive so that a trailing separator yields a last empty piece: "a/" gives "a"
  // and "", then start becomes 3 and the loop ends.
  while (start <= t.size()) {
    size_t end = t.find_first_of(separators, start);
    if (end == std::string_view::npos) end = t.size();
    if (test(t.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// With NUL as separator, {"a b"} and {"a", "b"} give different texts and so different hashes; a
// space would make them equal.
std::string joined(const std::vector<std::string>& argv, char separator) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += separator;
    out += argv[i];
  }
  return out;
}

std::string code(const char* kind, size_t index, std::string_view hashed) {
  return std::string(kind) + ":" + std::to_string(index) + ":" + core::fnv1a64_hex(hashed);
}

// The sub-command: the second argument, or the third after a "+toolchain" selector.
std::optional<std::string> subcommand_of(const std::vector<std::string>& argv) {
  // "cargo +nightly test" is judged by "test" at index 2. A selector with nothing after it leaves
  // no sub-command.
  size_t at = 1;
  if (argv.size() > 1 && argv[1].starts_with("+")) at = 2;
  if (argv.size() <= at) return std::nullopt;
  return text::to_lower(argv[at]);
}

// A runner such as npm is denied only with one of its listed sub-commands; without any sub-command
// it falls through to the later tests.
bool denied(std::string_view key, const std::optional<std::string>& sub) {
  if (contains(kDeniedPrograms, key)) return true;
  const ProgramRow* row = row_of(kRunnerSubcommands, key);
  return row && sub && !sub->starts_with("-") && contains(row->subcommands, *sub);
}

// An option in the sub-command's place never counts as usual: "git -c x=y status" has "-c" there
// and ends as an unusual command.
bool usual_check(std::string_view key, const std::optional<std::string>& sub) {
  const ProgramRow* row = row_of(kUsualChecks, key);
  if (!row) return false;
  if (row->subcommands.empty()) return true;
  return sub && !sub->starts_with("-") && contains(row->subcommands, *sub);
}

// Starts at 1, since the program itself is judged separately by its path and key.
bool output_or_exec_option(const std::vector<std::string>& argv, std::string_view key) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const std::string lower = text::to_lower(arg);
    const size_t eq = lower.find('=');
    // Only the name before "=" is looked up, so "--registry=x" matches "--registry"; without "="
    // eq is npos and the whole argument is compared.
    if (contains(kOutputOrExecOptions, std::string_view(lower).substr(0, eq))) return true;
    if (is_escaping_path(arg)) return true;
    // The value needs its own look: split at slashes, "--out=../x" starts with the piece
    // "--out=..", which is not "..".
    const size_t rawEq = arg.find('=');
    if (rawEq != std::string::npos && is_escaping_path(std::string_view(arg).substr(rawEq + 1))) return true;
    // Catches a path attached to the short option, as in "-o/tmp/x"; a bare "-o" has its path in
    // the next argument, which the loop tests by itself.
    if (lower.starts_with("-o") && lower.size() > 2 && is_escaping_path(std::string_view(lower).substr(2))) return true;
    // For pytest, -p names a plugin to load, which is code that runs.
    if (key == "pytest" && lower.starts_with("-p")) return true;
  }
  return false;
}

// The reason (a message prefix) of a command's one flag, and whether it quotes the first argument
// alone; nullopt for a command that needs no acknowledgement.
struct Verdict {
  const char* message;
  bool firstArgumentOnly;
};

// Needs a non-empty argv. The order of the tests decides which reason the user sees when several
// apply.
std::optional<Verdict> judge(const std::vector<std::string>& argv) {
  const std::string key = program_key(argv.front());
  const std::optional<std::string> sub = subcommand_of(argv);
  auto any_argument = [&](auto&& test) {
    return std::any_of(argv.begin() + 1, argv.end(), [&](const std::string& a) { return test(a); });
  };
  if (denied(key, sub)) return Verdict{kFlagDeniedProgram, true};
  // Programs of the usual table are exempt because short options can mean something else there:
  // pytest's -c names a configuration file.
  if (!row_of(kUsualChecks, key) &&
      any_argument([](const std::string& a) { return contains(kInlineScriptOptions, text::to_lower(a)); })) {
    return Verdict{kFlagInlineScript, false};
  }
  if (any_argument([](const std::string& a) { return a.find("://") != std::string::npos; })) {
    return Verdict{kFlagNetworkAddress, false};
  }
  // Compared as typed, not lower-cased: cargo's -Z is a capital option, and a prefix test covers
  // both "-Z x" and "-Zx".
  if (key == "cargo" && any_argument([](const std::string& a) {
        return a == "--config" || a.starts_with("--config=") || a.starts_with("-Z");
      })) {
    return Verdict{kFlagCargoConfig, false};
  }
  if (output_or_exec_option(argv, key)) return Verdict{kFlagOutputOption, false};
  // "./pytest" has the key "pytest" but may be any file, so a path is flagged even when its base
  // name is a usual check.
  if (argv.front().find_first_of("/\\") != std::string::npos) return Verdict{kFlagProgramByPath, true};
  // The runner executes the first argument as stored, and Linux names are case-sensitive with no
  // implied suffix: only the exact accepted name is the program the screen judged.
  if (!usual_check(key, sub) || argv.front() != key) return Verdict{kFlagUnusualCommand, false};
  return std::nullopt;
}

}  // namespace

// "C:\Tools\Python3.11.EXE" becomes "python3.11.exe", then "python3.11", and finally "python",
// which is denied.
std::string program_key(std::string_view firstArgument) {
  std::string_view name = text::trim(firstArgument);
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string key = text::to_lower(name);
  // At most one suffix is dropped.
  for (std::string_view suffix : {".exe", ".cmd", ".bat"}) {
    if (key.ends_with(suffix)) {
      key.resize(key.size() - suffix.size());
      break;
    }
  }
  // The shorter stem is used only when it is a denied program, so "python3.11" cannot pass as
  // unknown, while "jest29" keeps its digits. A name of digits alone has an empty stem and is
  // returned whole.
  const size_t stem = key.find_last_not_of("0123456789.");
  const std::string_view stemmed = std::string_view(key).substr(0, stem == std::string::npos ? 0 : stem + 1);
  if (stemmed.size() != key.size() && contains(kDeniedPrograms, stemmed)) return std::string(stemmed);
  return key;
}

// Works on the text alone, without resolving anything: "a/../b" counts although it ends up inside,
// and "a..b" does not.
bool is_escaping_path(std::string_view t) {
  if (t.empty()) return false;
  if (t.front() == '/' || t.front() == '\\' || t.front() == '~') return true;
  const bool letter = (t[0] >= 'a' && t[0] <= 'z') || (t[0] >= 'A' && t[0] <= 'Z');
  if (t.size() >= 3 && letter && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) return true;
  return any_segment(t, "/\\", [](std::string_view s) { return s == ".."; });
}

// A protected file name counts only as the last segment, a protected component at any depth:
// "Sub/Package.json/" and ".github/workflows/ci.yml" both match.
bool is_protected_scope_path(std::string_view path) {
  const std::string lower = text::to_lower(text::replace_all(path, "\\", "/"));
  std::string_view rest = lower;
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Trailing slashes are gone by now; otherwise the last segment of "package.json/" would be empty
  // and miss the table.
  const size_t slash = rest.rfind('/');
  if (contains(kProtectedFileNames, slash == std::string_view::npos ? rest : rest.substr(slash + 1))) return true;
  return any_segment(lower, "/", [](std::string_view s) { return contains(kProtectedComponents, s); });
}

std::vector<Flag> danger_flags(const std::vector<std::vector<std::string>>& commands,
                               const std::vector<std::string>& scope) {
  std::vector<Flag> flags;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::vector<std::string>& argv = commands[i];
    // judge reads the first argument, so an empty list must not reach it. The index still counts
    // it, which keeps the codes of later commands tied to their real positions.
    if (argv.empty()) continue;
    std::optional<Verdict> verdict = judge(argv);
    if (!verdict) continue;
    flags.push_back({code("command", i, joined(argv, '\0')),
                     verdict->message + (verdict->firstArgumentOnly ? core::args::shell_quote(argv.front()) : core::args::shell_words(argv))});
  }
  for (size_t i = 0; i < scope.size(); ++i) {
    const std::string_view entry = text::trim(scope[i]);
    // Used for comparing only; the code and message below take the entry as typed.
    const std::string copy = text::replace_all(entry, "\\", "/");
    std::string_view stripped = copy;
    while (stripped.starts_with("./")) stripped.remove_prefix(2);
    // "", ".", "./" and ".\" all end up here as the whole project.
    const bool whole = stripped.empty() || stripped == "." || stripped == "/";
    const bool parent = any_segment(copy, "/", [](std::string_view s) { return s == ".."; });
    const char* reason = nullptr;
    // One reason per entry, and ".." goes before the protected names: "../.git" is reported as
    // leaving the project.
    if (parent) reason = whole ? kFlagScopeWholeProject : kFlagScopeEscapes;
    else if (whole) reason = kFlagScopeWholeProject;
    else if (entry.starts_with("/")) reason = kFlagScopeEscapes;
    else if (is_protected_scope_path(stripped)) reason = kFlagScopeProtected;
    if (reason == nullptr) continue;
    flags.push_back({code("scope", i, entry), std::string(reason) + "：" + std::string(entry)});
  }
  return flags;
}

// Keeps the order of the flags, and within each object the code before the message.
core::json::ordered_json flags_json(const std::vector<Flag>& flags) {
  return core::json::array_of(flags, [](const Flag& f) {
    core::json::ordered_json out = core::json::ordered_json::object();
    out["code"] = f.code;
    out["message"] = f.message;
    return out;
  });
}

}  // namespace quelt_lib::engineering::delivery
