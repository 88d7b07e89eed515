/*
 * Turns a typed size into edges that are multiples of 16 within limits on aspect, edge length and
 * area. The text is normalised once, then tried as "auto", as a ratio and as pixels, in that
 * order. Ratios and pixels share the same path: a starting rectangle goes through fit, which works
 * in doubles, and finish rounds the result to whole pixels.
 */
#include "imagen/image_size.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/args.hpp"
#include "core/text.hpp"

namespace quelt_lib::imagen {

namespace {

constexpr double kRatioLongEdge = 2048;
constexpr double kMaxAspect = 3;
constexpr double kTooLongLong = 1536;
constexpr double kTooLongShort = 512;
constexpr double kMinShortEdge = 512;
constexpr double kMaxLongEdge = 3840;
constexpr double kMaxArea = 8294400;  // 3840 × 2160
constexpr uint32_t kStep = 16;
constexpr uint32_t kMinFinalEdge = 64;
constexpr uint32_t kMaxFinalEdge = 4096;
constexpr uint32_t kMinPixelEdge = 64;
constexpr uint32_t kMaxPixelEdge = 4096;
constexpr uint32_t kMaxRatioTerm = 64;

std::optional<uint64_t> plain_number(std::string_view s) {
  return core::args::parse_unsigned(s, std::numeric_limits<uint64_t>::max());
}

// Blanks inside the text go too, so "2048 × 1024" becomes "2048x1024". The multiplication sign is
// more than one byte in UTF-8, hence a string replacement and not a character one.
std::string normalise(std::string_view text) {
  std::string s;
  for (char c : core::text::trim(text)) {
    if (c != ' ' && c != '\t') s += c;
  }
  s = core::text::replace_all(s, "\u00D7", "x");
  std::replace(s.begin(), s.end(), 'X', 'x');
  return core::text::to_lower(s);
}

struct Fitted {
  double width;
  double height;
};

// Both edges must be above zero, since the ratio divides by the shorter; the callers' range checks
// see to that. The work is done on short and long edge, and the last line restores the
// orientation.
Fitted fit(double width, double height) {
  double shortEdge = std::min(width, height);
  double longEdge = std::max(width, height);
  const double r = longEdge / shortEdge;
  // A shape beyond 3:1 is not scaled but replaced by a fixed 3:1 one: 4:1 arrives as 2048x512 and
  // leaves as 1536x512.
  if (r > kMaxAspect) {
    longEdge = kTooLongLong;
    shortEdge = kTooLongShort;
  } else {
    shortEdge = std::max(shortEdge, kMinShortEdge);
    longEdge = shortEdge * r;
    if (longEdge > kMaxLongEdge) {
      longEdge = kMaxLongEdge;
      shortEdge = kMaxLongEdge / r;
    }
  }
  // Scaling both edges by the square root keeps the ratio. 4096x4096 is first capped to 3840x3840,
  // then scaled by sqrt(8294400 / 14745600) = 0.75 to 2880x2880.
  if (longEdge * shortEdge > kMaxArea) {
    const double scale = std::sqrt(kMaxArea / (longEdge * shortEdge));
    longEdge *= scale;
    shortEdge *= scale;
  }
  return width >= height ? Fitted{longEdge, shortEdge} : Fitted{shortEdge, longEdge};
}

// Rounds down, never to the nearest, so the step does not push an edge back over a limit: 1000
// becomes 992.
uint32_t final_edge(double edge) {
  const double stepped = std::floor(edge / kStep) * kStep;
  return static_cast<uint32_t>(std::clamp(stepped, double{kMinFinalEdge}, double{kMaxFinalEdge}));
}

ResolvedImageSize finish(const Fitted& f) {
  ResolvedImageSize out;
  out.width = final_edge(f.width);
  out.height = final_edge(f.height);
  out.pixels = std::to_string(out.width) + "x" + std::to_string(out.height);
  return out;
}

std::optional<ResolvedImageSize> from_ratio(std::string_view s) {
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view left = s.substr(0, colon);
  const std::string_view right = s.substr(colon + 1);
  if (left.empty() || left.size() > 2 || right.empty() || right.size() > 2) return std::nullopt;
  const auto w = plain_number(left);
  const auto h = plain_number(right);
  if (!w || !h || *w < 1 || *w > kMaxRatioTerm || *h < 1 || *h > kMaxRatioTerm) return std::nullopt;
  const double W = static_cast<double>(*w);
  const double H = static_cast<double>(*h);
  // The longer term gets 2048 and the other follows: 16:9 starts as 2048 by 9 * 2048 / 16 = 1152.
  // From such a start only the aspect rule in fit has an effect; the minimum edge, the long-edge
  // cap and the area limit are out of reach.
  const double shortEdge = std::min(W, H) * kRatioLongEdge / std::max(W, H);
  const double startW = W >= H ? kRatioLongEdge : shortEdge;
  const double startH = W >= H ? shortEdge : kRatioLongEdge;
  const Fitted f = fit(startW, startH);
  ResolvedImageSize out = finish(f);
  const double eps = std::numeric_limits<double>::epsilon();
  // Compares the edges before finish rounds them, so the step to 16 is not counted here.
  out.clamped = std::abs(f.width - startW) > eps || std::abs(f.height - startH) > eps;
  return out;
}

std::optional<ResolvedImageSize> from_pixels(std::string_view s) {
  const size_t x = s.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = plain_number(s.substr(0, x));
  const auto h = plain_number(s.substr(x + 1));
  if (!w || !h || *w < kMinPixelEdge || *w > kMaxPixelEdge || *h < kMinPixelEdge || *h > kMaxPixelEdge) {
    return std::nullopt;
  }
  ResolvedImageSize out = finish(fit(static_cast<double>(*w), static_cast<double>(*h)));
  // Compares the final edges with the typed ones, so here the rounding alone sets the flag:
  // 1000x1000 gives 992x992, clamped.
  out.clamped = out.width != *w || out.height != *h;
  return out;
}

}  // namespace

std::optional<ResolvedImageSize> resolve_image_size(std::string_view text) {
  const std::string s = normalise(text);
  if (s.empty() || s == "auto") return ResolvedImageSize{"auto", 0, 0, false};
  if (auto ratio = from_ratio(s)) return ratio;
  return from_pixels(s);
}

}  // namespace quelt_lib::imagen
