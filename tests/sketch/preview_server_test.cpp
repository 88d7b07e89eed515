/*
 * Runs real preview servers on local ports and checks them over HTTP, together with the path
 * resolving, content types, source check and JSON writing around them. The servers outlive the
 * call that starts them and are shared by folder, so a second start may return a known port,
 * attach a screenshots folder or stop a server whose folder is gone. The fixture therefore keeps
 * the ports in a set and closes them at the end. Most expectations depend on the order of starts,
 * file changes and requests within a test.
 */
#include "sketch/preview_server.hpp"

#include <gtest/gtest.h>

#include <set>

#include "sketch_fixture.hpp"

namespace {

using namespace quelt_test;
using namespace quelt_lib::sketch;
namespace fs = std::filesystem;

class PreviewServerTest : public ::testing::Test {
 protected:
  // The three links cover separate cases: out.txt leads outside the served folder, in.html stays
  // inside it, and env.txt stays inside but ends at a hidden file.
  void SetUp() override {
    write_file(site / "index.html", "<h1>root</h1>");
    write_file(site / "a" / "b.html", "ab");
    write_file(site / "notes.txt", "notes");
    write_file(site / "pages" / "中文 页.html", "zh");
    write_file(site / ".env", "SECRET=1");
    write_file(site / ".git" / "config", "[core]");
    write_file(site / "Logo.PNG", "png");
    write_file(site / "x.tar.gz", "gz");
    write_file(site / "README", "readme");
    write_file(outside / "secret.txt", "outside");
    fs::create_symlink(outside / "secret.txt", site / "out.txt");
    fs::create_symlink(site / "a" / "b.html", site / "in.html");
    fs::create_symlink(site / ".env", site / "env.txt");
  }
  void TearDown() override {
    for (uint16_t port : started) prototype_preview_close(port);
  }
  // Starting a folder again returns its existing port, which the set absorbs, so tests can call
  // this repeatedly for one server.
  uint16_t start(const fs::path& dir, const std::optional<fs::path>& screens = std::nullopt) {
    auto port = start_preview_server(dir, screens);
    EXPECT_TRUE(port.ok()) << port.error();
    started.insert(*port);
    return *port;
  }

  TempDir tmp;
  // Canonical so that resolved paths can be compared with it directly. It reads tmp, which must
  // therefore be declared first.
  fs::path site = fs::canonical(tmp.path()) / "site";
  fs::path outside = fs::canonical(tmp.path()) / "outside";
  std::set<uint16_t> started;
};

TEST_F(PreviewServerTest, OneServerPerFolderWhateverTheSpelling) {
  fs::create_symlink(site, tmp / "linked");
  const uint16_t port = start(site);
  // A trailing slash and a link to the folder both lead to the port of the plain path, so servers
  // are matched by the real folder and not by the text given.
  EXPECT_EQ(start(site.string() + "/"), port);
  EXPECT_EQ(start(tmp / "linked"), port);
  EXPECT_EQ(get(port, "/").status, 200);
  prototype_preview_close(port);
  EXPECT_EQ(get(port, "/").status, 0) << "the one server for all three is gone";
  // Just the "error:" prefix is compared, which leaves the wording after it open.
  EXPECT_EQ(answer_of(start_preview_server(tmp / "missing")).substr(0, 6), "error:");
}

TEST_F(PreviewServerTest, RequestsAnswerFilesInsideTheFolderAndNothingElse) {
  const uint16_t port = start(site);
  // Every refusal gives the same 404 and body, whether the path climbs, is hidden, leaves the
  // folder or does not exist. Encoded forms are judged after decoding: /%2eenv is treated as
  // /.env. A ".." is refused even where the result would stay inside, as in /a/../b.html.
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<h1>root</h1>"},
      {"/?t=1", 200, "<h1>root</h1>"},
      {"/index.html?t=1", 200, "<h1>root</h1>"},
      {"//a//b.html", 200, "ab"},
      {"/a/./b.html", 200, "ab"},
      {"/pages/", 404, "not found"},
      {"/a", 404, "not found"},
      {"/../notes.txt", 404, "not found"},
      {"/a/../b.html", 404, "not found"},
      {"/a/%2e%2e/notes.txt", 404, "not found"},
      {"/a/%2E%2E/notes.txt", 404, "not found"},
      {"/notes.txt%00.html", 404, "not found"},
      {"/in.html", 200, "ab"},
      {"/out.txt", 404, "not found"},
      {"/pages/%E4%B8%AD%E6%96%87%20%E9%A1%B5.html", 200, "zh"},
      {"/.env", 404, "not found"},
      {"/%2eenv", 404, "not found"},
      {"/.git/config", 404, "not found"},
      {"/env.txt", 404, "not found"},
      {"/__screens/x.png", 404, "not found"},
      {"/__screens", 404, "not found"},
      {"/missing.html", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Got g = get(port, c.target);
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.body, c.body);
    // Only a file is marked uncacheable.
    EXPECT_EQ(g.cache, c.status == 200 ? "no-store" : "");
  }
  // The explicit length of 12 covers ten characters of name, the zero byte and the x. Without it
  // the string would end at the zero and name a real file.
  EXPECT_FALSE(resolve_preview_file(site, std::string("/notes.txt\0x", 12)));
  EXPECT_EQ(resolve_preview_file(site, "a/b.html"), site / "a" / "b.html");
  // An empty path means the folder's own index.html, just as "/" does over HTTP.
  EXPECT_EQ(resolve_preview_file(site, ""), site / "index.html");
}

TEST_F(PreviewServerTest, ScreenshotsAttachedLaterShareThePort) {
  const fs::path shots = tmp / "shots";
  const fs::path other = tmp / "other";
  write_file(shots / "p01.png", "shot");
  write_file(shots / "index.html", "shots index");
  write_file(other / "p01.png", "other shot");
  const uint16_t port = start(site);
  // Until a screenshots folder is attached, the prefix answers 404 like a missing file.
  EXPECT_EQ(get(port, "/__screens/p01.png").status, 404);
  // The running server picks up the screenshots folder and keeps its port, so urls handed out
  // earlier stay valid.
  EXPECT_EQ(start(site, shots), port);
  EXPECT_EQ(get(port, "/__screens/p01.png").body, "shot");
  EXPECT_EQ(get(port, "/__screens/p01.png").type, "image/png");
  EXPECT_EQ(get(port, "/__screens/").body, "shots index");
  // The ".." may not climb out of the screenshots prefix, although the site does have an
  // index.html.
  EXPECT_EQ(get(port, "/__screens/../index.html").status, 404);
  EXPECT_EQ(start(site), port);
  EXPECT_EQ(get(port, "/__screens/p01.png").body, "shot") << "a start without one keeps it";
  // A start that names another screenshots folder replaces the earlier one; the same url now gives
  // the other picture.
  EXPECT_EQ(start(site, other), port);
  EXPECT_EQ(get(port, "/__screens/p01.png").body, "other shot");
}

TEST_F(PreviewServerTest, ContentTypesByTheResolvedName) {
  // The text after the last dot decides, in either letter case: x.png.txt is judged by txt and
  // x.tar.gz by gz, both of which fall back to the octet stream. A leading dot as in .env or a
  // trailing one as in "a." gives no usable ending.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},       {"a.HTM", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},         {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"}, {"a.json", "application/json; charset=utf-8"},
      {"Logo.PNG", "image/png"},                    {"a.JPEG", "image/jpeg"},
      {"a.jpg", "image/jpeg"},                      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},                     {"a.svg", "image/svg+xml"},
      {"a.woff", "font/woff"},                      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},                        {"x.tar.gz", "application/octet-stream"},
      {"x.png.txt", "application/octet-stream"},    {"README", "application/octet-stream"},
      {".env", "application/octet-stream"},         {"a.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_content_type(c.name), c.type) << c.name;
  // A link takes its target's type.
  fs::create_symlink(site / "Logo.PNG", site / "logo-link");
  const uint16_t port = start(site);
  // The name logo-link has no ending, so image/png can come only from the file it points to.
  EXPECT_EQ(get(port, "/logo-link").type, "image/png");
  EXPECT_EQ(get(port, "/missing").type.find("no-store"), std::string::npos);
}

TEST_F(PreviewServerTest, CheckAndClose) {
  const uint16_t port = start(site);
  const fs::path other = tmp / "other";
  write_file(other / "index.html", "o");
  const uint16_t otherPort = start(other);
  EXPECT_EQ(answer_of(prototype_preview_check(site.string(), port)), "ok");
  EXPECT_EQ(answer_of(prototype_preview_check(site.string() + "/", port)), "ok");
  // The port is live but belongs to another folder. The check ties folder and port together, so a
  // running server alone is not enough.
  EXPECT_EQ(answer_of(prototype_preview_check(site.string(), otherPort)), std::string("error: ") + kPreviewSourceChanged);
  EXPECT_EQ(answer_of(prototype_preview_check((tmp / "gone").string(), port)), std::string("error: ") + kPreviewDirRemoved);
  // SetUp made this folder, so it exists and gets the "changed" answer rather than "removed".
  EXPECT_EQ(answer_of(prototype_preview_check((tmp / "outside").string(), port)),
            std::string("error: ") + kPreviewSourceChanged) << "a folder without a server";
  // The server still runs and the folder still exists, but without its index.html the source
  // counts as changed.
  fs::remove(site / "index.html");
  EXPECT_EQ(answer_of(prototype_preview_check(site.string(), port)), std::string("error: ") + kPreviewSourceChanged);
  prototype_preview_close(1);  // no server there: nothing happens
  EXPECT_EQ(get(otherPort, "/").body, "o");
  // The server on otherPort is still up here; the missing folder decides the answer.
  fs::remove_all(other);
  EXPECT_EQ(answer_of(prototype_preview_check(other.string(), otherPort)), std::string("error: ") + kPreviewDirRemoved);
}

TEST_F(PreviewServerTest, TheNextStartStopsTheServerOfADeletedFolder) {
  const fs::path doomed = tmp / "doomed";
  write_file(doomed / "index.html", "d");
  const uint16_t doomedPort = start(doomed);
  const uint16_t port = start(site);
  fs::remove_all(doomed);
  // Nothing watches the folder: the server keeps its port and finds no file to send.
  EXPECT_EQ(get(doomedPort, "/").status, 404) << "still running until a start prunes it";
  const fs::path fresh = tmp / "fresh";
  write_file(fresh / "index.html", "f");
  // The port returned here is not needed. The call matters for its side effect of stopping servers
  // whose folder has gone.
  start(fresh);
  EXPECT_EQ(get(doomedPort, "/").status, 0);
  EXPECT_EQ(get(port, "/").status, 200) << "a living folder keeps its server";
}

TEST(PrototypeRecords, WrittenInTheirKeyOrderWithFractions) {
  // The values are given by position, so they follow the order in which the record declares its
  // fields.
  PrototypePreview p{"/r", "/r/dist", "vue-dist", "r", 4321, "http://127.0.0.1:4321", "http://127.0.0.1:4321/index.html?t=5", {}};
  p.pages.push_back({0, "a.html", "a", "移动端", "phone", 390.0, 844.5, "http://127.0.0.1:4321/pages/a.html?t=5"});
  // Comparing the whole text fixes the key order as well as the values. Whole sizes keep their
  // fraction, 390.0 and not 390, beside 844.5.
  EXPECT_EQ(quelt_lib::core::json::to_compact(prototype_preview_json(p)),
            R"({"rootDir":"/r","serveDir":"/r/dist","kind":"vue-dist","title":"r","previewPort":4321,)"
            R"("previewBaseUrl":"http://127.0.0.1:4321","indexUrl":"http://127.0.0.1:4321/index.html?t=5",)"
            R"("pages":[{"index":0,"file":"a.html","title":"a","page":"移动端","deviceKind":"phone","width":390.0,)"
            R"("height":844.5,"url":"http://127.0.0.1:4321/pages/a.html?t=5"}]})");
}

}  // namespace
