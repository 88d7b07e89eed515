// The one HTTP header field type, shared by our clients and our server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace quelt_lib::core::http {

struct Header {
  std::string name;
  std::string value;
};

// The first field whose name equals `name` ignoring ASCII case, or nullptr. Header-only like
// ascii_iequals, so the relay client needs no more than the C++ runtime.
inline const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (text::ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace quelt_lib::core::http
