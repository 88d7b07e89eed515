/*
 * Fills the hub page template with a title, a count, the skipped names and three JSON texts.
 * render_hub_page escapes by destination: title and skipped names go through escape_html, while
 * the hub_*_json functions pass their JSON through script_safe. Colors and font sizes are cut to
 * the first entries without sorting, so the caller's order decides which ones appear.
 */
#include "sketch/hub_page.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include "core/html.hpp"
#include "core/text.hpp"

namespace quelt_lib::sketch {

namespace json = core::json;
using json::ordered_json;

namespace {

constexpr size_t kHubColors = 16;
constexpr size_t kHubSizes = 10;

// In JSON text a "<" can occur only inside a string, where the escape reads back as the same
// character. A title "</script>" is thus changed in the page source but not in the parsed value.
std::string script_safe(const ordered_json& j) {
  const std::string text = json::to_compact(j);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// JSON has no form for NaN or infinity, hence the null. 375.5 becomes 376.0.
ordered_json rounded(double v) {
  if (!std::isfinite(v)) return nullptr;
  return std::round(v);  // halves away from zero; a double keeps the ".0"
}

// Repeats until no extension is left: "a.html.html" gives "a".
std::string page_stem(std::string file) {
  while (file.ends_with(".html")) file.resize(file.size() - 5);
  return file;
}

}  // namespace

std::string hub_pages_json(const std::vector<PrototypePage>& pages) {
  return script_safe(json::array_of(pages, [](const PrototypePage& p) {
    ordered_json o = ordered_json::object();
    o["f"] = page_stem(p.file);
    o["file"] = p.file;
    o["t"] = p.title;
    o["g"] = core::text::is_blank(p.page) ? std::string("默认页面") : p.page;
    o["dev"] = p.deviceKind;
    o["w"] = rounded(p.width);
    o["h"] = rounded(p.height);
    return o;
  }));
}

std::string hub_colors_json(const std::vector<SketchColor>& colors) {
  ordered_json a = ordered_json::array();
  for (size_t i = 0; i < colors.size() && i < kHubColors; ++i) {
    // Each inner brace is a text key with a value, so nlohmann builds an object from them and not
    // a nested array.
    a.push_back({{"color", colors[i].color}, {"count", colors[i].count}});
  }
  return script_safe(a);
}

std::string hub_sizes_json(const std::vector<SketchFontSize>& sizes) {
  ordered_json a = ordered_json::array();
  for (size_t i = 0; i < sizes.size() && i < kHubSizes; ++i) {
    ordered_json o = ordered_json::object();
    o["size"] = json::finite_or_null(sizes[i].size);
    o["count"] = sizes[i].count;
    a.push_back(std::move(o));
  }
  return script_safe(a);
}

std::string render_hub_page(const std::string& title, const std::vector<PrototypePage>& pages,
                            const std::vector<std::string>& skippedNames, const std::vector<SketchColor>& colors,
                            const std::vector<SketchFontSize>& sizes) {
  const std::string escapedTitle = core::text::escape_html(title);
  std::string skipped;
  for (const std::string& name : skippedNames) {
    if (!skipped.empty()) skipped += "、";
    skipped += core::text::escape_html(name);
  }
  if (skipped.empty()) skipped = "无";
  // No marker is a prefix of another, so the order of the entries does not affect which one
  // matches.
  const std::array<std::pair<std::string_view, std::string>, 6> fills = {{
      {"{{TITLE}}", escapedTitle},
      {"{{COUNT}}", std::to_string(pages.size())},
      {"{{SKIPPED}}", skipped},
      {"{{PAGES}}", hub_pages_json(pages)},
      {"{{COLORS}}", hub_colors_json(colors)},
      {"{{SIZES}}", hub_sizes_json(sizes)},
  }};
  // One pass over the template, so that a filled-in text is never searched for markers itself.
  const std::string_view tpl(kHubTemplate);
  std::string out;
  out.reserve(tpl.size() + 4096);
  size_t at = 0;
  while (at < tpl.size()) {
    const size_t open = tpl.find("{{", at);
    if (open == std::string_view::npos) break;
    out.append(tpl.substr(at, open - at));
    bool filled = false;
    for (const auto& [marker, value] : fills) {
      if (tpl.substr(open).starts_with(marker)) {
        out += value;
        at = open + marker.size();
        filled = true;
        break;
      }
    }
    // An unknown "{{" is copied as it stands and the scan resumes two characters later, so the
    // position moves forward in every round and the loop ends.
    if (!filled) {
      out += "{{";
      at = open + 2;
    }
  }
  // Copies what follows the last marker, or the whole template if it has none.
  if (at < tpl.size()) out.append(tpl.substr(at));
  return out;
}

}  // namespace quelt_lib::sketch
