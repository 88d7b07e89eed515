/*
 * Turns a worker's structured report into display text and a list of problems, by holding the
 * reported acceptance entries against the items the caller wanted. The schema describes the JSON
 * that read_worker_report decodes, so a key changed in one must change in the other. Decoding
 * throws json::ReadError on bad input; check_worker_report turns that into an ordinary result.
 * Problems arise only when there are wanted items.
 */
#include "agy/worker/report.hpp"

#include <utility>

#include "core/text.hpp"

namespace quelt_lib::runtime::worker {

namespace json = core::json;
namespace text = core::text;

namespace {

// Counted in characters, not bytes: six Chinese characters are 18 bytes in UTF-8. Below this only
// equality counts, since a short word would turn up inside unrelated items.
constexpr size_t kMinContainedChars = 6;

Item read_item(const json::Value& v) {
  Item item;
  json::read_record_or_sequence(v, "struct Item", {"item", "status", "evidence"}, 3, false,
                                [&](std::string_view key, const json::Value& value) {
                                  if (key == "item") item.item = json::read_string(value);
                                  if (key == "status") item.status = json::read_string(value);
                                  if (key == "evidence") item.evidence = json::read_string(value);
                                });
  return item;
}

// Line breaks and doubled spaces must not keep two otherwise equal texts apart.
std::string normalized(std::string_view s) { return text::collapse_white_space(s); }

// Containment works both ways, since a worker may shorten or extend an item's wording. "run unit
// tests" (14 characters) matches "run unit tests on Linux"; "fix" (3) does not match "fix it".
// Case matters.
bool matches(const std::string& wanted, const std::string& entry) {
  // Without this, two empty texts would match as equal.
  if (wanted.empty() || entry.empty()) return false;
  if (wanted == entry) return true;
  const size_t wantedChars = text::char_count(wanted);
  const size_t entryChars = text::char_count(entry);
  const bool entryShorter = entryChars <= wantedChars;
  const std::string& shorter = entryShorter ? entry : wanted;
  const std::string& longer = entryShorter ? wanted : entry;
  return (entryShorter ? entryChars : wantedChars) >= kMinContainedChars && longer.find(shorter) != std::string::npos;
}

// The first matching entry decides, even if a later one would match better or is done. One entry
// may answer several wanted items. An empty result means no problem.
std::string problem_of(const std::string& wanted, const std::vector<Item>& entries) {
  const std::string key = normalized(wanted);
  for (const Item& entry : entries) {
    if (!matches(key, normalized(entry.item))) continue;
    const std::string_view evidence = text::trim(entry.evidence);
    // Only the exact status "done" counts, and it needs evidence that is more than white space.
    if (entry.status == "done") return evidence.empty() ? kItemWithoutEvidence + wanted : std::string();
    // Any other status is quoted as given, with the evidence as the explanation.
    return "验收条目未完成（" + entry.status + "）：" + wanted + "。" + std::string(evidence);
  }
  return kItemNotReported + wanted;
}

void append_list(std::string& out, const char* heading, const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  out += "\n\n";
  out += heading;
  for (const std::string& entry : entries) out += "\n- " + std::string(text::trim(entry));
}

}  // namespace

// At both levels each property is required and further ones are ruled out, so a worker with
// nothing to list must send an empty array.
json::ordered_json worker_report_schema() {
  const json::ordered_json text = {{"type", "string"}};
  const json::ordered_json texts = {{"type", "array"}, {"items", text}};
  json::ordered_json item = {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"item", "status", "evidence"}},
      {"properties",
       {{"item", text}, {"status", {{"type", "string"}, {"enum", {"done", "partial", "not_done"}}}}, {"evidence", text}}},
  };
  return {
      {"type", "object"},
      {"additionalProperties", false},
      {"required", {"summary", "acceptance", "out_of_scope", "notes"}},
      {"properties",
       {{"summary", text},
        {"acceptance", {{"type", "array"}, {"items", std::move(item)}}},
        {"out_of_scope", texts},
        {"notes", texts}}},
  };
}

Report read_worker_report(const json::Value& value) {
  Report report;
  json::read_record_or_sequence(value, "struct Report", {"summary", "acceptance", "out_of_scope", "notes"}, 2, false,
                                [&](std::string_view key, const json::Value& v) {
                                  if (key == "summary") report.summary = json::read_string(v);
                                  if (key == "acceptance") {
                                    for (const json::Value& item : json::read_array(v)) {
                                      report.acceptance.push_back(read_item(item));
                                    }
                                  }
                                  if (key == "out_of_scope") report.out_of_scope = json::read_string_list(v);
                                  if (key == "notes") report.notes = json::read_string_list(v);
                                });
  return report;
}

// Problems follow the order of `items`. The text is built from the report alone, so it also shows
// entries that match no wanted item.
ReportCheck check_worker_report(const json::Value& value, const std::vector<std::string>& items) {
  Report report;
  try {
    report = read_worker_report(value);
  } catch (const json::ReadError& e) {
    ReportCheck check;
    // A malformed report is shown as compact JSON, so that its content still reaches the reader.
    // It is a problem only when items were to be accepted.
    check.text = json::to_compact(json::to_nlohmann(value));
    if (!items.empty()) check.problems.push_back(kReportInvalid + std::string(e.what()));
    return check;
  }
  ReportCheck check;
  for (const std::string& wanted : items) {
    std::string problem = problem_of(wanted, report.acceptance);
    if (!problem.empty()) check.problems.push_back(std::move(problem));
  }
  check.text = std::string(text::trim(report.summary));
  if (!report.acceptance.empty()) {
    check.text += "\n\n验收对照";
    for (const Item& entry : report.acceptance) {
      check.text += "\n- [" + entry.status + "] " + std::string(text::trim(entry.item)) + "：" +
                    std::string(text::trim(entry.evidence));
    }
  }
  append_list(check.text, "范围外发现", report.out_of_scope);
  append_list(check.text, "风险与未验证", report.notes);
  return check;
}

// Without wanted items plain text is a full answer; with one or more, a single problem stands for
// them all.
ReportCheck no_report_check(std::string_view given, size_t itemCount) {
  ReportCheck check;
  check.text = std::string(text::trim(given));
  if (itemCount >= 1) check.problems.emplace_back(kNoStructuredReport);
  return check;
}

}  // namespace quelt_lib::runtime::worker
