// The hub page written beside a generation's pages: a self-contained index.html listing them,
// one at a time in a device frame or all as a grid, with a panel of the design's tokens.
#pragma once

#include <string>
#include <vector>

#include "sketch/inspect.hpp"
#include "sketch/preview_server.hpp"

namespace quelt_lib::sketch {

// The document template; its insertion points are {{TITLE}} (twice), {{COUNT}}, {{SKIPPED}},
// {{PAGES}}, {{COLORS}} and {{SIZES}}.
extern const char kHubTemplate[];

// The JSON texts embedded in the page, every "<" written as \u003c so that no design text can
// close the script element that holds it.
std::string hub_pages_json(const std::vector<PrototypePage>& pages);
std::string hub_colors_json(const std::vector<SketchColor>& colors);
std::string hub_sizes_json(const std::vector<SketchFontSize>& sizes);

std::string render_hub_page(const std::string& title, const std::vector<PrototypePage>& pages,
                            const std::vector<std::string>& skippedNames, const std::vector<SketchColor>& colors,
                            const std::vector<SketchFontSize>& sizes);

}  // namespace quelt_lib::sketch
