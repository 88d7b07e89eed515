/*
 * Turns the start options into an argument list for agy and refuses the whole set at the first bad
 * value. The single-value options are checked and appended first. The free text then goes through
 * split_extra_args, a small state machine that follows quotes and backslashes one code point at a
 * time, and its words go last.
 */
#include "terminals/start_options.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quelt_lib::terminals {

namespace {

// A value that agy could read as an option of its own, or that a terminal would show garbled.
bool plain_value(const std::string& value) {
  return !value.empty() && value.front() != '-' && !core::text::has_white_space(value) &&
         !core::text::has_control_character(value);
}

}  // namespace

core::Result<std::vector<std::string>> agy_start_args(const AgyStartOptions& options) {
  std::vector<std::string> args;
  if (!options.model.empty()) {
    if (!plain_value(options.model)) return core::fail(kBadModel);
    args.insert(args.end(), {"--model", options.model});
  }
  if (!options.effort.empty()) {
    if (!plain_value(options.effort)) return core::fail(kBadEffort);
    args.insert(args.end(), {"--effort", options.effort});
  }
  if (!options.mode.empty() && !options.permissionMode.empty() && options.mode != options.permissionMode) {
    return core::fail(kModesDiffer);
  }
  // At most one of the two is used: with `mode` empty and `permissionMode` "plan" the result is
  // --mode plan, and two equal values give it once.
  const std::string& mode = options.mode.empty() ? options.permissionMode : options.mode;
  if (!mode.empty()) {
    if (std::find(kPermissionModes.begin(), kPermissionModes.end(), mode) == kPermissionModes.end()) {
      return core::fail(kUnknownMode + mode);
    }
    args.insert(args.end(), {"--mode", mode});
  }
  std::vector<std::string> extra = QUELT_TRY(split_extra_args(options.extraArgs));
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

core::Result<std::vector<std::string>> split_extra_args(std::string_view text) {
  std::vector<std::string> args;
  std::string current;
  bool inWord = false;
  char32_t quote = 0;
  bool escaped = false;
  for (char32_t cp : core::text::code_points(text)) {
    std::string one;
    core::text::append_utf8(one, cp);
    const bool space = core::text::has_white_space(one);
    // Tested before the quoting state, so neither quotes nor a backslash let a control character
    // in; one that counts as white space passes.
    if (!space && core::text::has_control_character(one)) return core::fail(kControlInArgs);
    if (escaped) {
      // Inside double quotes only " and \ are taken literally after a backslash.
      if (quote == U'"' && cp != U'"' && cp != U'\\') current += '\\';
      current += one;
      escaped = false;
    } else if (quote == U'\'') {
      if (cp == U'\'') quote = 0;
      else current += one;
    } else if (cp == U'\\') {
      escaped = true;
      inWord = true;
    } else if (quote == U'"') {
      if (cp == U'"') quote = 0;
      else current += one;
    } else if (cp == U'\'' || cp == U'"') {
      quote = cp;
      // An opening quote alone starts a word, so '' yields an empty argument rather than nothing.
      inWord = true;
    } else if (space) {
      if (inWord) args.push_back(std::move(current));
      // A moved-from string has an unspecified value, and the next word must start empty.
      current.clear();
      inWord = false;
    } else {
      current += one;
      inWord = true;
    }
  }
  if (quote != 0 || escaped) return core::fail(kOpenQuote);
  if (inWord) args.push_back(std::move(current));
  return args;
}

}  // namespace quelt_lib::terminals
