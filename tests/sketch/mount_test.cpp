/*
 * Exercises the chain that turns a prototype folder into a running preview: finding a template,
 * copying it to a destination, recognising the entry page, listing the pages and starting a
 * server. Each test builds its folders under a temporary home and compares the returned record or
 * the flattened error text. A successful mount leaves a server running after the call returns, so
 * tests record its port in a shared set and TearDown closes them. Template lookup reads the home
 * folder, which is why the temporary home has to exist before the calls.
 */
#include "sketch/mount.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "sketch_fixture.hpp"

namespace {

using namespace quelt_test;
using namespace quelt_lib::sketch;
namespace fs = std::filesystem;

class MountTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The set holds a port once even when a test mounts the same folder twice, so each server is
    // closed a single time.
    for (uint16_t port : ports) prototype_preview_close(port);
  }
  PrototypePreview mount(const std::string& dir) {
    auto p = prototype_mount_dir(dir);
    EXPECT_TRUE(p.ok()) << p.error();
    // EXPECT_TRUE lets the test run on, so a failed mount hands back an empty record instead of
    // reading a value that is not there.
    if (!p.ok()) return {};
    ports.insert(p->previewPort);
    return *p;
  }
  // Meant for mounts that should fail. If one succeeds anyway, its port is still recorded, so the
  // server does not outlive the test.
  std::string mount_error(const std::string& dir) {
    auto p = prototype_mount_dir(dir);
    if (p.ok()) ports.insert(p->previewPort);
    return answer_of(p);
  }

  TempHome home;
  // Canonical because expected paths are compared as text with what the mount returns, and a
  // temporary folder may be reached through a link. Members initialise in declaration order, so
  // home must stay above this line.
  fs::path root = fs::canonical(home.root());
  std::set<uint16_t> ports;
};

TEST_F(MountTest, TemplateCandidatesInOrder) {
  const fs::path project = root / "w" / "p";
  const fs::path inProject = project / "原型聚合页-html+vue" / "原型聚合页-vue";
  const fs::path beside = root / "w" / "原型聚合页-html+vue" / "原型聚合页-vue";
  const fs::path inHome = home.home() / ".gemini" / "config" / "templates" / "原型聚合页-vue";
  fs::create_directories(inProject);  // no index.html: passed over
  write_file(beside / "index.html", "b");
  write_file(inHome / "index.html", "h");
  // All three candidates exist, but the one inside the project lacks index.html, so the next one,
  // beside the project, wins over the home folder. Once the first gets its index.html it takes
  // over.
  EXPECT_EQ(prototype_template_dir("vue", project.string()), beside);
  write_file(inProject / "index.html", "p");
  EXPECT_EQ(prototype_template_dir("vue", project.string()), inProject);
  EXPECT_EQ(prototype_template_dir("vue", std::string("  ")), inHome) << "a blank project path is none";
  EXPECT_EQ(prototype_template_dir("vue", std::nullopt), inHome);
  EXPECT_EQ(prototype_template_dir("html", project.string()), std::nullopt);
}

TEST_F(MountTest, InitTemplateKindsAndDestinations) {
  const fs::path html = home.home() / ".gemini" / "config" / "templates" / "原型聚合页-html";
  write_file(html / "index.html", "hub");
  write_file(html / "pages" / "home.html", "home");
  const std::string noVue = "error: 未找到「原型聚合页-vue」模板目录，请确认工作区内存在 原型聚合页-html+vue/";
  // The destination is empty too, which is an error of its own further down; the missing template
  // is reported before it.
  EXPECT_EQ(answer_of(prototype_init_template("vue", "", std::nullopt)), noVue) << "the template comes first";
  // None of these is exactly "vue", and all of them get the html template. Even "VUE" and
  // "html+vue" do, though no vue template exists here, so the match is on the whole word and its
  // case.
  for (const char* kind : {"VUE", "html+vue", "", "html"}) {
    SCOPED_TRACE(kind);
    const fs::path dest = root / ("made-" + std::string(*kind ? kind : "blank"));
    // Blanks around the destination are trimmed, as the rootDir check below shows.
    auto made = prototype_init_template(kind, "  " + dest.string() + " ", std::nullopt);
    ASSERT_TRUE(made.ok()) << made.error();
    ports.insert(made->previewPort);
    EXPECT_EQ(made->kind, "html-hub");
    EXPECT_EQ(made->rootDir, dest.string());
    ASSERT_EQ(made->pages.size(), 1u);
    EXPECT_EQ(read_file_text(dest / "pages" / "home.html"), "home");
  }
  EXPECT_EQ(answer_of(prototype_init_template("html", " \t", std::nullopt)), "error: 目标目录不能为空");
  const fs::path hidden = root / "hidden";
  // The copy skips .DS_Store, yet here as the sole entry it is enough to make the destination
  // count as non-empty.
  write_file(hidden / ".DS_Store", "");
  EXPECT_EQ(answer_of(prototype_init_template("html", hidden.string(), std::nullopt)),
            "error: 目标目录非空，请选择新的空白目录以避免覆盖现有文件");
  EXPECT_FALSE(fs::exists(hidden / "index.html"));
  fs::create_directories(root / "empty");
  EXPECT_EQ(answer_of(prototype_init_template("html", (root / "empty").string(), std::nullopt)), "ok");
  // The call above started a server, but answer_of dropped its port. Mounting the same folder
  // again yields that server's port, which TearDown needs.
  ports.insert(prototype_mount_dir((root / "empty").string())->previewPort);
}

TEST_F(MountTest, CopyLeavesOutTheSkipListLinksAndOtherKindsAtEveryDepth) {
  const fs::path src = root / "tpl";
  write_file(src / "index.html", "i");
  write_file(src / "run.sh", "#!/bin/sh\n");
  ::chmod((src / "run.sh").c_str(), 0750);
  // The same entries go in at the top and one level down, so a skip rule applied to the top level
  // alone would show up as extra names under sub.
  for (const fs::path base : {src, src / "sub"}) {
    for (const char* skipped : {".git/HEAD", "dist/index.html", "node_modules/x/y.js", ".DS_Store", "Thumbs.db"}) {
      write_file(base / skipped, "skip");
    }
    write_file(base / "keep.txt", "keep");
    fs::create_symlink(src / "index.html", base / "link.html");
    ::mkfifo((base / "pipe").c_str(), 0600);
  }
  write_file(src / ".hidden-kept", "h");
  const fs::path dest = root / "copy";
  ASSERT_EQ(answer_of(copy_template_dir(src, dest)), "ok");
  std::set<std::string> copied;
  for (const auto& e : fs::recursive_directory_iterator(dest)) copied.insert(fs::relative(e.path(), dest).string());
  // Dot files as such are copied: .hidden-kept stays while .git and .DS_Store go. Links and the
  // pipe are left out rather than failing the copy.
  EXPECT_EQ(copied, (std::set<std::string>{".hidden-kept", "index.html", "keep.txt", "run.sh", "sub", "sub/keep.txt"}));
  // Mode 0750 is rwx for the owner and r-x for the group, so the copy has to carry the permissions
  // over and not just the bytes.
  EXPECT_EQ(fs::status(dest / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(answer_of(copy_template_dir(root / "no-such", root / "copy2")).starts_with("error: 读取模板目录失败: "));
}

TEST_F(MountTest, EntryKinds) {
  // The first row has all three entry pages and shows dist winning. With index.html at the top,
  // package.json alone still means html-hub; it takes src/main.js as well to become vue-src.
  const struct {
    std::vector<const char*> files;
    const char* kind;
    const char* served;  // below the folder
  } cases[] = {
      {{"dist/index.html", "html/index.html", "index.html"}, "vue-dist", "dist"},
      {{"html/index.html"}, "html-hub", "html"},
      {{"index.html", "package.json", "src/main.js"}, "vue-src", ""},
      {{"index.html", "package.json"}, "html-hub", ""},
      {{"index.html"}, "html-hub", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The counter keeps the folders apart, since html-hub occurs in several rows and files left by
    // one row would change the next.
    const fs::path dir = root / ("kind" + std::to_string(n++));
    for (const char* f : c.files) write_file(dir / f, "x");
    const PrototypePreview p = mount(dir.string());
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.serveDir, *c.served ? (dir / c.served).string() : dir.string());
  }
  // A pages folder does not make up for a missing entry page.
  fs::create_directories(root / "bare" / "pages");
  EXPECT_EQ(mount_error((root / "bare").string()), "error: 目录下未找到 index.html 或 dist/index.html");
  write_file(root / "file.html", "f");
  EXPECT_EQ(mount_error((root / "file.html").string()), "error: 所选原型目录不存在");
  EXPECT_EQ(mount_error((root / "nothing").string()), "error: 所选原型目录不存在");
}

TEST_F(MountTest, PagesTheirOrderClassesAndSizes) {
  const fs::path dir = root / "proto";
  write_file(dir / "index.html", "i");
  // The names probe the ending, letter case, digits and "pc" in the middle of a word. Index.HTML,
  // .html and notes.txt must not be listed.
  for (const char* f : {"b-admin.html", "a.html", "PC端.html", "npc-list.html", "10.html", "2.html", "Z.html",
                        "Index.HTML", ".html", "notes.txt", "x.html.html"}) {
    write_file(dir / "pages" / f, "p");
  }
  fs::create_directories(dir / "pages" / "dir.html");
  const PrototypePreview p = mount(dir.string() + "/");
  EXPECT_EQ(p.title, "proto");
  std::vector<std::string> files;
  for (const PrototypePage& page : p.pages) files.push_back(page.file);
  // The order is by bytes: digits, then capitals, then small letters, and "10" before "2" because
  // '1' sorts below '2'. dir.html is a folder and is listed all the same.
  EXPECT_EQ(files, (std::vector<std::string>{"10.html", "2.html", "PC端.html", "Z.html", "a.html", "b-admin.html",
                                             "dir.html", "npc-list.html", "x.html.html"}));
  // The t value differs between calls, so it is cut from the reply itself and then expected on
  // every page url.
  const std::string t = p.indexUrl.substr(p.indexUrl.find("?t="));
  EXPECT_EQ(p.indexUrl, p.previewBaseUrl + "/index.html" + t);
  EXPECT_EQ(p.previewBaseUrl, "http://127.0.0.1:" + std::to_string(p.previewPort));
  for (size_t i = 0; i < p.pages.size(); ++i) {
    const PrototypePage& page = p.pages[i];
    SCOPED_TRACE(page.file);
    EXPECT_EQ(page.index, i);
    EXPECT_EQ(page.url, p.previewBaseUrl + "/pages/" + page.file + t) << "one t per reply";
    // npc-list.html counts as desktop although its "pc" is only part of a longer word, and
    // PC端.html shows that capitals count too.
    const bool desktop = page.file == "PC端.html" || page.file == "b-admin.html" || page.file == "npc-list.html";
    EXPECT_EQ(page.deviceKind, desktop ? "pc" : "phone");
    EXPECT_EQ(page.page, desktop ? "管理后台" : "移动端");
    EXPECT_EQ(page.width, desktop ? 1280.0 : 390.0);
    EXPECT_EQ(page.height, desktop ? 820.0 : 844.0);
  }
  EXPECT_EQ(p.pages.back().title, "x") << "every trailing .html goes";
  // The page is served through its url as a browser encodes it.
  EXPECT_EQ(get(p.previewPort, "/pages/PC%E7%AB%AF.html").body, "p");
  // The first mount had a trailing slash and this one has none; both reach the same server.
  EXPECT_EQ(mount(dir.string()).previewPort, p.previewPort);
}

}  // namespace
