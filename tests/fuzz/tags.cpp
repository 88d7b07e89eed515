// The tag extractor over arbitrary source bytes: the first byte picks one of the twelve languages
// (eleven grammars, TypeScript's two), the rest is the file.
#include <string>

#include "index/tags.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

constexpr std::string_view kExtensions[] = {"c", "cpp", "cs", "go", "java", "js", "php", "py", "rb", "rs", "ts", "tsx"};
constexpr size_t kSignatureLimit = 400;

size_t line_count(std::string_view text) {
  size_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

int tags_entry(const uint8_t* data, size_t size) {
  // One context per process, as each scanning thread keeps its own across files.
  static quelt_lib::index::TagContext* context = new quelt_lib::index::TagContext;
  InputReader in(data, size);
  const std::string_view extension = kExtensions[in.take_byte() % std::size(kExtensions)];
  const std::string_view source = in.rest();
  auto parsed = quelt_lib::index::parse_file_tags(*context, extension, source);
  if (!parsed) property_failed("a language's tags query cannot be prepared", extension);
  const size_t lines = line_count(source);
  for (const auto& symbol : parsed->symbols) {
    if (symbol.start_line < 1 || symbol.start_line > symbol.end_line || symbol.end_line > lines) {
      property_failed("a symbol outside its file's lines", symbol.name);
    }
    if (symbol.signature.size() > kSignatureLimit) property_failed("a signature past its limit", symbol.name);
  }
  return 0;
}

}  // namespace quelt_fuzz
