// The image MCP server's line loop, without the image service (every tool call is refused as not
// initialised, so no connection is made): framing, initialize, tools/list, calls of any shape. Every
// answer is one JSON object line with its keys in byte order, echoing a request's id, and there are
// never more answers than lines.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "core/json_rpc.hpp"
#include "core/mcp_server.hpp"
#include "imagen/mcp_server.hpp"
#include "imagen/mcp_tools.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace im = ql::imagen;
namespace json = ql::core::json;

}  // namespace

int imagen_mcp_entry(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  ql::core::mcp::ServeOptions options;
  options.answer_too_long = false;
  if (in.take_byte() & 1) options.max_line = 256;
  std::string input(in.rest());
  if (input.empty()) return 0;

  im::ImageToolContext context{nullptr, im::ImagePollWait::system(), nullptr};
  std::FILE* source = fmemopen(input.data(), input.size(), "r");
  char* written = nullptr;
  size_t writtenSize = 0;
  std::FILE* sink = open_memstream(&written, &writtenSize);
  if (source == nullptr || sink == nullptr) property_failed("no memory streams");
  (void)im::image_mcp_server().serve(source, sink, context, options);
  std::fclose(source);
  std::fclose(sink);
  const std::string out(written, writtenSize);
  std::free(written);

  if (count_lines(out) > count_lines(input)) property_failed("more answers than lines");
  std::string_view rest = out;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) property_failed("an answer without its line break");
    auto parsed = json::parse(rest.substr(0, end));
    if (!parsed || !parsed->is_object()) property_failed("an answer that is not one JSON object", std::string(rest.substr(0, end)));
    if (!keys_in_order(*parsed)) property_failed("an answer with keys out of order", std::string(rest.substr(0, end)));
    rest.remove_prefix(end + 1);
  }

  // The envelopes on an id of any shape.
  if (auto id = json::parse(input, {.keep_duplicates = true, .track_positions = false})) {
    const std::string line = json::to_compact(im::tool_error_result(&*id, input));
    auto back = json::parse(line);
    if (!back || !keys_in_order(*back)) property_failed("an error envelope with keys out of order", line);
    (void)im::json_string_items(*id);
  }
  return 0;
}

}  // namespace quelt_fuzz
