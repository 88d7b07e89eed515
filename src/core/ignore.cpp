#include "core/ignore.hpp"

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

bool glob(std::string_view pat, size_t p, std::string_view text, size_t t) {
  while (p < pat.size()) {
    char c = pat[p];
    if (c == '*') {
      bool at_start = p == 0 || pat[p - 1] == '/';
      if (p + 1 < pat.size() && pat[p + 1] == '*' && at_start &&
          (p + 2 == pat.size() || pat[p + 2] == '/')) {
        if (p + 2 == pat.size()) return true;
        // "**/": zero or more whole folders.
        size_t rest = p + 3;
        for (size_t s = t;;) {
          if (glob(pat, rest, text, s)) return true;
          size_t slash = text.find('/', s);
          if (slash == std::string_view::npos) return false;
          s = slash + 1;
        }
      }
      while (p < pat.size() && pat[p] == '*') ++p;
      if (p == pat.size()) return text.find('/', t) == std::string_view::npos;
      for (size_t s = t; s <= text.size(); ++s) {
        if (glob(pat, p, text, s)) return true;
        if (s < text.size() && text[s] == '/') return false;
      }
      return false;
    }
    if (t >= text.size()) return false;
    if (c == '?') {
      if (text[t] == '/') return false;
      ++p;
      ++t;
      continue;
    }
    if (c == '[') {
      size_t q = p + 1;
      bool matched = false;
      if (text[t] != '/' && match_class(pat, q, text[t], matched)) {
        if (!matched) return false;
        p = q;
        ++t;
        continue;
      }
      if (text[t] == '/') return false;
      // An unterminated "[" is an ordinary character.
    }
    if (c == '\\' && p + 1 < pat.size()) c = pat[++p];
    if (text[t] != c) return false;
    ++p;
    ++t;
  }
  return t == text.size();
}

}  // namespace

bool ignore_glob_match(std::string_view pattern, std::string_view text) { return glob(pattern, 0, text, 0); }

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
