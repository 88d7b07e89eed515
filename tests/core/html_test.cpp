// Text that reaches the web view as HTML.
#include "core/html.hpp"

#include <gtest/gtest.h>

namespace {

TEST(EscapeHtml, TurnsTheFiveMarkupCharactersIntoEntities) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"plain 中文", "plain 中文"},
      {"<b>&</b>", "&lt;b&gt;&amp;&lt;/b&gt;"},
      {"\"q\" 'a'", "&quot;q&quot; &#39;a&#39;"},
      {"&amp;", "&amp;amp;"},  // escaped once more, never taken for an entity
  };
  for (const Case& c : cases) EXPECT_EQ(quelt_lib::core::text::escape_html(c.in), c.out) << c.in;
}

}  // namespace
