// The strict JSON reader in both duplicate-key modes, the conversions and writers after it, and
// the record helpers over whatever it reads.
#include <string>

#include "core/json.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace json = quelt_lib::core::json;

// Every record helper on one value: a refusal is a ReadError; anything else escapes and crashes.
void read_all_ways(const json::Value& v) {
  // Each helper gets a try block of its own, so a refusal by one does not keep the next from
  // running on the same value. Only ReadError is caught.
  const auto attempt = [](auto&& read) {
    try {
      read();
    } catch (const json::ReadError&) {
    }
  };
  attempt([&] { json::read_string(v); });
  attempt([&] { json::read_bool(v); });
  attempt([&] { json::read_u8(v); });
  attempt([&] { json::read_u16(v); });
  attempt([&] { json::read_u32(v); });
  attempt([&] { json::read_u64(v); });
  attempt([&] { json::read_i32(v); });
  attempt([&] { json::read_i64(v); });
  attempt([&] { json::read_f64(v); });
  attempt([&] { json::read_array(v); });
  attempt([&] { json::read_map(v); });
  attempt([&] { json::read_variant(v, {"plan", "strict", "standard"}, "enum Permission"); });
  attempt([&] {
    json::RecordReader reader(v, "struct Sample");
    reader.each({"id", "name", "items"}, [](std::string_view, const json::Value&) {});
    reader.require({"id", "name"});
  });
  attempt([&] {
    json::read_record_or_sequence(v, "struct Triple", {"a", "b", "c"}, 2, true,
                                  [](std::string_view, const json::Value&) {});
  });
  (void)json::describe(v);
}

}  // namespace

int json_entry(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const uint8_t flags = in.take_byte();
  const std::string_view text = in.rest();

  json::ParseOptions options;
  // Both parses share this option, so the two error texts compared below come from the same
  // position setting and differ only if the duplicate-key mode changes them.
  options.track_positions = (flags & 1) != 0;
  options.keep_duplicates = true;
  auto kept = json::parse(text, options);
  options.keep_duplicates = false;
  auto replaced = json::parse(text, options);
  if (kept.ok() != replaced.ok()) property_failed("the duplicate-key modes disagree on whether the text is JSON");
  if (!kept.ok()) {
    if (kept.error() != replaced.error()) property_failed("the duplicate-key modes fail differently", kept.error());
    return 0;
  }

  // Read back, the writers' output is the same document again: what we store, we can load.
  const std::string compact = json::to_compact(json::to_nlohmann(*kept));
  // For {"a":1,"a":2} the two parsed values may differ in members, but converting them to ordered
  // JSON has to give the same text.
  if (json::to_compact(json::to_nlohmann(*replaced)) != compact) {
    property_failed("the duplicate-key modes read different documents");
  }
  const std::string pretty = json::to_pretty(json::to_nlohmann(*kept));
  // Both layouts are parsed and then compared in compact form, so the whitespace of the pretty
  // text cannot count as a change. The next step dereferences the result, which relies on
  // property_failed not returning.
  for (const std::string& written : {compact, pretty}) {
    auto again = json::parse(written);
    if (!again.ok()) property_failed("written JSON does not read back", again.error());
    if (json::to_compact(json::to_nlohmann(*again)) != compact) property_failed("written JSON reads back changed");
  }
  (void)json::to_compact(json::sorted_keys(json::to_nlohmann(*kept)));
  // Goes value, ordered JSON, value, ordered JSON: a loss in the conversion back shows up as a
  // different compact text.
  if (json::to_compact(json::to_nlohmann(json::from_nlohmann(json::to_nlohmann(*kept)))) != compact) {
    property_failed("from_nlohmann changes the document");
  }

  read_all_ways(*kept);
  // Goes one level down only: in {"a":[1]} the helpers see the object and the array, not the 1. A
  // scalar at the top has had its single pass already.
  if (kept->is_object()) {
    for (const json::Member& m : kept->members()) read_all_ways(m.value);
  } else if (kept->is_array()) {
    for (const json::Value& item : kept->items()) read_all_ways(item);
  }
  return 0;
}

}  // namespace quelt_fuzz
