/*
 * Checks how import specifiers stored in the index are linked to files, using a real index
 * database and config files in a temporary folder. The fixture's resolve() clears the tables,
 * stores the given files and imports, runs resolve_imports and reads the links back. Specifiers
 * are matched against rows of the files table, so the source files named in the cases are never
 * created on disk; only tsconfig.json and jsconfig.json are. A test must write its config before
 * it calls resolve(), and the config stays in force for every later call in that test.
 */
#include "index/resolve.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "index/index_db.hpp"
#include "support/temp_home.hpp"

namespace quelt_lib::index {
namespace {

using core::sqlite::Db;
using core::sqlite::Step;

// Empty parts and "." vanish, and ".." takes away the part before it. A ".." with nothing left to
// take away is dropped, so "../../z" gives "z" and the result does not climb above the root.
TEST(NormalizeRelPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/./b/../c", "a/c"}, {"/x//y/", "x/y"}, {"../../z", "z"}, {"", ""}, {"./", ""}, {"a/..", ""}, {"a/b", "a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_rel_path(in), want) << in;
}

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() : db_(std::move(open_index_db(dir_ / "index.db")).value()) {}

  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((project() / rel).parent_path());
    std::ofstream(project() / rel) << text;
  }
  std::filesystem::path project() const { return dir_ / "project"; }

  // The files, then each (importer, specifier) in order; returns what each specifier resolved to.
  std::vector<std::string> resolve(const std::vector<std::string>& files,
                                   const std::vector<std::pair<std::string, std::string>>& imports) {
    // Cases of one test share the database. Without this, links() would also return the imports of
    // the previous call.
    EXPECT_TRUE(db_.exec("DELETE FROM imports; DELETE FROM files;"));
    std::map<std::string, int64_t> ids;
    for (const std::string& f : files) {
      auto stmt = db_.prepare("INSERT INTO files (rel_path, mtime_ms, lang) VALUES (?1, 0, 'typescript')");
      EXPECT_TRUE(stmt->bind(1, f).run());
      ids[f] = db_.last_insert_rowid();
    }
    for (const auto& [importer, module] : imports) {
      // An import row refers to its importer by file_id, so an importer that is not among `files`
      // gets a row here, after them. The map makes sure that one with several imports is stored
      // once.
      if (!ids.count(importer)) {
        auto stmt = db_.prepare("INSERT INTO files (rel_path, mtime_ms, lang) VALUES (?1, 0, 'typescript')");
        EXPECT_TRUE(stmt->bind(1, importer).run());
        ids[importer] = db_.last_insert_rowid();
      }
      auto stmt = db_.prepare("INSERT INTO imports (file_id, module) VALUES (?1, ?2)");
      EXPECT_TRUE(stmt->bind(1, ids[importer]).bind(2, module).run());
    }
    core::Status s = resolve_imports(db_, project().string());
    EXPECT_TRUE(s) << s.error();
    return links();
  }
  std::vector<std::string> links() {
    std::vector<std::string> out;
    // The left join keeps an import that has no link, and IFNULL turns its missing path into the
    // text NULL, so each import yields one entry, in the order of storing.
    auto stmt = db_.prepare(
        "SELECT IFNULL(f.rel_path, 'NULL') FROM imports i LEFT JOIN files f ON f.id = i.resolved_file_id ORDER BY i.id");
    while (*stmt->step() == Step::Row) out.push_back(stmt->column_text(0));
    return out;
  }

  // Must stay above db_: members are built in the order of declaration, and db_ opens its file
  // inside this folder. Destruction runs backwards, so the database closes first.
  quelt_test::TempDir dir_;
  Db db_;
};

TEST_F(ResolveTest, RelativeSpecifiersProbeExtensionsThenIndexFiles) {
  struct Case {
    std::vector<std::string> files;
    std::string importer;
    std::string module;
    std::string want;
  };
  // Each case with two files fixes one step of the probing order: .ts before .tsx, .tsx before
  // .js, .d.ts before .js. Even util.rb wins over util/index.ts, so extensions are tried before
  // index files. The last three specifiers do not start with a dot and stay unlinked although a
  // file of a fitting name is stored.
  const std::vector<Case> cases = {
      {{"src/app/util.ts", "src/app/util.tsx"}, "src/app/main.ts", "./util", "src/app/util.ts"},
      {{"src/app/util.tsx", "src/app/util.js"}, "src/app/main.ts", "./util", "src/app/util.tsx"},
      {{"src/app/util.d.ts", "src/app/util.js"}, "src/app/main.ts", "./util", "src/app/util.d.ts"},
      {{"src/app/util.rb", "src/app/util/index.ts"}, "src/app/main.ts", "./util", "src/app/util.rb"},
      {{"src/app/util/index.ts", "src/app/util/index.js"}, "src/app/main.ts", "./util", "src/app/util/index.ts"},
      {{"src/app/util/index.mjs"}, "src/app/main.ts", "./util", "src/app/util/index.mjs"},
      {{"src/lib/api.ts"}, "src/app/main.ts", "../lib/api", "src/lib/api.ts"},
      {{"util.ts"}, "main.ts", "./util", "util.ts"},
      {{"src/app/style.vue"}, "src/app/main.ts", "./style.vue", "src/app/style.vue"},
      {{"src/app/other.ts"}, "src/app/main.ts", "./util", "NULL"},
      {{"react.ts"}, "main.ts", "react", "NULL"},
      {{"fmt.go"}, "main.go", "fmt", "NULL"},
      {{"java/util/List.java"}, "Main.java", "java.util.List", "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.importer + " " + c.module);
    EXPECT_EQ(resolve(c.files, {{c.importer, c.module}}), std::vector<std::string>{c.want});
  }
}

TEST_F(ResolveTest, AliasesOfTsconfigWithCommentsAndTrailingCommasInKeyOrder) {
  write("tsconfig.json", R"({
  // the app's aliases
  "compilerOptions": {
    "baseUrl": ".", /* relative to the root */
    "paths": {
      "@/x/*": ["other/*"],
      "@/*": ["src/*",],
    },
  },
})");
  // Both src/x/y.ts and other/y.ts exist, so "@/x/y" shows which alias is taken. Aliases are kept
  // sorted by key, not in file order or by length: "@/" comes before "@/x/", turns the specifier
  // into src/x/y and wins.
  EXPECT_EQ(resolve({"src/components/Button.tsx", "src/x/y.ts", "other/y.ts"},
                    {{"a.ts", "@/components/Button"}, {"a.ts", "@/x/y"}, {"a.ts", "@/missing"}}),
            (std::vector<std::string>{"src/components/Button.tsx", "src/x/y.ts", "NULL"}));
  std::vector<PathAlias> aliases = load_path_aliases(project().string());
  EXPECT_EQ(aliases, (std::vector<PathAlias>{{"@/", "src/", true}, {"@/x/", "other/", true}}));
}

TEST_F(ResolveTest, ExactAliasUnderABaseUrlAndFallBackToJsconfig) {
  write("tsconfig.json", R"({"compilerOptions": {"baseUrl": "web"}})");
  // The tsconfig has no "paths", so the aliases come from this file. A key without a star matches
  // the whole specifier and its target is joined to baseUrl: "@lib" becomes web/lib/index.ts. The
  // entry "bad" has no text as its target and yields no alias.
  write("jsconfig.json", R"({"compilerOptions": {"baseUrl": "web", "paths": {"@lib": ["lib/index.ts"], "bad": [1]}}})");
  EXPECT_EQ(resolve({"web/lib/index.ts"}, {{"a.ts", "@lib"}, {"a.ts", "bad"}}),
            (std::vector<std::string>{"web/lib/index.ts", "NULL"}));
  EXPECT_EQ(load_path_aliases(project().string()), (std::vector<PathAlias>{{"@lib", "web/lib/index.ts", false}}));
}

TEST_F(ResolveTest, AnAliasThatAppliesIsTheOnlyTry) {
  // The pattern ".*" has the prefix ".", which "./util" also starts with. Its target finds no
  // file, and the relative lookup that would have found util.ts is not tried afterwards.
  write("tsconfig.json", R"({"compilerOptions": {"paths": {".*": ["nowhere/*"]}}})");
  EXPECT_EQ(resolve({"util.ts"}, {{"main.ts", "./util"}}), std::vector<std::string>{"NULL"});
}

TEST_F(ResolveTest, ALinkFollowsItsTargetAndOnlyChangesAreWritten) {
  EXPECT_EQ(resolve({"src/util.ts"}, {{"src/main.ts", "./util"}}), std::vector<std::string>{"src/util.ts"});
  // The target goes and a file it would have probed later comes: the next run follows.
  ASSERT_TRUE(db_.exec("INSERT INTO files (rel_path, mtime_ms, lang) VALUES ('src/util/index.ts', 0, 'typescript');"
                       "UPDATE imports SET resolved_file_id = NULL;"));
  ASSERT_TRUE(db_.exec("DELETE FROM files WHERE rel_path = 'src/util.ts'"));
  ASSERT_TRUE(resolve_imports(db_, project().string()));
  EXPECT_EQ(links(), std::vector<std::string>{"src/util/index.ts"});
  // The trigger fires for each updated row, even when the new value equals the old one. A count of
  // zero therefore shows that the second run issued no update for the unchanged link, which
  // comparing the links alone could not show.
  ASSERT_TRUE(db_.exec("CREATE TEMP TABLE writes (n); CREATE TEMP TRIGGER counted AFTER UPDATE ON imports "
                       "BEGIN INSERT INTO writes VALUES (1); END;"));
  ASSERT_TRUE(resolve_imports(db_, project().string()));
  auto stmt = db_.prepare("SELECT COUNT(*) FROM writes");
  ASSERT_EQ(*stmt->step(), Step::Row);
  EXPECT_EQ(stmt->column_int(0), 0);
  EXPECT_EQ(links(), std::vector<std::string>{"src/util/index.ts"});
}

}  // namespace
}  // namespace quelt_lib::index
