/*
 * Ties each indexed language to its tree-sitter grammar and query texts, and maps file extensions
 * to those ties. A caller turns a path into an extension with file_extension_lower and passes it
 * to lang_config_for_extension, which finds the language name and hands it to lang_config_by_name.
 * Both answer with pointers into one constant table, built at the first lookup and kept for the
 * rest of the run. The remaining functions hold no state and only shorten text.
 */
#include "index/languages.hpp"

#include <array>

#include "core/text.hpp"
#include "index/published_tags.hpp"

extern "C" {
// Each grammar exports its function with C linkage. The table stores the function itself, so
// nothing is called until a user of the configuration asks for the grammar.
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace quelt_lib::index {

namespace {

// Patterns of our own beside the published queries: one definition per arrow or function value,
// type aliases and enums of TypeScript, and the C# definitions (its published query captures an
// unknown name).
constexpr std::string_view kVariableDeclarator =
    "\n(variable_declarator\n  name: (identifier) @name\n  value: [(arrow_function) (function_expression)]) "
    "@definition.function\n";
// Only the TypeScript and TSX queries get these patterns. Tree-sitter rejects a whole query that
// names a node kind its grammar lacks, so they cannot be added to the JavaScript one.
constexpr std::string_view kTypeAliasAndEnum =
    "\n(type_alias_declaration name: (type_identifier) @name) @definition.type\n"
    "(enum_declaration name: (identifier) @name) @definition.enum\n";
constexpr std::string_view kCsharpDefinitions =
    "\n(class_declaration name: (identifier) @name) @definition.class\n"
    "(struct_declaration name: (identifier) @name) @definition.struct\n"
    "(interface_declaration name: (identifier) @name) @definition.interface\n"
    "(enum_declaration name: (identifier) @name) @definition.enum\n"
    "(method_declaration name: (identifier) @name) @definition.method\n"
    "(constructor_declaration name: (identifier) @name) @definition.method\n"
    "(property_declaration name: (identifier) @name) @definition.property\n"
    "(namespace_declaration name: (identifier) @name) @definition.module\n";

// The wildcard takes any node in the path field, so quoted and angle-bracket includes both match,
// each captured with its delimiters.
constexpr std::string_view kCIncludes = "(preproc_include path: (_) @module)";
constexpr std::string_view kCsharpUsings = "(using_directive (qualified_name) @module)";
constexpr std::string_view kJavaImports = "(import_declaration (scoped_identifier) @module)";
constexpr std::string_view kPhpUses = "(namespace_use_declaration (namespace_use_clause (qualified_name) @module))";
// The captured literal still has its quotes.
constexpr std::string_view kGoImports = "\n(import_spec path: (interpreted_string_literal) @module)\n";
// Tree-sitter gives an aliased import and a relative one node kinds of their own, hence four
// patterns. "import a.b as c" captures a.b, and "from ..pkg import x" captures ..pkg.
constexpr std::string_view kPythonImports =
    "\n(import_statement name: (dotted_name) @module)\n"
    "(import_statement name: (aliased_import name: (dotted_name) @module))\n"
    "(import_from_statement module_name: (dotted_name) @module)\n"
    "(import_from_statement module_name: (relative_import) @module)\n";
// Re-exports count as imports: "export { a } from './b'" has a source field, while a plain export
// has none and does not match.
constexpr std::string_view kJsImports =
    "\n(import_statement source: (string) @module)\n(export_statement source: (string) @module)\n";
// The whole argument is one capture, so "use a::{b, c};" gives the single text a::{b, c}.
constexpr std::string_view kRustUses = "\n(use_declaration argument: (_) @module)\n";

// A pattern matches once for each base: "class A : B, C" gives the pairs A, B and A, C.
constexpr std::string_view kCppBases =
    "\n(class_specifier name: (type_identifier) @child (base_class_clause (type_identifier) @parent))\n"
    "(struct_specifier name: (type_identifier) @child (base_class_clause (type_identifier) @parent))\n";
constexpr std::string_view kCsharpBases =
    "\n(class_declaration name: (identifier) @child (base_list (identifier) @parent))\n"
    "(interface_declaration name: (identifier) @child (base_list (identifier) @parent))\n";
constexpr std::string_view kJavaSupertypes =
    "\n(class_declaration name: (identifier) @child superclass: (superclass (type_identifier) @parent))\n"
    "(class_declaration name: (identifier) @child interfaces: (super_interfaces (type_list (type_identifier) "
    "@parent)))\n"
    "(interface_declaration name: (identifier) @child (extends_interfaces (type_list (type_identifier) "
    "@parent)))\n";
constexpr std::string_view kPhpBases =
    "\n(class_declaration name: (name) @child (base_clause (name) @parent))\n"
    "(class_declaration name: (name) @child (class_interface_clause (name) @parent))\n";
constexpr std::string_view kPythonBases =
    "\n(class_definition name: (identifier) @child superclasses: (argument_list (identifier) @parent))\n";
constexpr std::string_view kJsHeritage =
    "\n(class_declaration name: (identifier) @child (class_heritage (identifier) @parent))\n";
// Separate from the JavaScript query because here a class name is a type_identifier, not an
// identifier, and the heritage is split into extends and implements clauses.
constexpr std::string_view kTsHeritage =
    "\n(class_declaration name: (type_identifier) @child (class_heritage (extends_clause (_) @parent)))\n"
    "(class_declaration name: (type_identifier) @child (class_heritage (implements_clause (type_identifier) "
    "@parent)))\n"
    "(interface_declaration name: (type_identifier) @child (extends_type_clause (type_identifier) @parent))\n";
// The trait is the parent: "impl Display for Point" gives child Point and parent Display. An impl
// block without a trait has no trait field and does not match.
constexpr std::string_view kRustTraitImpls =
    "\n(impl_item trait: (type_identifier) @parent type: (type_identifier) @child)\n";

// The line break between parts keeps a part that ends in a ";" comment from swallowing the first
// pattern of the next.
std::string join_lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

// Member order matters: members are initialised in the order they are declared, and configs holds
// views into the two strings above it. A copy of the struct would still view the strings of its
// source, so it is built in place and handed out by reference.
struct Languages {
  std::string javascriptTags = join_lines({published_tags("javascript"), kVariableDeclarator});
  // The TypeScript grammar extends the JavaScript one, so the JavaScript patterns are valid here
  // too.
  std::string typescriptTags =
      join_lines({published_tags("javascript"), published_tags("typescript"), kVariableDeclarator, kTypeAliasAndEnum});
  // Each row follows the field order of LangConfig, and {} is the empty view that stands for no
  // query. The typescript and tsx rows differ only in name and grammar.
  std::array<LangConfig, 12> configs{{
      {"c", tree_sitter_c, published_tags("c"), kCIncludes, {}},
      {"cpp", tree_sitter_cpp, published_tags("cpp"), kCIncludes, kCppBases},
      {"csharp", tree_sitter_c_sharp, kCsharpDefinitions, kCsharpUsings, kCsharpBases},
      {"go", tree_sitter_go, published_tags("go"), kGoImports, {}},
      {"java", tree_sitter_java, published_tags("java"), kJavaImports, kJavaSupertypes},
      {"javascript", tree_sitter_javascript, javascriptTags, kJsImports, kJsHeritage},
      {"typescript", tree_sitter_typescript, typescriptTags, kJsImports, kTsHeritage},
      {"tsx", tree_sitter_tsx, typescriptTags, kJsImports, kTsHeritage},
      {"python", tree_sitter_python, published_tags("python"), kPythonImports, kPythonBases},
      {"php", tree_sitter_php, published_tags("php"), kPhpUses, kPhpBases},
      {"ruby", tree_sitter_ruby, published_tags("ruby"), {}, {}},
      {"rust", tree_sitter_rust, published_tags("rust"), kRustUses, kRustTraitImpls},
  }};
};

// C++ initialises a local static once even when several threads arrive together, and the table is
// constant afterwards, so readers need no lock.
const Languages& languages() {
  static const Languages table;
  return table;
}

}  // namespace

const LangConfig* lang_config_by_name(std::string_view name) {
  for (const LangConfig& c : languages().configs) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The comparison is exact: "ts" is found, ".ts" and "TS" are not.
const LangConfig* lang_config_for_extension(std::string_view ext) {
  struct Entry {
    std::string_view extension;
    std::string_view language;
  };
  static constexpr Entry kTable[] = {
      {"c", "c"},           {"h", "c"},           {"cc", "cpp"},         {"hh", "cpp"},       {"cpp", "cpp"},
      {"cxx", "cpp"},       {"hpp", "cpp"},       {"hxx", "cpp"},        {"cs", "csharp"},    {"go", "go"},
      {"java", "java"},     {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"},
      {"jsx", "javascript"}, {"ts", "typescript"}, {"mts", "typescript"}, {"cts", "typescript"},
      {"tsx", "tsx"},       {"py", "python"},     {"pyi", "python"},     {"php", "php"},      {"phtml", "php"},
      {"rb", "ruby"},       {"rs", "rust"},
  };
  for (const Entry& e : kTable) {
    // The language must be spelled as in the configurations. A name missing there would give
    // nullptr, just like an unknown extension.
    if (e.extension == ext) return lang_config_by_name(e.language);
  }
  return nullptr;
}

std::string file_extension_lower(std::string_view path) {
  // The folders are cut off first, so that a dot in one of them does not count: "a.b/Makefile" has
  // no extension. "src/App.Test.TSX" gives "tsx".
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return {};
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = name.substr(dot + 1);
  if (!core::text::is_valid_utf8(ext)) return {};
  return core::text::ascii_lower(ext);
}

std::string_view truncate_at_char_boundary(std::string_view text, size_t limit) {
  // Beyond this return the limit is less than the size, so text[cut] below is a valid index.
  if (text.size() <= limit) return text;
  // For "a€" (bytes 61 E2 82 AC) and limit 3, the cut moves from AC over 82 to E2, and the result
  // is "a".
  size_t cut = limit;
  // Back off continuation bytes so the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string normalize_type_name(std::string_view text) {
  // Template arguments go first, so that separators inside them are not found below:
  // "std::vector<ns::T>" becomes "std::vector", then "vector". Without a "<", find gives npos and
  // substr takes the whole text.
  std::string_view head = core::text::trim(text.substr(0, text.find('<')));
  size_t sep = head.find_last_of(".:");
  if (sep != std::string_view::npos) head = head.substr(sep + 1);
  return std::string(core::text::trim(head));
}

}  // namespace quelt_lib::index
