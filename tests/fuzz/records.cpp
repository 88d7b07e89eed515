// Every reader of a record we store, on the text of its file: the first byte picks the reader.
// A record that reads must write back to a text that reads to the same record again, or the
// next save would lose or change what the user had.
#include <fstream>
#include <string>

#include "agents/experts.hpp"
#include "artifacts/scan.hpp"
#include "config/config.hpp"
#include "config/imagen_settings.hpp"
#include "config/settings.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engineering/delivery/records.hpp"
#include "hooks/quota_cache.hpp"
#include "agy/cli.hpp"
#include "skills/skills.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace fs = std::filesystem;
namespace ql = quelt_lib;
namespace json = ql::core::json;
namespace delivery = ql::engineering::delivery;

// Written, read back and written again, the text stays the same.
template <class Read, class Write>
void round_trip(std::string_view what, std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto again = read(written);
  if (!again) property_failed(std::string(what) + ": a written record does not read back", again.error());
  if (write(*again) != written) property_failed(std::string(what) + ": a written record reads back changed", written);
}

// A JSON value read by `read` (which throws ReadError), as a record reader of a value does.
template <class Read>
auto from_value(Read read) {
  return [read](std::string_view text) -> ql::core::Result<decltype(read(json::Value()))> {
    auto parsed = json::parse(text);
    if (!parsed) return ql::core::fail(parsed.error());
    try {
      return read(*parsed);
    } catch (const json::ReadError& e) {
      return ql::core::fail(e.what());
    }
  };
}

void config_record(std::string_view text) {
  for (bool pretty : {true, false}) {
    round_trip("config.json", text, ql::read_config, [pretty](const ql::Config& c) { return ql::write_config(c, pretty); });
  }
}

void settings_record(std::string_view text) {
  round_trip("settings", text, from_value(ql::read_settings),
             [](const ql::Settings& s) { return json::to_compact(ql::write_settings(s)); });
  round_trip("image settings", text, from_value(ql::read_imagen_settings),
             [](const ql::ImagenSettings& s) { return json::to_compact(ql::write_imagen_settings(s)); });
}

void delivery_record(std::string_view text) {
  round_trip("delivery record", text, delivery::deserialize_delivery_record, [](const delivery::Record& r) {
    auto written = delivery::serialize_delivery_record(r);
    return written ? *written : std::string("unwritable: ") + written.error();
  });
  round_trip("delivery task", text, delivery::deserialize_delivery_task, delivery::serialize_delivery_task);
  round_trip("delivery request", text,
             [](std::string_view t) { return delivery::deserialize_delivery_request(t); },
             delivery::serialize_request);
}

void experts_file(std::string_view text) {
  const fs::path path = ql::agents::experts_path();
  fs::create_directories(path.parent_path());
  const auto read = [&](std::string_view t) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(t.data(), static_cast<std::streamsize>(t.size()));
    return ql::agents::experts_store_load();
  };
  round_trip("experts.json", text, read, ql::agents::experts_store_text);
  round_trip("expert preset", text, from_value(ql::agents::read_expert_preset),
             [](const ql::agents::ExpertPreset& p) { return json::to_compact(ql::agents::to_json(p)); });
  fs::remove(path);
}

void artifact_sidecar(std::string_view text) { (void)ql::artifacts::parse_artifact_metadata(text); }

void quota_cache(std::string_view text) {
  const auto read = [](std::string_view t) -> ql::core::Result<ql::hooks::AccountQuota> {
    auto q = ql::hooks::parse_quota_cache(t);
    if (!q) return ql::core::fail("unusable");
    return *q;
  };
  round_trip("quota cache", text, read, [](const ql::hooks::AccountQuota& q) { return json::to_compact(ql::hooks::quota_to_json(q)); });
}

// The front matter of a skill: parsed as it is, and the three pieces written by the skill writer
// and listed again.
void skill_front_matter(std::string_view text) {
  (void)ql::skills::parse_skill_md(text);
  InputReader in(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::string name(in.take_piece());
  const std::string description(in.take_piece());
  const std::string body(in.rest());
  if (!ql::core::text::is_valid_utf8(text)) return;
  auto written = ql::skills::skill_write("global", std::nullopt, name, description, body);
  if (!written) return;
  const std::string desc = ql::core::text::replace_all(ql::core::text::trim(description), "\n", " ");
  // The reader strips quotes and decodes no escapes: only a description written bare reads back.
  const bool bare = ql::skills::yaml_quote_scalar(desc) == ql::core::text::trim(desc) &&
                    desc.find_first_of("\"'") == std::string::npos;
  bool found = false;
  for (const ql::skills::SkillInfo& skill : ql::skills::list_skills(std::nullopt)) {
    if (skill.name != ql::core::text::trim(name)) continue;
    found = true;
    if (bare && skill.description != ql::core::text::trim(desc)) property_failed("a skill's description reads back changed", desc);
    const std::string_view trimmedBody = ql::core::text::trim(body);
    if (!trimmedBody.empty() && skill.body != trimmedBody) property_failed("a skill's body reads back changed", body);
  }
  if (!found) property_failed("a written skill is not listed", name);
  std::error_code ec;
  fs::remove_all(*ql::skills::global_skills_dir(), ec);
}

// The pins of cli-engines.json: an unusable file gives none, never a half-read set.
void engine_pins(std::string_view text) {
  const fs::path path = ql::runtime::cli_engines_path();
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
  (void)ql::runtime::read_engine_overrides(path);
  fs::remove(path);
}

}  // namespace

int records_entry(const uint8_t* data, size_t size) {
  scratch_root();
  InputReader in(data, size);
  const uint8_t which = in.take_byte();
  const std::string_view text = in.rest();
  switch (which % 8) {
    case 0: config_record(text); break;
    case 1: settings_record(text); break;
    case 2: delivery_record(text); break;
    case 3: experts_file(text); break;
    case 4: artifact_sidecar(text); break;
    case 5: quota_cache(text); break;
    case 6: skill_front_matter(text); break;
    case 7: engine_pins(text); break;
  }
  return 0;
}

}  // namespace quelt_fuzz
