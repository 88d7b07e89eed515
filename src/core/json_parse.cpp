#include "core/json.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "core/detail/json_parser.hpp"

namespace quelt_lib::core::json {

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The stacks outlive a document so that a run of small ones (a listing's rows) grows them once;
  // a huge document's are let go again.
  constexpr size_t kKeptStack = 4096;
  thread_local std::vector<Value> items;
  thread_local std::vector<Member> members;
  Result<Value> out = [&]() -> Result<Value> {
    try {
      return detail::Parser(text, options, items, members).document();
    } catch (detail::SyntaxError& e) {
      return fail(std::move(e.message));
    }
  }();
  items.clear();  // a failed document leaves its open containers' entries
  members.clear();
  if (items.capacity() > kKeptStack) std::vector<Value>().swap(items);
  if (members.capacity() > kKeptStack) std::vector<Member>().swap(members);
  return out;
}

}  // namespace quelt_lib::core::json
