// Text that reaches the web view as HTML.
#pragma once

#include <string>
#include <string_view>

namespace quelt_lib::core::text {

// & < > " ' as entities (&amp; &lt; &gt; &quot; &#39;); everything else as it is.
std::string escape_html(std::string_view text);

}  // namespace quelt_lib::core::text
