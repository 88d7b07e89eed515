// What the design module reads from its helper programs: the inspection program's JSON and the
// screenshot script's report, and the screenshot request a command is given. Each reading is
// lenient and must not fail; what it makes must be JSON that reads back, and the request's pages
// and sizes must stay within what the script is promised.
#include <string>

#include "core/json.hpp"
#include "sketch/inspect.hpp"
#include "sketch/shoot.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace sk = ql::sketch;
namespace json = ql::core::json;

void reads_as_json(const json::ordered_json& value, std::string_view what) {
  const std::string text = json::to_compact(value);
  if (!json::parse(text)) property_failed(std::string(what) + " is not JSON", text);
}

void inspect_output(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  const sk::SketchInspectResult result = sk::read_inspect_output(*parsed, "/tmp/a.sketch");
  for (const sk::SketchArtboard& board : result.artboards) {
    if (board.suggestedSkip && board.skipReason.empty()) property_failed("an artboard to skip without a reason", board.name);
    if (!board.skipReason.empty() && board.skipReason != sk::sketch_skip_reason(board.name, board.layerCount)) {
      property_failed("an artboard's skip reason is not its rule's", board.name);
    }
  }
  reads_as_json(sk::sketch_inspect_json(result), "an inspection");
}

void shoot_report(std::string_view text) {
  sk::SketchShootResult result;
  result.report = sk::parse_shoot_output(std::string(text));
  result.log = std::string(text);
  for (const auto* list : {&result.report.badResponses, &result.report.pageErrors, &result.report.failures}) {
    for (const std::string& item : *list) {
      if (item.empty() || item.find('\n') != std::string::npos) property_failed("a report item that is empty or more than a line", item);
    }
  }
  reads_as_json(sk::sketch_shoot_json(result), "a screenshot result");
}

void shoot_request(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  sk::SketchShootReq req;
  try {
    req = sk::read_shoot_req(*parsed);
  } catch (const json::ReadError&) {
    return;
  }
  const std::vector<std::string> names = sk::normalize_shoot_pages(req.pages);
  for (const std::string& name : names) {
    if (name.empty() || name.ends_with(".html")) property_failed("a page name left empty or with its suffix", name);
  }
  const uint32_t w = sk::shoot_width(req.width), h = sk::shoot_height(req.height);
  if (w < 320 || w > 1920 || h < 480 || h > 2400) property_failed("a screenshot size outside its bounds");
}

}  // namespace

int sketch_entry(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  switch (in.take_byte() % 3) {
    case 0: inspect_output(in.rest()); break;
    case 1: shoot_report(in.rest()); break;
    case 2: shoot_request(in.rest()); break;
  }
  return 0;
}

}  // namespace quelt_fuzz
