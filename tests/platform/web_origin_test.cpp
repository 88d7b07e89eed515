// Which page may use the IPC bridge: only documents of quelt://localhost.
#include "platform/web_origin.hpp"

#include <gtest/gtest.h>

namespace quelt_lib::platform {
namespace {

// The bridge is granted by exact scheme and authority, so near misses matter more here than
// plainly foreign addresses.
TEST(WebOrigin, OnlyTheAppOriginGetsTheBridge) {
  struct Case {
    const char* uri;
    bool app;
  };
  // An accepted URI has localhost as its whole authority, ended by the end of text, a slash, a
  // question mark or a hash, in either letter case. A longer or shorter host, user info, a port,
  // or a scheme with one letter more is refused, as is a blob: URI that merely contains the
  // origin.
  const Case cases[] = {
      {"quelt://localhost/index.html", true},
      {"quelt://localhost/", true},
      {"quelt://localhost", true},
      {"quelt://localhost?x=1", true},
      {"quelt://localhost#top", true},
      {"QUELT://LOCALHOST/index.html", true},
      {"quelt://localhost/assets/../index.html", true},  // still our own files
      {"", false},
      {"about:blank", false},
      {"http://localhost/index.html", false},
      {"https://example.com/", false},
      {"file:///tmp/index.html", false},
      {"data:text/html,<p>hi</p>", false},
      {"quelt:localhost/index.html", false},
      {"quelt:/localhost/index.html", false},
      {"quelt://", false},
      {"quelt:///index.html", false},
      {"quelt://example.com/index.html", false},
      {"quelt://localhost.example.com/", false},
      {"quelt://localhost@example.com/", false},
      {"quelt://user@localhost/", false},
      {"quelt://localhost:8080/", false},
      {"quelt://localhos/", false},
      {"quelts://localhost/", false},
      {"xquelt://localhost/", false},
      {"blob:quelt://localhost/1234", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
}

// A leading slash is not doubled, and an empty path gives the root.
TEST(WebOrigin, AppUrlsAreRootedAtTheOrigin) {
  EXPECT_EQ(app_url("index.html"), "quelt://localhost/index.html");
  EXPECT_EQ(app_url("/index.html"), "quelt://localhost/index.html");
  EXPECT_EQ(app_url(""), "quelt://localhost/");
  // Ties the two functions together: an address that app_url builds must pass is_app_uri.
  EXPECT_TRUE(is_app_uri(app_url("assets/app.js")));
}

}  // namespace
}  // namespace quelt_lib::platform
