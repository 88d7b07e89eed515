/*
 * Appends an integer's decimal digits through a stack buffer; the longest, INT64_MIN or
 * UINT64_MAX, takes 20 of its 24 bytes.
 */
#include "core/json_fields.hpp"

#include <charconv>

namespace quelt_lib::core::json {

void append_compact_integer(std::string& out, int64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void append_compact_integer(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

}  // namespace quelt_lib::core::json
