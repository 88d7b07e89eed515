// Command-line arguments as the agent CLIs pass them: exact switches, options whose value is the
// next argument, and plain unsigned numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt_lib::core::args {

// True when some argument (the program path included) equals `name` byte for byte.
bool has(const std::vector<std::string>& args, std::string_view name);

// The argument right after the first one equal to `name`; nullopt when `name` is absent or last.
std::optional<std::string> value(const std::vector<std::string>& args, std::string_view name);

// Decimal digits with an optional leading "+", at most `max`; nullopt for anything else
// (empty, a sign alone, "-1", spaces, out of range).
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max);

// One argument as a POSIX shell reads it back: unchanged when it holds only characters no shell
// treats specially (UTF-8 letters included), else in single quotes (a quote inside as '\''); the empty argument is ''.
std::string shell_quote(std::string_view arg);

// An argument list as a shell user would type it: each argument `shell_quote`d, joined by spaces.
std::string shell_words(const std::vector<std::string>& argv);

// The environment variable's value when it is set and valid UTF-8, else nullopt.
std::optional<std::string> env_text(const char* name);

}  // namespace quelt_lib::core::args
