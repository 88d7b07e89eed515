/*
 * Lists, writes, edits and deletes agent files: Markdown with a block of keys between two `---`
 * lines, then a prompt. Listing walks the global and project folders and sends each candidate
 * through the parser, leaving out files that cannot be read. Writing checks a whole draft, renders
 * it as text and stores it with one atomic write, while a model change edits single lines and
 * keeps the rest. Operations that change a file at a caller's path must pass agent_path_guard
 * before they touch it. Apart from two constant tables, nothing is kept here between calls.
 */
#include "agents/subagents.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/path_below.hpp"
#include "core/text.hpp"
#include "skills/skills.hpp"

namespace quelt_lib::agents {

namespace fs = std::filesystem;
using core::json::ordered_json;
using core::text::trim;

namespace {

// Answered both when the container has no path key and when its key matches no root.
constexpr const char* kOutside = "目标不在全局（~/.gemini/config/agents）或已配置项目（.agents/agents）目录内，已拒绝";
// The writer puts the model on its own front-matter line unquoted: a line break (or any other
// control character) in it would start lines of its own, a `tools:` line for example.
constexpr const char* kModelControl = "模型名不能包含换行或其他控制字符";

// For JSON and messages only: bytes that are not UTF-8 do not survive, so files are opened through
// the fs::path itself.
std::string lossy(const fs::path& path) { return core::text::from_utf8_lossy(path.native()); }

// Case counts, so notes.MD fails. A file named just ".md" has an empty extension and fails too.
bool is_md(const fs::path& path) { return path.extension() == ".md"; }

// Double quotes, then single quotes, stripped at both ends; nothing is unescaped.
std::string_view unquote(std::string_view value) {
  // The order shows in mixed quoting: `"'a'"` becomes `a`, but `'"a"'` keeps its double quotes,
  // because they are not at the ends when the first pass runs.
  return core::text::trim_char(core::text::trim_char(value, '"'), '\'');
}

// A missing or unreadable path is simply false, never an exception. Links are followed, here and
// in is_folder.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The view points into the split text, which must outlive it. The offset lets the parser cut the
// prompt out of the original bytes instead of joining lines again.
struct Line {
  std::string_view text;  // without its \n and a \r before it
  size_t next = 0;        // offset just past its \n (or the end)
};

// "a\r\nb\n" gives {"a", 3} and {"b", 5}: a final line break adds no empty line, and empty text
// gives no lines at all. agents_set_model relies on this when it puts the file back together.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(start, stop - start);
    // A \r goes only together with the \n after it; one that ends an unterminated last line stays
    // in the text.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back({line, next});
    start = next;
  }
  return lines;
}

core::Status check_model_text(std::string_view model) {
  if (core::text::has_control_character(model)) return core::fail(kModelControl);
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
ordered_json to_json(const AgentInfo& a) {
  ordered_json out = ordered_json::object();
  out["path"] = a.path;
  out["scope"] = a.scope;
  out["name"] = a.name;
  out["description"] = a.description;
  out["model"] = a.model;
  out["mainAgent"] = a.mainAgent;
  out["subagent"] = a.subagent;
  out["tools"] = a.tools;
  out["prompt"] = a.prompt;
  return out;
}

// Built on first use and alive until the program ends, so callers may keep the reference and the
// views into its literals.
const std::vector<BuiltinAgent>& builtin_agents() {
  static const std::vector<BuiltinAgent> kBuiltins = {
      {"research", "只读代码库与文档调研子代理（运行于只读无网沙箱，专注多步搜索与源码分析）", "inherit"},
      {"browser", "内置 Webview 浏览器交互子代理（页面导航、点击填表、截图核验；请勿创建同名覆盖）", "flash"},
      {"self", "通用独立上下文子代理（完整继承主会话的工具权限、系统提示词与模型配置）", "inherit"},
  };
  return kBuiltins;
}

// Limits what agent_write accepts, not what the parser reads: a file naming some other tool is
// still listed with it.
const std::vector<std::string_view>& agent_tool_names() {
  static const std::vector<std::string_view> kTools = {
      "read_file",    "edit_file",    "write_file",    "search_web",    "run_command",
      "manage_task",  "send_message", "ask_question",  "call_mcp_tool", "invoke_subagent"};
  return kTools;
}

// Says where the folder would be, not that it exists; nullopt means only that the home folder is
// unknown.
std::optional<fs::path> global_agents_dir() {
  std::optional<fs::path> home = core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "config" / "agents";
}

// Builds the path without looking at the disk; agent_write creates the folder when it is missing.
core::Result<fs::path> agents_dir_for_scope(std::string_view scope, const std::optional<std::string>& projectPath) {
  if (scope == "project") {
    if (!projectPath || core::text::is_blank(*projectPath)) return core::fail("未选择项目");
    return fs::path(std::string(trim(*projectPath))) / ".agents" / "agents";
  }
  if (scope == "global") {
    std::optional<fs::path> dir = global_agents_dir();
    if (!dir) return core::fail("无法定位用户目录");
    return *dir;
  }
  return core::fail("未知作用域: " + std::string(scope));
}

// Finds the folder that should hold the agent and compares it with each permitted root. For
// /p/.agents/agents/x/agent.md the container is /p/.agents/agents, the same as for
// /p/.agents/agents/x.md.
core::Result<fs::path> agent_path_guard(const std::string& path) {
  const fs::path file(path);
  // Before anything reads the path: ".agents/agents/../agent.md" would pass the container match.
  if (core::has_dot_component(file)) return core::fail(core::kPathClimbs);
  if (!is_md(file)) return core::fail("目标文件必须是 .md 格式");
  // parent_path() of "/" is "/" again, so a path with nothing left to climb has to be reported as
  // such.
  auto parent = [](const fs::path& p) -> std::optional<fs::path> {
    if (!p.has_relative_path()) return std::nullopt;
    return p.parent_path();
  };
  std::optional<fs::path> container = parent(file);
  // In the folder layout the file lies one level deeper, so the agents folder is the grandparent.
  if (container && file.filename() == "agent.md") container = parent(*container);
  if (!container) return core::fail("非法代理文件路径");

  // Each agents folder with the root below which no link may lead the writer elsewhere.
  std::vector<std::pair<fs::path, fs::path>> roots;
  if (std::optional<fs::path> global = global_agents_dir()) roots.emplace_back(*global, *global);
  for (const ProjectEntry& project : load_app_config().projects) {
    // With the project folder as base, `.agents` and `agents` are both among the components
    // checked for links. The global folder is its own base.
    roots.emplace_back(fs::path(project.path) / ".agents" / "agents", fs::path(project.path));
  }
  // Keys are compared instead of spellings, so a different spelling of the same folder still
  // matches.
  const std::string key = core::resolved_path_key(*container);
  // Must come before the loop: a root without a key would otherwise equal a container without one.
  if (key.empty()) return core::fail(kOutside);
  for (const auto& [root, base] : roots) {
    if (core::resolved_path_key(root) != key) continue;
    // The folder as its root spells it, and the file below the folder as the caller spells it.
    if (core::Status below = core::check_path_below(base, root); !below) return core::fail(below.error());
    if (core::Status below = core::check_path_below(*container, file); !below) return core::fail(below.error());
    // Returned in the caller's spelling, which lets agents_delete compare it lexically with the
    // file's own parent.
    return *container;
  }
  return core::fail(kOutside);
}

std::string yaml_quote(std::string_view value) { return skills::yaml_quote_scalar(value); }

// Without a closed front matter the whole trimmed text is the prompt and the name comes from the
// fallback. Unknown keys and lines without a colon are passed over, so an odd line does not cost
// the entry.
std::optional<AgentInfo> parse_agent_text(std::string_view text, const std::string& path, std::string_view scope,
                                          std::string_view fallbackName) {
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  AgentInfo info;
  info.path = path;
  info.scope = std::string(scope);
  info.prompt = std::string(trim(text));
  const std::vector<Line> lines = split_lines(text);
  size_t close = 0;
  if (!lines.empty() && trim(lines[0].text) == "---") {
    for (size_t i = 1; i < lines.size(); ++i) {
      if (trim(lines[i].text) == "---") {
        close = i;
        break;
      }
    }
  }
  if (close != 0) {
    std::string_view rest = text.substr(lines[close].next);
    // With nothing but line breaks left the search gives npos; the minimum turns that into the
    // full length, since removing more than the view holds is undefined.
    rest.remove_prefix(std::min(rest.find_first_not_of("\r\n"), rest.size()));
    // Only line breaks were cut at the front, so the indentation of the prompt's first line is
    // kept.
    info.prompt = std::string(core::text::trim_end(rest));
    bool inTools = false;
    for (size_t i = 1; i < close; ++i) {
      std::string_view line = lines[i].text;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      const std::string_view t = trim(line);
      if (t.empty() || t.front() == '#') continue;
      // An indented line belongs to the key above it. It counts only as an item of an open
      // `tools:` list, so a nested `model:` is not mistaken for the agent's own.
      if (line.front() == ' ' || line.front() == '\t') {
        if (inTools && t.front() == '-') {
          const std::string_view tool = unquote(trim(t.substr(1)));
          if (!tool.empty()) info.tools.emplace_back(tool);
        }
        continue;
      }
      // The first colon divides the line: `description: a: b` has the value `a: b`.
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = trim(line.substr(0, colon));
      const std::string_view value = unquote(trim(line.substr(colon + 1)));
      // Any new top-level key ends an open tools list; blank lines and comments do not, as they
      // were skipped earlier.
      inTools = false;
      if (key == "name") info.name = std::string(value);
      else if (key == "description") info.description = std::string(value);
      else if (key == "model") info.model = std::string(value);
      else if (key == "mainAgent") info.mainAgent = core::text::ascii_iequals(value, "true");
      else if (key == "subagent") info.subagent = !core::text::ascii_iequals(value, "false");
      else if (key == "tools" && value.empty()) inTools = true;
      else if (key == "tools") {
        std::string_view list = value;
        while (!list.empty() && list.front() == '[') list.remove_prefix(1);
        while (!list.empty() && list.back() == ']') list.remove_suffix(1);
        // An inline list replaces tools gathered from an earlier `tools:` key.
        info.tools.clear();
        size_t start = 0;
        // For `a, b` the pieces start at 0 and 2, and the next start, 5, is past the length of 4.
        // Equality is let in so that an empty list or a trailing comma yields one empty piece,
        // which is dropped.
        while (start <= list.size()) {
          size_t comma = list.find(',', start);
          if (comma == std::string_view::npos) comma = list.size();
          const std::string_view item = unquote(trim(list.substr(start, comma - start)));
          if (!item.empty()) info.tools.emplace_back(item);
          start = comma + 1;
        }
      }
    }
  }
  if (info.name.empty()) info.name = std::string(fallbackName);
  // A missing model and "inherit" become the same empty string, so readers have one case to test.
  if (info.model == "inherit") info.model.clear();
  return info;
}

// A failed read and invalid UTF-8 both give nullopt, which the listing treats as no agent.
std::optional<AgentInfo> parse_agent_file(const fs::path& path, std::string_view scope, std::string_view fallbackName) {
  core::Result<std::string> bytes = core::read_file(path);
  if (!bytes) return std::nullopt;
  return parse_agent_text(*bytes, lossy(path), scope, fallbackName);
}

// Appends to the list, so several folders can share it. A folder that cannot be opened adds
// nothing.
void agent_list_dir(const fs::path& folder, std::string_view scope, std::vector<AgentInfo>& list) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // For reviewer.md the fallback name is "reviewer"; in the folder layout it is the folder's
    // name.
    if (is_md(entry) && is_regular(entry)) {
      if (auto agent = parse_agent_file(entry, scope, lossy(entry.stem()))) list.push_back(std::move(*agent));
      continue;
    }
    const std::string name = entry.filename().native();
    // The folder's name may become the agent's name, hence the UTF-8 test; hidden folders are
    // passed over.
    if (!is_folder(entry) || !core::text::is_valid_utf8(name) || name.starts_with('.')) continue;
    const fs::path md = entry / "agent.md";
    if (!is_regular(md)) continue;
    if (auto agent = parse_agent_file(md, scope, name)) list.push_back(std::move(*agent));
  }
}

std::vector<AgentInfo> agents_list(const std::optional<std::string>& projectPath) {
  std::vector<AgentInfo> list;
  if (std::optional<fs::path> global = global_agents_dir()) agent_list_dir(*global, "global", list);
  if (projectPath && !core::text::is_blank(*projectPath)) {
    agent_list_dir(fs::path(std::string(trim(*projectPath))) / ".agents" / "agents", "project", list);
  }
  // "global" sorts before "project" as plain text, which gives the order of the groups. Entries
  // equal in scope and name come in no fixed order.
  std::sort(list.begin(), list.end(), [](const AgentInfo& a, const AgentInfo& b) {
    return a.scope != b.scope ? a.scope < b.scope : a.name < b.name;
  });
  return list;
}

// Relies on agent_write's checks: name and tools go out unquoted because only plain characters and
// known names reach this point.
std::string agent_file_text(const AgentDraft& d) {
  const std::string name(trim(d.name));
  // The front matter holds one line per key, so line breaks in the description become spaces
  // before quoting.
  const std::string description = core::text::replace_all(trim(d.description), "\n", " ");
  const std::string_view model = trim(d.model);
  std::string text = "---\nname: " + name + "\ndescription: " + yaml_quote(description) + "\n";
  if (!model.empty() && model != "inherit") text += "model: " + std::string(model) + "\n";
  // Only departures from the parser's defaults, false and true, are written; a missing line reads
  // back as the default.
  if (d.mainAgent) text += "mainAgent: true\n";
  if (!d.subagent) text += "subagent: false\n";
  if (!d.tools.empty()) {
    text += "tools: [";
    for (size_t i = 0; i < d.tools.size(); ++i) text += (i ? ", " : "") + d.tools[i];
    text += "]\n";
  }
  text += "---\n\n";
  const std::string_view prompt = trim(d.prompt);
  if (!prompt.empty()) {
    text += std::string(prompt) + "\n";
  } else {
    // A blank prompt is replaced by a short one made from name and description, so the file always
    // has a body.
    text += "你是 " + name + "，负责" + description +
            "。\n\n工作原则：\n- 先阅读相关上下文与源码再行动\n- 改动保持精炼并与既有架构一致\n- 完成后简明汇报变更与验证结论\n";
  }
  return text;
}

// Every check of the draft comes before the first change on disk, so a refused draft leaves no new
// folder behind.
core::Result<std::string> agent_write(const AgentDraft& d) {
  const std::string_view name = trim(d.name);
  // These characters also make the name a single path component and a plain YAML value. `a--b`
  // passes, `-a` and `a.b` do not.
  const bool kebab = !name.empty() && name.front() != '-' && name.back() != '-' &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                     });
  if (!kebab) return core::fail("名称需为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾");
  for (const BuiltinAgent& builtin : builtin_agents()) {
    if (builtin.name == name) {
      return core::fail("「" + std::string(name) + "」为 Antigravity 内置代理保留名，请更换其他名称");
    }
  }
  if (!d.mainAgent && !d.subagent) return core::fail("mainAgent 与 subagent 至少需要启用一项");
  if (core::text::is_blank(d.description)) return core::fail("描述不能为空");
  for (const std::string& tool : d.tools) {
    const auto& known = agent_tool_names();
    if (std::find(known.begin(), known.end(), tool) == known.end()) return core::fail("未知工具名「" + tool + "」");
  }
  // Checks the model as received, before agent_file_text trims it.
  QUELT_TRY(check_model_text(d.model));

  fs::path target;
  if (d.existingPath && !core::text::is_blank(*d.existingPath)) {
    core::Result<fs::path> guarded = agent_path_guard(*d.existingPath);
    QUELT_RETURN_IF_ERROR(guarded);
    // An edit writes to the path given, even when the name has changed; the file is not renamed.
    target = *d.existingPath;
  } else {
    core::Result<fs::path> folder = agents_dir_for_scope(d.scope, d.projectPath);
    QUELT_RETURN_IF_ERROR(folder);
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return core::fail("创建目录失败: " + core::os_error_text(ec.value()));
    const std::string file(name);
    // Both layouts are tested, because x.md and x/agent.md would list as two agents.
    if (fs::exists(*folder / (file + ".md"), ec) || fs::exists(*folder / file / "agent.md", ec)) {
      return core::fail("代理「" + file + "」已存在");
    }
    target = *folder / (file + ".md");
  }
  // The text comes from the draft alone, so other keys or comments in an edited file are not
  // carried over.
  QUELT_TRY(core::atomic_write(target, agent_file_text(d)));
  return lossy(target);
}

core::Result<std::string> agents_save(const AgentDraft& draft) { return agent_write(draft); }

// Edits lines rather than parsing and writing anew, so unknown keys, comments and the prompt
// survive.
core::Status agents_set_model(const std::string& path, const std::string& model) {
  QUELT_TRY(agent_path_guard(path));
  core::Result<std::string> read = core::read_file(path);
  if (!read) return core::fail("读取失败: " + read.error());
  if (!core::text::is_valid_utf8(*read)) return core::fail(std::string("读取失败: ") + core::text::kNotUtf8);
  std::string_view wanted = trim(model);
  // "inherit" is expressed by having no `model:` line, so it takes the same way as an empty model.
  if (wanted == "inherit") wanted = {};
  QUELT_TRY(check_model_text(wanted));

  const std::string& text = *read;
  std::vector<std::string> lines;
  for (const Line& line : split_lines(text)) lines.emplace_back(line.text);
  // A final line break ends the last line; it does not start an empty one.
  if (lines.empty() || trim(lines[0]) != "---") return core::fail("该文件缺少标准 YAML frontmatter（---）");
  size_t close = 0;
  for (size_t i = 1; i < lines.size() && close == 0; ++i) {
    if (trim(lines[i]) == "---") close = i;
  }
  if (close == 0) return core::fail("frontmatter 未闭合");
  size_t found = 0;
  for (size_t i = 1; i < close && found == 0; ++i) {
    const std::string& line = lines[i];
    // An indented `model:` belongs to another key and must not be replaced.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
    if (core::text::trim_start(line).starts_with("model:")) found = i;
  }
  const std::string replacement = "model: " + std::string(wanted);
  // Zero again means "not found". A present line is replaced or removed; a new one goes in at the
  // closing marker's index, making it the last key of the block.
  if (found != 0 && !wanted.empty()) lines[found] = replacement;
  else if (found != 0) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(found));
  else if (!wanted.empty()) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(close), replacement);

  // One \r\n anywhere makes every line break \r\n, so a file with mixed breaks comes out uniform.
  const std::string separator = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? separator : "") + lines[i];
  // The split drops the final break, so it is put back only if the file had one.
  if (text.ends_with('\n')) out += separator;
  return core::atomic_write(path, out);
}

core::Status agents_delete(const std::string& path) {
  core::Result<fs::path> container = agent_path_guard(path);
  QUELT_RETURN_IF_ERROR(container);
  const fs::path file(path);
  std::error_code ec;
  // remove() returns false without an error when there was nothing to delete; that case is
  // reported as ENOENT.
  if (!fs::remove(file, ec) || ec) {
    return core::fail("删除失败: " + core::os_error_text(ec ? ec.value() : ENOENT));
  }
  const fs::path folder = file.parent_path();
  // Each lying within the other means they are the same folder. The agents folder itself must not
  // be removed as if it belonged to one agent.
  const bool isContainer = core::lexically_within(folder, *container) && core::lexically_within(*container, folder);
  if (file.filename() == "agent.md" && !isContainer) {
    // Only an empty folder goes; one that still holds files stays, silently.
    fs::remove(folder, ec);
  }
  return {};
}

}  // namespace quelt_lib::agents
