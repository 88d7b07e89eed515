// One line to stderr, printf-style; the newline is added. The line is formatted first and handed
// to stdio in one call, whose stream lock keeps lines from different threads whole. Header-only:
// the relays use it and load nothing beyond the C and C++ runtimes.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quelt_lib::core {

[[gnu::format(printf, 1, 2)]] inline void log_line(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::string line;
  if (static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else {
    line.resize(static_cast<size_t>(n));
    std::vsnprintf(line.data(), line.size() + 1, format, again);
  }
  va_end(again);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace quelt_lib::core
