// The user-facing texts of the account work mark where a value goes with "{}".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quelt_lib::agy_login {

// Each "{}" of `pattern`, left to right, takes the next value; a mark without a value stays.
inline std::string fill_in(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  size_t from = 0;
  for (size_t at; (at = pattern.find("{}", from)) != std::string_view::npos && next != values.end(); from = at + 2) {
    out.append(pattern.substr(from, at - from));
    out.append(*next++);
  }
  out.append(pattern.substr(from));
  return out;
}

}  // namespace quelt_lib::agy_login
