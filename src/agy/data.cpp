/*
 * Finds the agy conversations that belong to a project and reads what a session list needs from
 * their transcripts. A listing turns the project into a path key, matches it against the workspace
 * URIs in each data root's summary database, locates the transcript of every matching row, then
 * settles its time and title. The transcript readers share one line parser and the same tests for
 * user and assistant lines. Unreadable rows and lines are skipped, and a missing file or database
 * gives an empty result instead of an error.
 */
#include "agy/data.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <unordered_set>

#include "agy/paths.hpp"
#include "core/fs.hpp"
#include "core/regular_file.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"

namespace quelt_lib::sessions {

namespace fs = std::filesystem;
using core::json::Value;
using core::json::string_member;
using core::agy_paths::transcript_rel;
namespace agy_paths = core::agy_paths;
namespace text = core::text;

namespace {

// Sent exactly so: the CLI's own readers use the same text.
constexpr std::string_view kSummariesQuery =
    "SELECT conversation_id,\n"
    "                      COALESCE(title, ''),\n"
    "                      COALESCE(preview, ''),\n"
    "                      COALESCE(last_modified_time, ''),\n"
    "                      COALESCE(workspace_uris, '[]'),\n"
    "                      COALESCE(app_data_dir, '')\n"
    "               FROM conversation_summaries\n"
    "               WHERE COALESCE(nesting_depth, 0) = 0\n"
    "                 AND COALESCE(parent_conversation_id, '') = ''";

// 256 KiB from the start of a transcript; a first request that lies beyond it is not found.
constexpr size_t kFirstRequestBytes = 262144;
// 96 KiB from the end of a transcript; a longer last turn is seen only in part.
constexpr uint64_t kMetaTailBytes = 98304;

// Compared by case with the start of the trimmed text, so "<system" covers every tag that begins
// with those letters.
constexpr std::string_view kInjectedPrefixes[] = {
    "<CONTEXT_SUMMARY>",      "<EPHEMERAL_MESSAGE>", "<ADDITIONAL_METADATA>",
    "<SYSTEM_MESSAGE>",       "<USER_SETTINGS_CHANGE>", "The following is a <SYSTEM_MESSAGE>",
    "<system",
};

// In order of priority: tool_call_summary stops at the first key that is present, so CommandLine
// wins over command.
constexpr std::string_view kSummaryKeys[] = {"CommandLine", "Path",    "query",     "Role", "ToolName",
                                             "Prompt",      "command", "file_path", "path", "pattern"};

// stat follows symbolic links, so a link to a regular file counts as one.
bool is_regular(const fs::path& path) {
  std::optional<FileStat> st = stat_file(path);
  return st && st->regular;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `n` decimal digits at `at`.
std::optional<int64_t> digits_at(std::string_view s, size_t at, size_t n) {
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (at + i >= s.size() || !is_digit(s[at + i])) return std::nullopt;
    v = v * 10 + (s[at + i] - '0');
  }
  return v;
}

// A whole text as a signed decimal integer, an optional sign first (as integer parsing goes).
std::optional<int64_t> parse_integer(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // At most 18 digits, leading zeros included, keeps the value below 10^18 and so within int64_t;
  // a lone sign is refused.
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

// The parts are not range-checked, and hours may have up to 18 digits, so the shift has to be
// computed in 128 bits.
struct Offset {
  int64_t hours = 0;
  int64_t minutes = 0;
};

// The zone after the seconds: nullopt when it is an offset that does not read.
std::optional<Offset> parse_offset(std::string_view rest) {
  // Three forms are read, the sign having been removed by the caller: "05:30" and "0530" give 5
  // and 30, "05" gives 5 and 0. With a colon or with four or more characters, anything after the
  // two minute characters is ignored; "5" and "053" are refused.
  if (rest.find(':') != std::string_view::npos) {
    size_t colon = rest.find(':');
    std::optional<int64_t> h = parse_integer(rest.substr(0, colon));
    std::optional<int64_t> m = parse_integer(text::take_chars(rest.substr(colon + 1), 2));
    if (!h || !m) return std::nullopt;
    return Offset{*h, *m};
  }
  size_t chars = text::char_count(rest);
  if (chars == 2) {
    std::optional<int64_t> h = parse_integer(rest);
    if (!h) return std::nullopt;
    return Offset{*h, 0};
  }
  if (chars >= 4) {
    std::string_view hh = text::take_chars(rest, 2);
    std::optional<int64_t> h = parse_integer(hh);
    std::optional<int64_t> m = parse_integer(text::take_chars(rest.substr(hh.size()), 2));
    if (!h || !m) return std::nullopt;
    return Offset{*h, *m};
  }
  return std::nullopt;
}

const core::json::ParseOptions kLineOptions{.keep_duplicates = false, .track_positions = false};

}  // namespace

// ---- Roots and keys -------------------------------------------------------------------------

std::vector<AgyDataRoot> agy_data_dirs(bool mergeAppSessions) {
  const fs::path gemini = agy_paths::gemini_home_dir();
  // The cli root comes first, and the order matters: when both roots hold a conversation,
  // list_agy_conversations keeps the one it meets first.
  std::vector<AgyDataRoot> roots{{"cli", agy_paths::cli_data_root(gemini)}};
  if (mergeAppSessions) roots.push_back({"app", agy_paths::app_data_root(gemini)});
  return roots;
}

// Narrower than the listing: only the cli root is read, and a conversation counts only if this
// project is its sole workspace. An empty key gives an empty set without opening a database.
std::set<std::string> agy_conversation_ids(std::string_view projectPath) {
  const std::string key = core::path_key(projectPath);
  std::set<std::string> ids;
  if (key.empty()) return ids;
  for (const AgyDataRoot& root : agy_data_dirs(false)) {
    for (ConversationSummary& row : read_conversation_summaries(root.path, key, true)) {
      ids.insert(std::move(row.conversationId));
    }
  }
  return ids;
}

std::optional<std::string> workspace_uri_key(std::string_view uri) {
  std::string_view s = text::trim(uri);
  if (!s.starts_with("file://")) return std::nullopt;
  std::string_view rest = s.substr(7);
  if (rest.size() >= 9 && rest.starts_with("localhost")) rest = rest.substr(9);
  std::string bytes;
  bytes.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    // Needs two characters after the percent sign. A broken escape such as "%zz" or a final "%2"
    // is kept as it stands.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      int hi = hex_value(rest[i + 1]);
      int lo = hex_value(rest[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += rest[i];
  }
  // UTF-8 is checked only after all escapes are undone, since one character can be spread over
  // several, as in "%E4%BD%A0".
  std::string decoded = text::from_utf8_lossy(bytes);
  const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // A drive path arrives as "/C:/work"; its leading slash is dropped to give "C:/work".
  if (decoded.size() >= 3 && decoded[0] == '/' && ascii_letter(decoded[1]) && decoded[2] == ':') {
    decoded.erase(0, 1);
  }
  return core::path_key(decoded);
}

// ---- Summaries ------------------------------------------------------------------------------

std::vector<ConversationSummary> read_conversation_summaries(const fs::path& root, std::string_view key,
                                                             bool singleWorkspaceOnly) {
  std::vector<ConversationSummary> out;
  const fs::path file = agy_paths::conversation_summaries_db(root);
  if (!is_regular(file)) return out;
  auto db = core::sqlite::Db::open(file, core::sqlite::Db::Options::reader(core::sqlite::kForeignBusyTimeoutMs));
  if (!db) return out;
  // The query returns top-level conversations only, those with depth 0 and no parent; a NULL in
  // either column counts as top-level.
  auto stmt = db->prepare(kSummariesQuery);
  if (!stmt) return out;
  for (;;) {
    auto step = stmt->step();
    // An error while stepping ends the loop just as the last row does, and the rows gathered so
    // far are returned.
    if (!step || *step == core::sqlite::Step::Done) break;
    std::string columns[6];
    bool readable = true;
    for (int i = 0; i < 6 && readable; ++i) {
      // COALESCE replaces NULL but not other types, so a numeric title still drops its row. The id
      // is selected without COALESCE, so a NULL id drops the row here too.
      readable = stmt->column_type(i) == core::sqlite::ColumnType::Text;
      if (readable) columns[i] = stmt->column_text(i);
      readable = readable && text::is_valid_utf8(columns[i]);
    }
    if (!readable) continue;
    auto uris = core::json::parse(columns[4], kLineOptions);
    if (!uris || !uris->is_array()) continue;
    // One item that is not a string disqualifies the whole row, which also makes the str() calls
    // below valid.
    bool all_text = true;
    for (const Value& item : uris->items()) all_text = all_text && item.is_string();
    if (!all_text) continue;
    const std::vector<Value>& items = uris->items();
    bool matches = false;
    if (singleWorkspaceOnly) {
      // A URI without a key yields nullopt, which equals no string. An empty workspace list
      // matches in neither mode.
      matches = items.size() == 1 && workspace_uri_key(items[0].str()) == std::string(key);
    } else {
      for (const Value& item : items) {
        if (workspace_uri_key(item.str()) == std::string(key)) {
          matches = true;
          break;
        }
      }
    }
    if (!matches) continue;
    out.push_back({std::move(columns[0]), std::move(columns[1]), std::move(columns[2]),
                   std::move(columns[3]), std::move(columns[5])});
  }
  return out;
}

// ---- Transcript locations -------------------------------------------------------------------

fs::path transcript_path(const fs::path& root, std::string_view appDataDir, std::string_view id) {
  // Tries the row's own directory, then the given root, then the cli and app roots. The result can
  // therefore lie outside `root`, and callers that care have to check where it ended up.
  const fs::path rel = transcript_rel(id);
  std::string_view dir = text::trim(appDataDir);
  if (!dir.empty()) {
    // A relative directory is taken from the gemini home, not from the process's working
    // directory.
    fs::path base = dir.front() == '/' ? fs::path(std::string(dir)) : agy_paths::gemini_home_dir() / std::string(dir);
    if (is_regular(base / rel)) return base / rel;
  }
  if (is_regular(root / rel)) return root / rel;
  const fs::path gemini = agy_paths::gemini_home_dir();
  for (const fs::path& other : {agy_paths::cli_data_root(gemini), agy_paths::app_data_root(gemini)}) {
    if (is_regular(other / rel)) return other / rel;
  }
  // Nothing was found, but a path is still returned, so the caller must test that the file exists.
  return root / rel;
}

std::optional<fs::path> find_session_transcript(std::string_view id) {
  if (text::trim(id).empty()) return std::nullopt;
  // The id is about to become part of a path; a separator or a dot name could lead out of the data
  // roots.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos || id == "." ||
      id == "..") {
    return std::nullopt;
  }
  const fs::path gemini = agy_paths::gemini_home_dir();
  const fs::path rel = transcript_rel(id);
  for (const fs::path& root : {agy_paths::cli_data_root(gemini), agy_paths::app_data_root(gemini)}) {
    if (is_regular(root / rel)) return root / rel;
  }
  return std::nullopt;
}

bool conversation_file_exists(const fs::path& root, std::string_view id) {
  const fs::path dir = agy_paths::conversations_dir(root);
  return is_regular(dir / (std::string(id) + ".db")) || is_regular(dir / (std::string(id) + ".pb"));
}

// ---- Times ----------------------------------------------------------------------------------

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts days from 1970-01-01. The year is made to begin in March, so that a leap day falls at
  // its end and shifts no later month. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are first lowered by 399: year -1 gives era
  // -1, not 0, and yoe stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// "2024-05-06T07:08:09.25+02:00" is read as 07:08:09 plus 250 ms, less 7200 seconds for the zone.
// Without a zone, or with a zone text that doesn't start with a sign, such as "Z", the time is
// taken as UTC.
std::optional<uint64_t> parse_timestamp_ms(std::string_view input) {
  std::string_view t = text::trim(input);
  // The length test comes first because the fields sit at fixed positions, and it keeps all the
  // index accesses in range.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  std::optional<int64_t> year;
  // A sign takes one of the four year positions, leaving three digits: "-044" is year -44.
  if (t[0] == '+' || t[0] == '-') {
    year = digits_at(t, 1, 3);
    if (year && t[0] == '-') year = -*year;
  } else {
    year = digits_at(t, 0, 4);
  }
  std::optional<int64_t> month = digits_at(t, 5, 2), day = digits_at(t, 8, 2), hour = digits_at(t, 11, 2),
                         minute = digits_at(t, 14, 2), second = digits_at(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  size_t at = 19;
  int64_t millis = 0;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const size_t from = at;
    while (at < t.size() && is_digit(t[at])) ++at;
    const std::string_view fraction = t.substr(from, at - from);
    // The fraction is scaled to milliseconds and cut, not rounded: ".5" is 500, ".25" is 250,
    // ".1239" is 123, and a bare dot is 0.
    if (fraction.size() == 1) millis = (fraction[0] - '0') * 100;
    if (fraction.size() == 2) millis = (fraction[0] - '0') * 100 + (fraction[1] - '0') * 10;
    if (fraction.size() >= 3) millis = *digits_at(fraction, 0, 3);
  }
  std::string_view zone = text::trim(t.substr(at));
  __int128 seconds = static_cast<__int128>(days_from_civil(*year, *month, *day)) * 86400 + *hour * 3600 +
                     *minute * 60 + *second;
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    std::optional<Offset> offset = parse_offset(zone.substr(1));
    if (!offset) return std::nullopt;
    const __int128 shift = static_cast<__int128>(offset->hours) * 3600 + offset->minutes * 60;
    // A plus zone is ahead of UTC, so its offset is subtracted: 07:08 at +02:00 is 05:08 UTC.
    seconds += zone[0] == '+' ? -shift : shift;
  }
  // Out-of-range times are clamped, not refused: anything before 1970 is a valid 0, and anything
  // too large becomes UINT64_MAX.
  if (seconds < 0) return 0;
  const __int128 ms = seconds * 1000 + millis;
  if (ms > static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
  return static_cast<uint64_t>(ms);
}

// ---- Texts ----------------------------------------------------------------------------------

std::string extract_user_request(std::string_view input) {
  std::string_view s = text::trim(input);
  if (s.empty()) return "";
  constexpr std::string_view kOpen = "<USER_REQUEST>";
  constexpr std::string_view kClose = "</USER_REQUEST>";
  // Once a tag is present, only tagged text counts. Non-empty pieces are joined by a line feed and
  // an unclosed tag runs to the end, so "<USER_REQUEST>a</USER_REQUEST>x<USER_REQUEST> b" gives
  // "a" and "b" on two lines.
  if (s.find(kOpen) != std::string_view::npos) {
    std::string out;
    size_t at = 0;
    for (;;) {
      size_t open = s.find(kOpen, at);
      if (open == std::string_view::npos) break;
      const size_t from = open + kOpen.size();
      size_t close = s.find(kClose, from);
      std::string_view piece = text::trim(s.substr(from, close == std::string_view::npos ? s.npos : close - from));
      if (!piece.empty()) {
        if (!out.empty()) out += '\n';
        out.append(piece);
      }
      if (close == std::string_view::npos) break;
      at = close + kClose.size();
    }
    return out;
  }
  // Reached only without a request tag, so a message that opens with injected metadata but carries
  // a tagged request still yields that request.
  for (std::string_view prefix : kInjectedPrefixes) {
    if (s.starts_with(prefix)) return "";
  }
  return std::string(s);
}

std::string tool_call_summary(const Value& args) {
  if (!args.is_object()) return "";
  for (std::string_view key : kSummaryKeys) {
    const Value* v = args.find(key);
    if (v == nullptr) continue;
    // The first key present settles the answer; when its value is not a string, later keys are not
    // tried.
    if (!v->is_string()) return "";
    // take_chars returns a view into the collapsed temporary, so it has to be copied within this
    // same expression.
    return std::string(text::take_chars(text::collapse_white_space(v->str()), 80));
  }
  return "";
}

std::optional<std::string> transcript_first_request(const fs::path& path) {
  core::BoundedRead read = core::read_regular_file(path, kFirstRequestBytes);
  // TooLarge is accepted because the start of the file is enough here. The line cut at the limit
  // normally fails to parse and is skipped.
  if (read.check != core::FileCheck::Ok && read.check != core::FileCheck::TooLarge) return std::nullopt;
  const std::string decoded = text::from_utf8_lossy(read.bytes);
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    std::optional<Value> v = parse_transcript_line(line);
    if (!v || !is_user_line(*v)) continue;
    const std::string* content = string_member(*v, "content");
    if (content == nullptr) continue;
    std::string request = extract_user_request(*content);
    if (!request.empty()) return std::string(text::take_chars(text::collapse_white_space(request), 80));
  }
  return std::nullopt;
}

// Describes the last turn by walking backwards from the end to the latest real user request. The
// newest non-blank model and content win, while one assistant line with thinking is enough to set
// that flag for the turn.
std::optional<TranscriptMeta> read_transcript_meta(const fs::path& path) {
  // A path named in a hook post: a FIFO or device put there is refused, never waited on.
  core::OpenedFile file = core::open_regular_file(path);
  if (file.check != core::FileCheck::Ok) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(file.st.st_size);
  // A file of 100,000 bytes is read from 1,696 on. The first line is then usually a fragment,
  // which the parser rejects.
  const uint64_t from = size > kMetaTailBytes ? size - kMetaTailBytes : 0;
  if (::lseek(file.fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
  // A file that grew since the fstat is read to the tail's length.
  core::BoundedRead read = core::read_regular_fd(file.fd.get(), kMetaTailBytes);
  if (read.check != core::FileCheck::Ok && read.check != core::FileCheck::TooLarge) return std::nullopt;
  const std::string decoded = text::from_utf8_lossy(read.bytes);

  // The views point into `decoded`, which must outlive them unchanged.
  std::vector<std::string_view> lines;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  TranscriptMeta meta;
  bool have_model = false, have_summary = false;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::optional<Value> v = parse_transcript_line(*it);
    if (!v) continue;
    if (is_user_line(*v)) {
      const std::string* content = string_member(*v, "content");
      // A user line that holds only injected text does not end the turn; the walk goes on past it.
      if (content != nullptr && !extract_user_request(*content).empty()) break;
      continue;
    }
    if (!is_assistant_line(*v)) continue;
    if (const std::string* model = string_member(*v, "model"); model && !have_model) {
      std::string_view m = text::trim(*model);
      if (!m.empty()) {
        meta.model = std::string(m);
        have_model = true;
      }
    }
    if (const std::string* thinking = string_member(*v, "thinking"); thinking && !text::is_blank(*thinking)) {
      meta.thinking = true;
    }
    if (const std::string* content = string_member(*v, "content"); content && !have_summary) {
      std::string collapsed = text::collapse_white_space(*content);
      if (!collapsed.empty()) {
        meta.summary = std::string(text::take_chars(collapsed, 120));
        have_summary = true;
      }
    }
  }
  // Thinking alone is not enough for a result; a model or a summary must have been found.
  if (!have_model && !have_summary) return std::nullopt;
  return meta;
}

// ---- Lines ----------------------------------------------------------------------------------

std::optional<Value> parse_transcript_line(std::string_view line) {
  if (text::is_blank(line)) return std::nullopt;
  auto v = core::json::parse(line, kLineOptions);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v).value();
}

// Either field alone is enough, so a line with an unrelated source still counts when its type is
// USER_INPUT.
bool is_user_line(const Value& line) {
  const std::string* source = string_member(line, "source");
  const std::string* type = string_member(line, "type");
  return (source && *source == "USER_EXPLICIT") || (type && *type == "USER_INPUT");
}

bool is_assistant_line(const Value& line) {
  const std::string* source = string_member(line, "source");
  const std::string* type = string_member(line, "type");
  // This type decides whatever the source says. Otherwise a MODEL line counts unless its type is
  // GENERIC, and a missing type is accepted.
  if (type && *type == "PLANNER_RESPONSE") return true;
  return source && *source == "MODEL" && !(type && *type == "GENERIC");
}

// The result refers into `call` or to the static null value, so it must not be used after `call`
// is gone. The first member present wins, even if its value is null.
const Value& tool_call_arguments(const Value& call, bool consultInput) {
  static const Value kNull;
  if (!call.is_object()) return kNull;
  if (const Value* v = call.find("args")) return *v;
  if (const Value* v = call.find("arguments")) return *v;
  if (consultInput) {
    if (const Value* v = call.find("input")) return *v;
  }
  return kNull;
}

// ---- Files ----------------------------------------------------------------------------------

std::optional<FileStat> stat_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStat out;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  // A time before 1970 can't go into the unsigned field, so mtimeMs keeps its default.
  if (st.st_mtim.tv_sec >= 0) {
    out.mtimeMs = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  return out;
}

// Hands out one line per call with its line feed kept, and also a last line that has none. A line
// longer than the buffer is gathered over several reads. The buffer reads ahead, so the FILE
// position is not the end of the line returned.
bool LineReader::next(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      if (failed_ || std::feof(file_)) return !line.empty();
      size_t n = std::fread(buffer_, 1, sizeof buffer_, file_);
      begin_ = 0;
      end_ = n;
      if (n == 0) {
        if (std::ferror(file_)) failed_ = true;
        // After a read error the gathered part is not reported as a line, since its end may be
        // missing.
        return !line.empty() && !failed_;
      }
    }
    const char* from = buffer_ + begin_;
    const void* lf = std::memchr(from, '\n', end_ - begin_);
    if (lf != nullptr) {
      const size_t take = static_cast<const char*>(lf) - from + 1;
      line.append(from, take);
      begin_ += take;
      return true;
    }
    line.append(from, end_ - begin_);
    begin_ = end_;
  }
}

std::vector<VaultConversation> list_agy_conversations(std::string_view project, bool merge) {
  std::vector<VaultConversation> out;
  const std::string key = core::path_key(project);
  if (key.empty()) return out;
  const fs::path appRoot = agy_paths::app_data_root();
  std::unordered_set<std::string> ids;
  for (const AgyDataRoot& root : agy_data_dirs(merge)) {
    for (const ConversationSummary& row : read_conversation_summaries(root.path, key, false)) {
      fs::path path = transcript_path(root.path, row.appDataDir, row.conversationId);
      const std::optional<FileStat> st = stat_file(path);
      if (!st || !st->regular) continue;
      // transcript_path can fall back to the app root even when only the cli root is listed; such
      // a conversation is left out unless merging was asked for.
      if (!merge && core::path_is_within(path, appRoot)) continue;
      // The id is recorded only after the transcript checks, so a row without a file in one root
      // doesn't hide the same conversation in the next.
      if (!ids.insert(row.conversationId).second) continue;
      const uint64_t fileMs = st->mtimeMs;
      const std::optional<uint64_t> parsed = parse_timestamp_ms(row.lastModifiedTime);
      VaultConversation c;
      c.session_id = row.conversationId;
      // The later of the database time and the file time is used; an unreadable database time
      // leaves the file's.
      const uint64_t ms = parsed && *parsed >= fileMs ? *parsed : fileMs;
      // Clamped before the cast, because parse_timestamp_ms can return UINT64_MAX, which would
      // turn negative.
      c.mtime_ms = ms > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(ms);
      std::string_view title = text::trim(row.title);
      if (!title.empty()) {
        c.title = std::string(title);
      } else if (std::optional<std::string> first = transcript_first_request(path)) {
        c.title = *first;
      } else {
        c.title = kEmptySessionTitle;
      }
      // Moved last, because the title fallback above still reads the path.
      c.transcript_path = std::move(path);
      out.push_back(std::move(c));
    }
  }
  return out;
}

bool is_agy_cli_path(std::string_view id) {
  std::string_view trimmed = text::trim(id);
  if (trimmed.empty()) return false;
  return conversation_file_exists(agy_paths::cli_data_root(), trimmed);
}

}  // namespace quelt_lib::sessions
