#include "core/ignore.hpp"

#include <algorithm>
#include <vector>

namespace quelt_lib::core {

namespace {

bool has_glob_chars(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Matches one "[...]" class at p (just after "["); sets p past "]". False when unterminated.
bool match_class(std::string_view pat, size_t& p, char c, bool& matched) {
  bool negate = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negate = true;
    ++p;
  }
  bool hit = false;
  bool first = true;
  while (p < pat.size() && (first || pat[p] != ']')) {
    first = false;
    char lo = pat[p];
    if (lo == '\\' && p + 1 < pat.size()) lo = pat[++p];
    ++p;
    char hi = lo;
    if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
      hi = pat[p + 1];
      p += 2;
      if (hi == '\\' && p < pat.size()) hi = pat[p++];
    }
    auto uc = static_cast<unsigned char>(c);
    if (uc >= static_cast<unsigned char>(lo) && uc <= static_cast<unsigned char>(hi)) hit = true;
  }
  if (p >= pat.size()) return false;
  ++p;  // "]"
  matched = hit != negate;
  return true;
}

// Walks the pattern once, carrying every text position the pattern so far can end at (an NFA),
// so that a pattern with many stars costs pattern x text steps, never the exponential time of
// backtracking into each star, and no recursion.
bool glob(std::string_view pat, std::string_view text) {
  const size_t n = text.size();
  // Reused: a scan matches every path against every rule.
  thread_local std::vector<char> at, next;
  at.assign(n + 1, 0);
  next.assign(n + 1, 0);
  at[0] = 1;
  size_t p = 0;
  while (p < pat.size()) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    const char c = pat[p];
    if (c == '*') {
      const bool at_start = p == 0 || pat[p - 1] == '/';
      if (p + 1 < pat.size() && pat[p + 1] == '*' && at_start && (p + 2 == pat.size() || pat[p + 2] == '/')) {
        if (p + 2 == pat.size()) return std::find(at.begin(), at.end(), 1) != at.end();
        // "**/": zero or more whole folders, so the same position or any just after a later "/".
        bool reached = false;
        for (size_t t = 0; t <= n; ++t) {
          reached = reached || at[t];
          if (at[t]) next[t] = 1;
          if (reached && t < n && text[t] == '/') next[t + 1] = 1;
        }
        p += 3;
      } else {
        while (p < pat.size() && pat[p] == '*') ++p;
        // Any run without "/": from each position up to and including the next "/".
        bool reached = false;
        for (size_t t = 0; t <= n; ++t) {
          reached = reached || at[t];
          if (reached) next[t] = 1;
          if (t < n && text[t] == '/') reached = false;
        }
      }
    } else if (c == '?') {
      for (size_t t = 0; t < n; ++t) {
        if (at[t] && text[t] != '/') next[t + 1] = 1;
      }
      ++p;
    } else {
      // A class, when it is terminated; else (and for any other byte) one literal byte.
      size_t q = p + 1;
      bool ignored = false;
      const bool is_class = c == '[' && match_class(pat, q, 'a', ignored);
      char literal = c;
      size_t after = p + 1;
      if (!is_class && c == '\\' && p + 1 < pat.size()) {
        literal = pat[p + 1];
        after = p + 2;
      }
      for (size_t t = 0; t < n; ++t) {
        if (!at[t]) continue;
        if (is_class) {
          size_t end = p + 1;
          bool matched = false;
          if (text[t] != '/' && match_class(pat, end, text[t], matched) && matched) next[t + 1] = 1;
        } else if (text[t] == literal) {
          next[t + 1] = 1;
        }
      }
      p = is_class ? q : after;
    }
    for (size_t t = 0; t <= n && !any; ++t) any = next[t] != 0;
    if (!any) return false;
    at.swap(next);
  }
  return at[n] != 0;
}

}  // namespace

bool ignore_glob_match(std::string_view pattern, std::string_view text) { return glob(pattern, text); }

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    i = j + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing blanks go unless escaped with "\".
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.remove_suffix(1);
    }
    Rule r;
    if (!line.empty() && line.front() == '!') {
      r.negate = true;
      line.remove_prefix(1);
    }
    while (!line.empty() && line.back() == '/') {
      r.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    r.anchored = line.find('/') != std::string_view::npos;
    if (!line.empty() && line.front() == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    r.pattern = std::string(line);
    if (!has_glob_chars(r.pattern)) {
      r.kind = Kind::Literal;
    } else if (!r.anchored && r.pattern.size() > 1 && r.pattern[0] == '*' &&
               !has_glob_chars(std::string_view(r.pattern).substr(1))) {
      r.kind = Kind::Suffix;
      r.pattern.erase(0, 1);
    }
    out.rules_.push_back(std::move(r));
  }
  return out;
}

IgnoreRules::Verdict IgnoreRules::match(std::string_view rel, bool is_dir) const {
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    const Rule& r = *it;
    if (r.dir_only && !is_dir) continue;
    std::string_view subject = r.anchored ? rel : name;
    bool hit = false;
    switch (r.kind) {
      case Kind::Literal: hit = subject == r.pattern; break;
      case Kind::Suffix:
        hit = subject.size() >= r.pattern.size() &&
              subject.substr(subject.size() - r.pattern.size()) == r.pattern;
        break;
      case Kind::Glob: hit = ignore_glob_match(r.pattern, subject); break;
    }
    if (hit) return r.negate ? Verdict::Keep : Verdict::Ignore;
  }
  return Verdict::NoMatch;
}

}  // namespace quelt_lib::core
