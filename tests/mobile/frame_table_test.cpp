// The phone page's frame table: ui/mobile/src/frames.ts lists the messages the desktop reads with
// the same fields, in order, of the same types and presence, and the frames the desktop sends with
// the keys they carry (optional where some frames of the type leave a key out).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "fsx/entries.hpp"
#include "fsx/phone_jobs.hpp"
#include "gitdiff/diff.hpp"
#include "mobile/client_msg.hpp"
#include "mobile/frames.hpp"
#include "terminals/phone.hpp"
#include "tunnel/tunnel_status.hpp"

namespace quelt_test {
namespace {

namespace mobile = quelt_lib::mobile;
using mobile::Sorted;

struct TsField {
  std::string key;
  bool optional = false;
  std::string type;
  bool operator==(const TsField&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TsField& f) {
  return out << f.key << (f.optional ? "?" : "") << ": " << f.type;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The body of `export interface <name> {` up to the first line that is just "}"; nullopt when the
// file has no such interface.
std::optional<std::string> interface_body(const std::string& text, const std::string& name) {
  const std::string head = "export interface " + name + " {";
  size_t at = text.find(head);
  if (at == std::string::npos) return std::nullopt;
  at += head.size();
  const size_t end = text.find("\n}", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<TsField> interface_fields(const std::string& text, const std::string& name) {
  std::vector<TsField> fields;
  const std::optional<std::string> body = interface_body(text, name);
  if (!body) {
    ADD_FAILURE() << "frames.ts has no interface " << name;
    return fields;
  }
  const std::regex field(R"(\n  (\w+)(\??): ([^;\n]+);)");
  for (std::sregex_iterator it(body->begin(), body->end(), field), end; it != end; ++it) {
    fields.push_back({(*it)[1], (*it)[2] == "?", (*it)[3]});
  }
  return fields;
}

// A table interface: each type's name and the fields of the interface it names.
std::map<std::string, std::vector<TsField>> table(const std::string& text, const std::string& name) {
  std::map<std::string, std::vector<TsField>> out;
  const std::optional<std::string> body = interface_body(text, name);
  if (!body) {
    ADD_FAILURE() << "frames.ts has no table " << name;
    return out;
  }
  const std::regex entry(R"(\n  (\w+): (\w+);)");
  for (std::sregex_iterator it(body->begin(), body->end(), entry), end; it != end; ++it) {
    EXPECT_TRUE(out.emplace((*it)[1], interface_fields(text, (*it)[2])).second) << "listed twice: " << (*it)[1];
  }
  return out;
}

const std::string& frames_ts() {
  static const std::string text = read_text(QUELT_MOBILE_FRAMES_TS);
  return text;
}

// A message field as frames.ts must write it.
TsField mirrored(const mobile::FieldSpec& f) {
  using T = mobile::FieldType;
  std::string type;
  switch (f.type) {
    case T::String: type = "string"; break;
    case T::Bool: type = "boolean"; break;
    case T::U8: case T::U16: case T::U32: case T::U64: case T::F64: type = "number"; break;
    case T::StringList: type = "string[]"; break;
    case T::PointList: type = "[number, number][]"; break;
  }
  if (f.presence == mobile::Presence::Optional) type += " | null";
  return {std::string(f.key), f.presence != mobile::Presence::Required, type};
}

TEST(FrameTable, ThePagesMessagesAreTheDesktopsMessageTable) {
  ASSERT_FALSE(frames_ts().empty()) << QUELT_MOBILE_FRAMES_TS;
  std::map<std::string, std::vector<TsField>> mirror = table(frames_ts(), "PhoneMessages");
  for (size_t i = 0; i < mobile::kMsgKinds; ++i) {
    const mobile::MsgSpec& spec = mobile::msg_spec(static_cast<mobile::MsgKind>(i));
    const std::string type(spec.type);
    const auto found = mirror.find(type);
    if (found == mirror.end()) {
      ADD_FAILURE() << type << " is in the message table only";
      continue;
    }
    std::vector<TsField> want;
    for (const mobile::FieldSpec& f : spec.fields) want.push_back(mirrored(f));
    EXPECT_EQ(found->second, want) << type;
    mirror.erase(found);
  }
  for (const auto& [type, fields] : mirror) ADD_FAILURE() << type << " is in frames.ts only";
}

Sorted parsed(const std::string& frame) { return Sorted::parse(frame); }
Sorted sorted(const quelt_lib::core::json::ordered_json& j) { return Sorted::parse(j.dump()); }

// What the desktop sends, one frame per shape (both where a key comes and goes), from the code that
// builds it for the phone.
std::vector<Sorted> desktop_frames() {
  namespace fsx = quelt_lib::fsx;
  namespace gitdiff = quelt_lib::gitdiff;
  namespace tunnel = quelt_lib::tunnel;
  const Sorted none = Sorted::array();
  const Sorted empty = Sorted::object();
  const Sorted preview = sorted(fsx::to_json(fsx::FilePreview{"text", "x", "text/plain", 1, 1}));
  const Sorted status = sorted(tunnel::to_json(tunnel::TunnelStatus{}));
  const std::vector<std::string> texts = {
      mobile::ok_frame("hello"),
      mobile::error_frame("m"),
      mobile::pong_frame(),
      mobile::sessions_frame_of(none, none, empty, true),
      mobile::queues_frame_of(empty),
      mobile::engineering_frame(empty),
      mobile::session_list_frame("/p", none),
      mobile::dir_list_frame("/d", none),
      mobile::dir_error_frame("/d", "m"),
      mobile::roots_frame(none),
      mobile::search_results_frame("/", "q", none, std::nullopt),
      mobile::search_results_frame("/", "q", none, std::string("e")),
      mobile::project_added_frame("/p", "p", true),
      mobile::fs_ok_frame("create", "/p"),
      mobile::fs_error_frame("write", "m"),
      fsx::fs_reply("copy", quelt_lib::core::Result<std::string>(std::string("/p"))).dump(),
      fsx::fs_reply("copy", quelt_lib::core::Result<std::string>(quelt_lib::core::fail("m"))).dump(),
      mobile::fs_text_frame("/f", "c", 1),
      mobile::fs_saved_frame("/f", 1),
      mobile::fs_conflict_frame("/f"),
      mobile::fs_changed_frame("/f"),
      mobile::history_frame("view", none),
      mobile::optimize_result_frame("1", std::string("t"), std::nullopt),
      mobile::optimize_result_frame("1", std::nullopt, std::string("e")),
      mobile::file_content_frame("/f", preview),
      mobile::file_error_frame("/f", "m"),
      mobile::dl_start_frame("r", "/f", 2),
      mobile::dl_chunk_frame("r", "/f", "hi"),
      mobile::dl_end_frame("r", "/f"),
      mobile::dl_error_frame("r", "/f", "m"),
      mobile::image_ok_frame("t", "/i.png"),
      mobile::git_diff_frame("r", "t", "/p", empty),
      gitdiff::git_diff_phone_message("/p", "r", "t", gitdiff::GitDiff{}),
      mobile::tunnel_status_frame(status),
      mobile::tunnel_error_frame("m"),
      mobile::remote_windows_frame(none),
      mobile::remote_error_frame("m"),
      mobile::remote_meta_frame(7, "w", false),
      mobile::models_frame(none, std::nullopt),
      mobile::models_frame(none, std::string("e")),
      mobile::quota_frame(empty),
      mobile::snapshot_frame("t", "d"),
      mobile::data_frame("t", "hi"),
  };
  std::vector<Sorted> out;
  for (const std::string& text : texts) out.push_back(parsed(text));
  return out;
}

// A key's TypeScript type against a value the desktop sent; only the plain types are held to it.
bool fits(const std::string& type, const Sorted& value) {
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  return true;
}

// Each key of a TS interface against the objects the desktop sends of that shape: a key every
// object carries is required, one only some carry is optional, no other key comes.
void expect_shape(const std::string& what, const std::vector<TsField>& ts, const std::vector<Sorted>& objects) {
  std::map<std::string, size_t> seen;
  for (const Sorted& o : objects) {
    for (const auto& [key, value] : o.items()) {
      if (key == "type") continue;
      ++seen[key];
    }
  }
  std::set<std::string> listed;
  for (const TsField& f : ts) {
    listed.insert(f.key);
    const auto count = seen.find(f.key);
    if (count == seen.end()) {
      ADD_FAILURE() << what << "." << f.key << " is in frames.ts only";
      continue;
    }
    EXPECT_EQ(f.optional, count->second < objects.size()) << what << "." << f.key << " optional";
    for (const Sorted& o : objects) {
      if (o.contains(f.key)) EXPECT_TRUE(fits(f.type, o.at(f.key))) << what << "." << f.key << " " << o.at(f.key).dump();
    }
  }
  for (const auto& [key, count] : seen) {
    if (!listed.count(key)) ADD_FAILURE() << what << "." << key << " is sent but not in frames.ts";
  }
}

TEST(FrameTable, ThePagesFramesAreWhatTheDesktopSends) {
  ASSERT_FALSE(frames_ts().empty()) << QUELT_MOBILE_FRAMES_TS;
  std::map<std::string, std::vector<Sorted>> byType;
  for (Sorted& f : desktop_frames()) {
    ASSERT_TRUE(f.is_object() && f.contains("type") && f["type"].is_string()) << f.dump();
    byType[f["type"].get<std::string>()].push_back(std::move(f));
  }
  const std::map<std::string, std::vector<TsField>> mirror = table(frames_ts(), "DesktopFrames");
  for (const auto& [type, fields] : mirror) {
    const auto sent = byType.find(type);
    if (sent == byType.end()) {
      ADD_FAILURE() << type << " is in frames.ts only";
      continue;
    }
    expect_shape(type, fields, sent->second);
  }
  for (const auto& [type, frames] : byType) EXPECT_TRUE(mirror.count(type)) << type << " is sent but not in frames.ts";
}

TEST(FrameTable, TheRecordsInsideTheFramesAreTheirOwnersForms) {
  namespace fsx = quelt_lib::fsx;
  namespace gitdiff = quelt_lib::gitdiff;
  namespace tunnel = quelt_lib::tunnel;
  gitdiff::GitDiff diff;
  diff.isGitRepo = true;
  gitdiff::DiffFile file;
  file.path = "a.txt";
  file.hunks.push_back({"@@ -1 +1 @@", {{"add", "x", std::nullopt, 1u}}});
  diff.files.push_back(file);
  const Sorted d = sorted(gitdiff::to_json(diff));
  tunnel::TunnelStatus status;
  status.entries.push_back({"m1", "demo", 5173, true, false, false, "https://demo.example.com/"});
  const Sorted s = sorted(tunnel::to_json(status));
  const std::pair<std::string, Sorted> cases[] = {
      {"FsEntry", sorted(fsx::to_json(fsx::FsEntry{"a", "/d/a", false, 3, 9}))},
      {"GitDiffResult", d},
      {"DiffFile", d["files"][0]},
      {"DiffHunk", d["files"][0]["hunks"][0]},
      {"DiffLine", d["files"][0]["hunks"][0]["lines"][0]},
      {"TunnelMapping", s["entries"][0]},
  };
  for (const auto& [name, object] : cases) expect_shape(name, interface_fields(frames_ts(), name), {object});
}

}  // namespace
}  // namespace quelt_test
