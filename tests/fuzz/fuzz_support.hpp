// What every fuzz target shares: the entry functions (one per target, run by libFuzzer in the fuzz
// tree and by test_fuzz over the seeds and regressions), a private HOME for the process, a failed
// property, and a reader that splits one input into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quelt_fuzz {

// Each returns 0, as libFuzzer asks; a fault aborts.
int json_entry(const uint8_t* data, size_t size);
int json_rpc_entry(const uint8_t* data, size_t size);
int hook_http_entry(const uint8_t* data, size_t size);
int ignore_entry(const uint8_t* data, size_t size);
int tags_entry(const uint8_t* data, size_t size);
int unzip_entry(const uint8_t* data, size_t size);
int records_entry(const uint8_t* data, size_t size);
int mobile_msg_entry(const uint8_t* data, size_t size);
int websocket_entry(const uint8_t* data, size_t size);
int tunnel_entry(const uint8_t* data, size_t size);
int relay_text_entry(const uint8_t* data, size_t size);
int schedule_entry(const uint8_t* data, size_t size);
int accounts_entry(const uint8_t* data, size_t size);
int imagen_stores_entry(const uint8_t* data, size_t size);
int imagen_mcp_entry(const uint8_t* data, size_t size);
int sketch_entry(const uint8_t* data, size_t size);

// HOME and the XDG folders point into one temporary folder for the life of the process, created
// at the first call and removed at exit: no target ever touches the real user's files.
const std::filesystem::path& scratch_root();

// A property the target checks does not hold: prints it with the input's size and aborts, so
// that libFuzzer keeps the input and the replay test fails on it.
[[noreturn]] void property_failed(std::string_view what, std::string_view detail = {});

// Writes `text` as the whole file at `path`, making its folder; false when it could not be
// written whole (a full disk): the input then tells nothing.
bool write_whole(const std::filesystem::path& path, std::string_view text);

// A JSON-RPC answer's promise: every object has its keys in ascending byte order.
bool keys_in_order(const quelt_lib::core::json::Value& v);

// Lines of a text, a last one without its line break counted too.
size_t count_lines(std::string_view text);

// Splits an input: a leading byte for a choice, then pieces cut at a separator line.
class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  // The first byte (0 for an empty input), taken away.
  uint8_t take_byte();
  // Up to the next "\n--\n" (taken away with it), or all that is left.
  std::string_view take_piece();
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace quelt_fuzz
