/*
 * Turns the output of a few git commands into a record of files, hunks and numbered lines, and
 * that record into JSON. diff_worktree drives it: it parses the tracked changes, cuts oversized
 * files, then appends untracked files read straight from disk as if each of their lines had been
 * added. Failures are reported in the record's error text, beside whatever could be gathered. The
 * phone functions wrap the same record in a message, so a change to its fields reaches both forms.
 * Nothing is kept between calls.
 */
#include "gitdiff/diff.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "gitdiff/git.hpp"

namespace quelt_lib::gitdiff {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

std::string_view strip_trailing_cr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// The start of a hunk range: the token without its sign, up to the first comma; 0 when it is not
// an unsigned 32-bit number.
uint32_t range_start(std::string_view token) {
  // The token must not be empty; the caller has already looked at its first character. "-12,5"
  // becomes "12,5" here and "12" once the comma is found.
  token.remove_prefix(1);
  size_t comma = token.find(',');
  if (comma != std::string_view::npos) token = token.substr(0, comma);
  if (token.empty()) return 0;
  uint64_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps `n` within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the token is.
    if (n > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(n);
}

// The first token starting with '-' and the first starting with '+' win. "@@ -12,5 +14,7 @@ x -1"
// gives 12 and 14: the later "-1" is part of the heading and is ignored because `o` is already
// set. A side without a token gives 0.
void read_hunk_starts(std::string_view line, uint32_t& old_start, uint32_t& new_start) {
  std::optional<uint32_t> o;
  std::optional<uint32_t> n;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    std::string_view token = line.substr(i, j - i);
    if (!token.empty()) {
      if (!o && token.front() == '-') o = range_start(token);
      if (!n && token.front() == '+') n = range_start(token);
    }
    i = j;
  }
  old_start = o.value_or(0);
  new_start = n.value_or(0);
}

std::string rtrim(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s.substr(0, end));
}

DiffFile untracked_file(const std::string& top, const std::string& path) {
  DiffFile f;
  f.path = path;
  f.isNew = true;
  std::string full = top + "/" + path;
  // Only the file itself: a link git lists as untracked could name anything on the machine.
  struct stat st;
  // lstat looks at the link and not at its target. A link, a folder, a special file or a file that
  // has vanished since the status ran is still listed as new, but without hunks.
  if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
  core::Result<core::FileRead> read = core::read_file_limited(full, kMaxUntrackedBytes);
  if (!read) return f;
  const std::string& bytes = read->bytes;
  // Only the first 8192 bytes are searched for a zero byte; a file whose first zero byte comes
  // later is shown as text.
  size_t probe = std::min(bytes.size(), kUntrackedBinaryProbe);
  if (std::memchr(bytes.data(), 0, probe) != nullptr) {
    f.isBinary = true;
    return f;
  }
  std::string text = core::text::from_utf8_lossy(bytes);
  DiffHunk hunk;
  std::string_view rest = text;
  // A final line feed ends the last line, as an editor counts lines.
  while (!rest.empty()) {
    // "a\nb\n" yields two lines and "\n" yields one empty line, because `rest` is empty after the
    // last line feed and the loop ends there.
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    DiffLine l;
    l.kind = "add";
    l.content = std::string(strip_trailing_cr(line));
    l.newLine = static_cast<uint32_t>(hunk.lines.size() + 1);
    hunk.lines.push_back(std::move(l));
  }
  // Counts the lines that were read, so with `truncated` set the file may hold more.
  f.added = static_cast<uint32_t>(hunk.lines.size());
  f.truncated = read->truncated;
  hunk.header = "@@ 未跟踪文件 · 全 " + std::to_string(hunk.lines.size()) + " 行 @@";
  f.hunks.push_back(std::move(hunk));
  return f;
}

void add_untracked(const std::string& status, const std::string& top, std::vector<DiffFile>& files) {
  std::string_view rest = status;
  // Tracked files are already in `files` and use up the limit first; stopping here also saves
  // reading files that would be dropped afterwards.
  while (!rest.empty() && files.size() < kMaxDiffFiles) {
    size_t nul = rest.find('\0');
    std::string_view entry = nul == std::string_view::npos ? rest : rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (entry.size() < 4) continue;
    if (core::text::trim(entry.substr(0, 3)) != "??") continue;
    std::string path = trimmed(entry.substr(3));
    // A trailing slash names a folder, which has no lines to show.
    if (path.empty() || path.back() == '/') continue;
    files.push_back(untracked_file(top, path));
  }
}

ordered_json line_json(const DiffLine& l) {
  ordered_json j = ordered_json::object();
  j["kind"] = l.kind;
  j["content"] = l.content;
  j["oldLine"] = core::json::or_null(l.oldLine);
  j["newLine"] = core::json::or_null(l.newLine);
  return j;
}

ordered_json file_json(const DiffFile& f) {
  ordered_json j = ordered_json::object();
  j["path"] = f.path;
  j["oldPath"] = core::json::or_null(f.oldPath);
  j["added"] = f.added;
  j["deleted"] = f.deleted;
  j["isNew"] = f.isNew;
  j["isDeleted"] = f.isDeleted;
  j["isBinary"] = f.isBinary;
  j["truncated"] = f.truncated;
  ordered_json hunks = ordered_json::array();
  for (const DiffHunk& h : f.hunks) {
    ordered_json hj = ordered_json::object();
    hj["header"] = h.header;
    hj["lines"] = core::json::array_of(h.lines, line_json);
    hunks.push_back(std::move(hj));
  }
  j["hunks"] = std::move(hunks);
  return j;
}

}  // namespace

// One pass over the text, with at most one file and one hunk open. A "diff --git" line or the end
// of the text closes both, and "@@" closes only the hunk. The line counters are reset by each hunk
// header and advance with the lines below it.
std::vector<DiffFile> parse_unified_diff(const std::string& text) {
  std::vector<DiffFile> files;
  std::optional<DiffFile> file;
  std::optional<DiffHunk> hunk;
  uint32_t old_no = 0;
  uint32_t new_no = 0;
  // A hunk has to be moved into its file before that file is moved into `files`, which is why
  // close_file calls this first.
  auto close_hunk = [&] {
    if (hunk && file) file->hunks.push_back(std::move(*hunk));
    hunk.reset();
  };
  auto close_file = [&] {
    close_hunk();
    if (file) files.push_back(std::move(*file));
    file.reset();
  };
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    if (starts_with(line, "diff --git ")) {
      close_file();
      std::string_view tail = line.substr(11);
      // A first guess at the path, needed for files without a "+++" line such as pure renames and
      // binary files. A "+++ b/" line replaces it.
      size_t b = tail.find(" b/");
      file.emplace();
      file->path = trimmed(b == std::string_view::npos ? tail : tail.substr(b + 3));
    } else if (!file) {
      // Nothing before the first file header counts.
    } else if (starts_with(line, "new file mode")) {
      file->isNew = true;
    } else if (starts_with(line, "deleted file mode")) {
      file->isDeleted = true;
    } else if (starts_with(line, "rename from ")) {
      file->oldPath = trimmed(line.substr(12));
    } else if (starts_with(line, "Binary files ") || starts_with(line, "GIT binary patch")) {
      file->isBinary = true;
    } else if (!hunk && starts_with(line, "--- ")) {
      // Tested only before the first hunk: inside one, a deleted line whose text is "-- x" also
      // reads "--- x" and must be counted as a deletion. The same goes for added lines and "+++ ".
      if (line == "--- /dev/null") file->isNew = true;
    } else if (!hunk && starts_with(line, "+++ ")) {
      if (line == "+++ /dev/null") {
        file->isDeleted = true;
      } else if (starts_with(line.substr(4), "b/")) {
        file->path = trimmed(line.substr(6));
      }
    } else if (starts_with(line, "@@")) {
      close_hunk();
      hunk.emplace();
      hunk->header = rtrim(line);
      read_hunk_starts(line, old_no, new_no);
    } else if (hunk && !line.empty() && (line[0] == ' ' || line[0] == '+' || line[0] == '-')) {
      DiffLine l;
      l.content = std::string(strip_trailing_cr(line.substr(1)));
      if (line[0] == ' ') {
        l.kind = "context";
        // A context line exists on both sides and advances both counters. After "@@ -12 +14 @@", a
        // context line is 12/14, a deletion then takes old 13 and an addition new 15.
        l.oldLine = old_no++;
        l.newLine = new_no++;
      } else if (line[0] == '+') {
        l.kind = "add";
        l.newLine = new_no++;
        ++file->added;
      } else {
        l.kind = "del";
        l.oldLine = old_no++;
        ++file->deleted;
      }
      hunk->lines.push_back(std::move(l));
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  close_file();
  return files;
}

void apply_line_limit(DiffFile& file) {
  // The size is added up first so that a file within the limit keeps its hunks untouched.
  size_t total = 0;
  for (const DiffHunk& h : file.hunks) {
    for (const DiffLine& l : h.lines) total += l.content.size() + 1;
  }
  if (total <= kMaxFileLineBytes) return;
  size_t used = 0;
  bool full = false;
  std::vector<DiffHunk> kept;
  for (DiffHunk& h : file.hunks) {
    DiffHunk k{std::move(h.header), {}};
    for (DiffLine& l : h.lines) {
      if (full) break;
      // The first line that does not fit ends the file, even if a shorter one further on would
      // fit; what remains is a gapless beginning. With 524200 bytes used, a 99-byte line costs 100
      // and passes 524288, so it is dropped.
      if (used + l.content.size() + 1 > kMaxFileLineBytes) {
        full = true;
        break;
      }
      used += l.content.size() + 1;
      k.lines.push_back(std::move(l));
    }
    // Hunks after the cut have no lines left and are dropped whole. `added` and `deleted` are not
    // touched and still count the full diff.
    if (!k.lines.empty()) kept.push_back(std::move(k));
  }
  file.hunks = std::move(kept);
  file.truncated = true;
}

GitDiff diff_worktree(const std::string& dir) {
  GitDiff out;
  core::Result<std::string> inside = git_diff_runner(dir, {"rev-parse", "--is-inside-work-tree"});
  if (!inside) {
    out.error = inside.error();
    return out;
  }
  // Inside the .git folder git answers "false" without failing, which is reported as no repository
  // and no error.
  if (core::text::trim(*inside) != "true") return out;
  out.isGitRepo = true;

  // Before the first commit there is no HEAD to compare with, so the staged content is shown
  // instead.
  out.noHead = !git_diff_runner(dir, {"rev-parse", "--verify", "HEAD"});
  std::vector<std::string> diff_args = out.noHead
                                           ? std::vector<std::string>{"diff", "--cached", "--no-color", "--unified=3"}
                                           : std::vector<std::string>{"diff", "HEAD", "--no-color", "--unified=3"};
  // A failing diff is not "no changes": the message goes to `error` and what can be shown is.
  core::Result<std::string> diff = git_diff_runner(dir, diff_args);
  if (diff) {
    out.files = parse_unified_diff(*diff);
  } else {
    out.error = diff.error();
  }
  for (DiffFile& f : out.files) apply_line_limit(f);

  // git prints paths relative to the top level, which need not be `dir`.
  std::string top = dir;
  // If the top level cannot be read, `dir` stands in for it as the base for the untracked paths.
  if (core::Result<std::string> t = git_diff_runner(dir, {"rev-parse", "--show-toplevel"})) {
    std::string value = *t;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (!value.empty()) top = value;
  }
  core::Result<std::string> status = git_diff_runner(dir, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (status) {
    add_untracked(*status, top, out.files);
  } else if (out.error.empty()) {
    // An earlier diff error is kept, since only one message can be shown.
    out.error = status.error();
  }

  // The cut comes before the sort: the first 300 files in diff order stay, and only those are then
  // ordered by size.
  if (out.files.size() > kMaxDiffFiles) out.files.resize(kMaxDiffFiles);
  // The largest change comes first and ties keep their diff order. Widening to 64 bits keeps the
  // sum of two 32-bit counts from wrapping.
  std::stable_sort(out.files.begin(), out.files.end(), [](const DiffFile& a, const DiffFile& b) {
    return uint64_t{a.added} + a.deleted > uint64_t{b.added} + b.deleted;
  });
  return out;
}

ordered_json to_json(const GitDiff& diff) {
  ordered_json j = ordered_json::object();
  j["isGitRepo"] = diff.isGitRepo;
  j["noHead"] = diff.noHead;
  j["files"] = core::json::array_of(diff.files, file_json);
  j["error"] = diff.error;
  return j;
}

std::string git_diff_phone_message(const std::string& projectPath, const std::string& reqId,
                                   const std::string& tabId, const GitDiff& diff) {
  // The phone's order: every object's members by key.
  ordered_json j;
  j["type"] = "gitDiff";
  j["reqId"] = reqId;
  j["tabId"] = tabId;
  j["projectPath"] = projectPath;
  j["result"] = to_json(diff);
  return core::json::to_compact(core::json::sorted_keys(j));
}

void run_phone_diff_job(const std::string& projectPath, const std::string& reqId, const std::string& tabId,
                        const std::function<void(std::string)>& post) {
  // Runs git on the calling thread and calls `post` once, also when the diff failed, because the
  // failure travels inside the message.
  post(git_diff_phone_message(projectPath, reqId, tabId, diff_worktree(projectPath)));
}

}  // namespace quelt_lib::gitdiff
