/*
 * Checks how source text becomes tags, imports and inheritance edges, and how the text helpers
 * behind that treat edge cases. The language cases run a small source string through
 * parse_file_tags, flatten the result to strings and compare whole vectors, so a missing, extra or
 * reordered entry fails. Other tests hand short queries to tags_with_query or tags_query_problem,
 * to pin predicate filtering, pattern priority and query validation apart from the shipped
 * queries. The remaining tests call the extension, truncation, type name and signature functions
 * directly, without a parse.
 */
#include "index/tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/languages.hpp"

namespace quelt_lib::index {
namespace {

// "def function f 1-3 | signature" for a definition, "ref call g 2-2 | line" for a reference.
std::vector<std::string> tag_lines(const ParsedFile& parsed) {
  // Kind, name, line range and signature go into one string, so a single vector comparison covers
  // them all and a failure prints readable text. Changing this format means rewriting the expected
  // tags of every language case.
  std::vector<std::string> out;
  for (const ParsedSymbol& s : parsed.symbols) {
    out.push_back(std::string(s.is_def ? "def " : "ref ") + s.kind + " " + s.name + " " +
                  std::to_string(s.start_line) + "-" + std::to_string(s.end_line) + " | " + s.signature);
  }
  return out;
}

// Writes each inheritance pair as "child < parent", so "A < B" means that A names B as a base.
// Pairs keep the parser's order, and the expected lists therefore fix that order too.
std::vector<std::string> edge_lines(const ParsedFile& parsed) {
  std::vector<std::string> out;
  for (const auto& [child, parent] : parsed.inherits) out.push_back(child + " < " + parent);
  return out;
}

// One row of the language table. Rows are filled by position, so the field order here must match
// the initializers below.
struct LanguageCase {
  const char* name;
  // Passed without a dot, and the only thing that selects the grammar: "mjs" has to lead to
  // javascript and "hpp" to cpp.
  const char* extension;
  std::string source;
  std::string lang;
  std::vector<std::string> tags;
  // Expected import paths, each listed once: the JavaScript case imports and re-exports './a' but
  // expects a single "./a". Quotes are stripped, while the angle brackets of "<stdio.h>" stay.
  std::vector<std::string> imports;
  // Expected edges. Qualified bases differ by language: ns::Other<int> in C++, mixins.Log in
  // Python and fmt::Display in Rust give no edge, while mod.Base in TypeScript gives "A < Base".
  std::vector<std::string> edges;
};

TEST(TagExtraction, OneSmallFilePerLanguage) {
  const std::vector<LanguageCase> cases = {
      {"c: struct, function, typedef; the declarator is the tagged node, the body ends the function",
       "c",
       "#include \"util.h\"\n#include <stdio.h>\nstruct Point {\n  int x;\n};\ntypedef int Id;\nint add(int a, int b) {\n  return a + b;\n}\n",
       "c",
       {"def class Point 3-5 | struct Point", "def type Id 6-6 | typedef int Id;", "def function add 7-9 | add(int a, int b)"},
       {"util.h", "<stdio.h>"},
       {}},
      {"c: a pointer-returning definition spans its body, a prototype its own line",
       "c",
       "int *find(int k)\n{\n  return 0;\n}\nint proto(void);\n",
       "c",
       {"def function find 1-4 | find(int k)", "def function proto 5-5 | proto(void)"},
       {},
       {}},
      {"cpp: classes, methods and bases through a qualified and a templated name",
       "hpp",
       "#include \"base.hpp\"\nclass D : public Base {};\nstruct E : ns::Other<int>, Plain {};\nvoid D::run() {\n}\n",
       "cpp",
       {"def class D 2-2 | class D : public Base", "def class E 3-3 | struct E : ns::Other<int>, Plain",
        "def method run 4-5 | D::run()"},
       {"base.hpp"},
       {"D < Base", "E < Plain"}},
      {"csharp: our own definitions, usings and bases",
       "cs",
       "using System.Text;\nnamespace App {\n  class A : B, IC {\n    public int P { get; set; }\n    A() {}\n    void M() {}\n  }\n  interface IC : ID {}\n  enum Color { Red }\n  struct S {}\n}\n",
       "csharp",
       {"def module App 2-11 | namespace App", "def class A 3-7 | class A : B, IC", "def property P 4-4 | public int P",
        "def method A 5-5 | A()", "def method M 6-6 | void M()", "def interface IC 8-8 | interface IC : ID",
        "def enum Color 9-9 | enum Color", "def struct S 10-10 | struct S"},
       {"System.Text"},
       {"A < B", "A < IC", "IC < ID"}},
      {"go: one tag per name range, the definition's pattern first",
       "go",
       "package main\n\nimport (\n\t\"fmt\"\n\tstr \"strings\"\n)\n\ntype Point struct{ X int }\n\nfunc (p Point) Len() int { return 0 }\n\nfunc main() {\n\tfmt.Println(str.ToUpper(\"x\"))\n\tvar q Point\n\t_ = q\n}\n",
       "go",
       {"def type Point 8-8 | Point struct", "ref type int 8-8 | type Point struct{ X int }",
        "ref type Point 10-10 | func (p Point) Len() int { return 0 }", "def method Len 10-10 | func (p Point) Len() int",
        "ref type int 10-10 | func (p Point) Len() int { return 0 }", "def function main 12-16 | func main()",
        "ref call Println 13-13 | fmt.Println(str.ToUpper(\"x\"))",
        "ref call ToUpper 13-13 | fmt.Println(str.ToUpper(\"x\"))", "ref type Point 14-14 | var q Point"},
       {"fmt", "strings"},
       {}},
      {"java: classes, interfaces, calls, imports and supertypes",
       "java",
       "import java.util.List;\nclass A extends Base implements I, J {\n  void run() { helper(); new Thing(); }\n}\ninterface I extends K {}\n",
       "java",
       {"def class A 2-4 | class A extends Base implements I, J", "ref class Base 2-2 | class A extends Base implements I, J {",
        "ref implementation I 2-2 | class A extends Base implements I, J {",
        "ref implementation J 2-2 | class A extends Base implements I, J {", "def method run 3-3 | void run()",
        "ref call helper 3-3 | void run() { helper(); new Thing(); }",
        "ref class Thing 3-3 | void run() { helper(); new Thing(); }", "def interface I 5-5 | interface I extends K",
        "ref implementation K 5-5 | interface I extends K {}"},
       {"java.util.List"},
       {"A < Base", "A < I", "A < J", "I < K"}},
      {"javascript: the published query, the variable-declarator pattern, #not-eq? and #not-match?",
       "mjs",
       "import x from './a';\nexport * from './a';\nconst f = () => 1;\nconst g = function () {};\nclass C extends B {\n  constructor() {}\n  m() { f(); require('y'); }\n}\nnew C();\n",
       "javascript",
       {"def function f 3-3 | f = () => 1", "def function g 4-4 | g = function ()", "def class C 5-8 | class C extends B",
        "def method m 7-7 | m()", "ref call f 7-7 | m() { f(); require('y'); }", "ref class C 9-9 | new C();"},
       {"./a"},
       {"C < B"}},
      {"typescript: both published queries, aliases, enums and heritage",
       "ts",
       "import { y } from \"./b\";\ninterface Shape extends Base {}\ntype Id = string;\nenum Color { Red }\nclass A extends mod.Base implements Shape {\n  area(): number { return 0; }\n}\nfunction f(a: {x: number}) {\n  return 1;\n}\nconst h = (n: number) => n;\nlet s: Shape;\n",
       "typescript",
       {"def interface Shape 2-2 | interface Shape extends Base", "def type Id 3-3 | type Id = string;",
        "def enum Color 4-4 | enum Color", "def class A 5-7 | class A extends mod.Base implements Shape",
        "def method area 6-6 | area(): number", "def function f 8-10 | function f(a: {x: number})",
        "def function h 11-11 | h = (n: number) => n", "ref type Shape 12-12 | let s: Shape;"},
       {"./b"},
       {"Shape < Base", "A < Base", "A < Shape"}},
      {"tsx: the TypeScript composition on the TSX grammar",
       "tsx",
       "export const App = () => <div />;\nexport function Row(): JSX.Element { return <span />; }\n",
       "tsx",
       {"def function App 1-1 | App = () => <div />", "def function Row 2-2 | function Row(): JSX.Element"},
       {},
       {}},
      {"python: the signature ends at the colon, imports and bases",
       "py",
       "import os.path as p\nfrom .models import User\nfrom . import views\nimport sys\nclass Admin(User, mixins.Log):\n    def load(self, path: str) -> dict:\n        return {}\nload(1)\n",
       "python",
       {"def class Admin 5-7 | class Admin(User, mixins.Log):", "def function load 6-7 | def load(self, path: str) -> dict:",
        "ref call load 8-8 | load(1)"},
       {"os.path", ".models", ".", "sys"},
       {"Admin < User"}},
      {"php: the PHP grammar with its uses and bases",
       "php",
       "<?php\nnamespace App;\nuse Foo\\Bar;\nclass A extends B implements I {\n  function m() { helper(); }\n}\nfunction g() {}\n",
       "php",
       {"def module App 2-2 | namespace App;", "def class A 4-6 | class A extends B implements I",
        "ref implementation I 4-4 | class A extends B implements I {", "def function m 5-5 | function m()",
        "def function g 7-7 | function g()"},
       {"Foo\\Bar"},
       {"A < B", "A < I"}},
      {"ruby: #is-not? local passes, #not-match? filters, @ignore keeps a setter out; no imports, no edges",
       "rb",
       "require 'x'\nmodule M\n  class K < Base\n    def run\n      helper\n      load\n    end\n    def self.build; end\n    def value=(v); end\n  end\nend\n",
       "ruby",
       {"ref call require 1-1 | require 'x'", "def module M 2-11 | module M", "def class K 3-10 | class K < Base",
        "ref call Base 3-3 | class K < Base", "def method run 4-7 | def run", "ref call helper 5-5 | helper",
        "def method build 8-8 | def self.build; end", "def method value= 9-9 | def value=(v); end",
        "ref call v 9-9 | def value=(v); end"},
       {},
       {}},
      {"rust: functions, traits, impls, macros and uses",
       "rs",
       "use std::fmt;\nuse crate::a::{b, c};\nstruct Point { x: i32 }\ntrait Shape { fn area(&self) -> f64; }\nimpl fmt::Display for Point {}\nimpl Shape for Point {\n  fn area(&self) -> f64 { helper(); 0.0 }\n}\nmacro_rules! m { () => {} }\nfn main() { m!(); }\n",
       "rust",
       {"def class Point 3-3 | struct Point", "def interface Shape 4-4 | trait Shape",
        "ref implementation Shape 6-8 | impl Shape for Point {", "def method area 7-7 | fn area(&self) -> f64",
        "ref call helper 7-7 | fn area(&self) -> f64 { helper(); 0.0 }", "def macro m 9-9 | macro_rules! m",
        "def function main 10-10 | fn main()", "ref call m 10-10 | fn main() { m!(); }"},
       {"std::fmt", "crate::a::{b, c}"},
       {"Point < Shape"}},
  };
  for (const LanguageCase& c : cases) {
    // Adds the case description to any failure below, since all cases share the same assertion
    // lines.
    SCOPED_TRACE(c.name);
    TagContext context;
    std::optional<ParsedFile> parsed = parse_file_tags(context, c.extension, c.source);
    // The lines below dereference the optional, so an empty one must end the test here. That also
    // skips the cases after it, whereas a failed EXPECT lets the loop go on.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->lang, c.lang);
    EXPECT_EQ(tag_lines(*parsed), c.tags);
    EXPECT_EQ(parsed->imports, c.imports);
    EXPECT_EQ(edge_lines(*parsed), c.edges);
  }
}

TEST(TagExtraction, EveryLanguageQueryPreparesAndForeignCapturesFail) {
  // This list is kept by hand, so a newly supported language is checked here only once its name is
  // added.
  for (const char* language : {"c", "cpp", "csharp", "go", "java", "javascript", "typescript", "tsx", "python", "php",
                               "ruby", "rust"}) {
    const LangConfig* config = lang_config_by_name(language);
    // Stops before config->tagsQuery would be read through a null pointer.
    ASSERT_NE(config, nullptr) << language;
    EXPECT_EQ(tags_query_problem(language, config->tagsQuery), std::nullopt) << language;
  }
  // The grammar's own C# query names a capture that is no tag: why the index has its own.
  EXPECT_EQ(tags_query_problem("csharp", "(namespace_declaration name: (identifier) @name) @module"),
            "capture @module is not a tag capture");
  // Three queries that must be refused: a regular expression with an unclosed parenthesis, an #eq?
  // with one operand instead of two, and a node type the Python grammar lacks. Only the presence
  // of a problem is checked, not its wording.
  EXPECT_NE(tags_query_problem("python", "((identifier) @name @reference.call (#match? @name \"(\"))"), std::nullopt);
  EXPECT_NE(tags_query_problem("python", "((identifier) @name @reference.call (#eq? @name))"), std::nullopt);
  EXPECT_NE(tags_query_problem("python", "(no_such_node) @name"), std::nullopt);
  // Unknown predicates and directives are accepted, so a query carrying #set! or an unfamiliar
  // name still prepares.
  EXPECT_EQ(tags_query_problem("python", "((identifier) @name @reference.call (#set! x y) (#frob! @name))"),
            std::nullopt);
}

TEST(TagExtraction, TextPredicatesTheRuntimeLeavesToUs) {
  // Four calls whose names overlap on purpose: alpha is a prefix of alpha2, and alpha2 is the only
  // name not ending in "a".
  const std::string source = "alpha(1)\nbeta(2)\ngamma(3)\nalpha2(4)\n";
  struct Case {
    std::string predicate;
    std::vector<std::string> names;
  };
  // Names are expected in source order, whatever the predicate's order: #any-of? lists gamma first
  // but yields beta, then gamma. #match? searches anywhere in the text, so "ph" finds alpha
  // without an anchor. #not-match? with "a$" leaves only alpha2. The empty predicate is the
  // baseline that lets all four through.
  const std::vector<Case> cases = {
      {"", {"alpha", "beta", "gamma", "alpha2"}},
      {"(#eq? @name \"beta\")", {"beta"}},
      {"(#not-eq? @name \"beta\")", {"alpha", "gamma", "alpha2"}},
      {"(#match? @name \"^al\")", {"alpha", "alpha2"}},
      {"(#match? @name \"ph\")", {"alpha", "alpha2"}},
      {"(#not-match? @name \"a$\")", {"alpha2"}},
      {"(#any-of? @name \"gamma\" \"beta\")", {"beta", "gamma"}},
      {"(#eq? @name @name)", {"alpha", "beta", "gamma", "alpha2"}},
      {"(#is-not? local)", {"alpha", "beta", "gamma", "alpha2"}},
  };
  // Shared by all the cases, so a result must not depend on which query ran before it.
  TagContext context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.predicate);
    // The predicate is placed inside the outer parentheses, next to the call pattern, because a
    // predicate filters only the pattern group it belongs to.
    std::optional<std::vector<ParsedSymbol>> tags = tags_with_query(
        context, "python", "((call function: (identifier) @name) @reference.call " + c.predicate + ")", source);
    ASSERT_TRUE(tags);
    std::vector<std::string> names;
    for (const ParsedSymbol& s : *tags) names.push_back(s.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(TagExtraction, OneTagPerNameRangeTheLowerPatternWinsAndIgnoreHoldsTheSlot) {
  TagContext context;
  const std::string source = "f(1)\n";
  // Runs a query on the single call and returns the kinds of its tags. A query that yields no
  // result at all gives an empty list, just as one without tags does.
  auto kinds = [&](const std::string& query) {
    std::vector<std::string> out;
    std::optional<std::vector<ParsedSymbol>> tags = tags_with_query(context, "python", query, source);
    if (tags) {
      for (const ParsedSymbol& s : *tags) out.push_back(s.kind);
    }
    return out;
  };
  // All three patterns capture the same name range, f, so they compete for one tag. Joining the
  // strings sets the pattern order, and the trailing newline keeps the patterns apart.
  const std::string call = "(call function: (identifier) @name) @reference.call\n";
  const std::string other = "(call function: (identifier) @name) @reference.other\n";
  const std::string ignore = "(call function: (identifier) @ignore)\n";
  EXPECT_EQ(kinds(call + other), std::vector<std::string>{"call"});
  EXPECT_EQ(kinds(other + call), std::vector<std::string>{"other"});
  // The @ignore pattern comes first, takes the name range and emits nothing, so the later call
  // pattern is dropped as well. In the reverse order below, the call pattern already holds the
  // range and its tag stays.
  EXPECT_EQ(kinds(ignore + call), std::vector<std::string>{});
  EXPECT_EQ(kinds(call + ignore), std::vector<std::string>{"call"});
}

TEST(TagExtraction, ALineOfAReferenceIsCutAt180Bytes) {
  TagContext context;
  // The line is 303 bytes long: "f(", 300 x's and ")". The expected signature is its first 180
  // bytes, which is "f(" and 178 x's.
  std::string source = "f(" + std::string(300, 'x') + ")\n";
  std::optional<ParsedFile> parsed = parse_file_tags(context, "py", source);
  ASSERT_TRUE(parsed);
  // The argument is a plain identifier, so the call to f is the only tag. The check also guards
  // the index below.
  ASSERT_EQ(parsed->symbols.size(), 1u);
  EXPECT_EQ(parsed->symbols[0].signature, source.substr(0, 180));
}

TEST(TagText, FileExtensions) {
  // Only a dot inside the last path component counts, and not when it is the first or last
  // character: ".env", "notes." and "a.b/c" all give an empty string. With several dots the last
  // one decides, so "x.tar.GZ" gives "gz" in lower case. An extension holding a non-ASCII byte
  // also gives an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/Main.JAVA", "java"}, {".env", ""}, {"Makefile", ""}, {"notes.", ""}, {"a/..", ""},
      {"a.b/c", ""},           {"x.tar.GZ", "gz"}, {"dir/.eslintrc.js", "js"}, {"x.\xff", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(file_extension_lower(path), want) << path;
  EXPECT_EQ(lang_config_for_extension("java")->name, "java");
  EXPECT_EQ(lang_config_for_extension("phtml")->name, "php");
  EXPECT_EQ(lang_config_for_extension("tsx")->name, "tsx");
  EXPECT_EQ(lang_config_for_extension("md"), nullptr);
  TagContext context;
  // An unsupported extension gives an empty optional, not a ParsedFile without symbols, so callers
  // can tell the two apart.
  EXPECT_FALSE(parse_file_tags(context, "md", "# title"));
}

TEST(TagText, TruncationAndTypeNames) {
  EXPECT_EQ(truncate_at_char_boundary("abc", 3), "abc");
  // The limit counts bytes, not characters. "é" takes two bytes, so a limit of 3 would split it
  // and the result falls back to "ab". A Chinese character takes three: a limit of 2 leaves
  // nothing, and 5 keeps just the first of two.
  EXPECT_EQ(truncate_at_char_boundary("ab\u00e9", 3), "ab");
  EXPECT_EQ(truncate_at_char_boundary("\u4e2d", 2), "");
  EXPECT_EQ(truncate_at_char_boundary("\u4e2d\u6587", 5), "\u4e2d");
  EXPECT_EQ(normalize_type_name("ns::Base<T>"), "Base");
  EXPECT_EQ(normalize_type_name("pkg.Outer.Inner"), "Inner");
  EXPECT_EQ(normalize_type_name("  Plain  "), "Plain");
  // The type arguments have to go before the qualifier is cut. Splitting at the last dot first
  // would leave "B>" instead of "List".
  EXPECT_EQ(normalize_type_name("List<a.B>"), "List");
}

TEST(TagText, TheDefinitionRule) {
  // A brace or, in Python, a colon ends the head only outside brackets, so "{x: number}" in a
  // parameter list stays. The Go row shows the head crossing a newline to reach its brace, with
  // runs of whitespace collapsed to one space. The Rust and type alias rows have no such brace,
  // and there the first line is the signature, without its line ending.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"python", "def load(self, path: str) -> dict:\n    return {}", "def load(self, path: str) -> dict:"},
      {"python", "def f(a=[1, {2: 3}]):\n  pass", "def f(a=[1, {2: 3}]):"},
      {"typescript", "function f(a: {x: number}) {\n  return 1;\n}", "function f(a: {x: number})"},
      {"c", "struct Point {\n  int x;\n}", "struct Point"},
      {"typescript", "type Id = string;", "type Id = string;"},
      {"rust", "fn a()\r\n  -> u8;\n", "fn a()"},
      {"go", "  func\t(p  Point)\n Len() {", "func (p Point) Len()"},
  };
  for (const auto& [language, text, want] : cases) EXPECT_EQ(definition_signature(language, text), want) << text;
  // The 400-byte cut falls inside the two bytes of the "é": the head ends before it.
  std::string long_head = "function f(" + std::string(388, 'a') + "\u00e9) {}";
  // "function f(" is 11 bytes and the 388 a's bring it to 399, so a cut at 400 would keep only the
  // first byte of "é".
  EXPECT_EQ(definition_signature("javascript", long_head), long_head.substr(0, 399));
}

}  // namespace
}  // namespace quelt_lib::index
