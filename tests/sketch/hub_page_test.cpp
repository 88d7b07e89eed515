// The hub page's document: escaped titles and names, the embedded JSON texts and their caps.
#include "sketch/hub_page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace quelt_lib::sketch;

PrototypePage page(std::string file, std::string title, std::string group, double w, double h, std::string dev = "phone") {
  PrototypePage p;
  p.file = std::move(file);
  p.title = std::move(title);
  p.page = std::move(group);
  p.width = w;
  p.height = h;
  p.deviceKind = std::move(dev);
  return p;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(HubPage, TitleAndSkippedNamesAreEscaped) {
  const std::string doc = render_hub_page("A&B <x>", {page("p01.html", "首页", "P", 375, 812)}, {}, {}, {});
  EXPECT_NE(doc.find("<title>A&amp;B &lt;x&gt; · 原型聚合页</title>"), std::string::npos);
  EXPECT_NE(doc.find("A&amp;B &lt;x&gt; · 像素级原型聚合页"), std::string::npos);
  EXPECT_EQ(doc.find("A&B"), std::string::npos);
  EXPECT_NE(doc.find("共 1 页 · 跳过画板：无"), std::string::npos);
  EXPECT_NE(doc.find("lang=\"zh-CN\""), std::string::npos);

  const std::string two = render_hub_page("t", {}, {"封面", "规范"}, {}, {});
  EXPECT_NE(two.find("共 0 页 · 跳过画板：封面、规范"), std::string::npos);
  const std::string marked = render_hub_page("t", {}, {"<b>粗</b>", "\"q\""}, {}, {});
  EXPECT_NE(marked.find("跳过画板：&lt;b&gt;粗&lt;/b&gt;、&quot;q&quot;"), std::string::npos);
  // Markers inside a filled-in text are never filled themselves.
  const std::string tricky = render_hub_page("{{PAGES}}", {}, {"{{TITLE}}"}, {}, {});
  EXPECT_NE(tricky.find("<title>{{PAGES}} · 原型聚合页</title>"), std::string::npos);
  EXPECT_NE(tricky.find("跳过画板：{{TITLE}}"), std::string::npos);
}

TEST(HubPage, PagesJsonEscapesAndRounds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string json = hub_pages_json({
      page("p01.html", "</script><b>x</b>", "移动端", 375.5, 812, "phone"),
      page("p02.html.html", "二", " ", -2.5, 1599.4, "pc"),
      page("p03.html", "三", "", nan, std::numeric_limits<double>::infinity(), "tablet"),
  });
  EXPECT_EQ(json,
            R"([{"f":"p01","file":"p01.html","t":"\u003c/script>\u003cb>x\u003c/b>","g":"移动端","dev":"phone","w":376.0,"h":812.0},)"
            R"({"f":"p02","file":"p02.html.html","t":"二","g":"默认页面","dev":"pc","w":-3.0,"h":1599.0},)"
            R"({"f":"p03","file":"p03.html","t":"三","g":"默认页面","dev":"tablet","w":null,"h":null}])");
  const std::string doc = render_hub_page("t", {page("p01.html", "</script>", "g", 1, 1)}, {"</script>"}, {}, {});
  EXPECT_EQ(count_of(doc, "</script>"), 4u) << "only the page's own four script elements close";
}

TEST(HubPage, TokenListsAreCapped) {
  std::vector<SketchColor> colors;
  for (int i = 0; i < 20; ++i) colors.push_back({"#c" + std::to_string(i), uint64_t(20 - i)});
  colors[0].color = "<red>";
  std::vector<SketchFontSize> sizes;
  for (int i = 0; i < 12; ++i) sizes.push_back({10.0 + i, 1});
  sizes[1].size = std::numeric_limits<double>::quiet_NaN();
  const std::string c = hub_colors_json(colors);
  EXPECT_EQ(count_of(c, "\"color\""), 16u);
  EXPECT_TRUE(c.starts_with(R"([{"color":"\u003cred>","count":20},{"color":"#c1","count":19})")) << c;
  const std::string s = hub_sizes_json(sizes);
  EXPECT_EQ(count_of(s, "\"size\""), 10u);
  EXPECT_TRUE(s.starts_with(R"([{"size":10.0,"count":1},{"size":null,"count":1},{"size":12.0,"count":1})")) << s;
  EXPECT_EQ(hub_colors_json({}), "[]");
  EXPECT_EQ(hub_sizes_json({}), "[]");
  const std::string doc = render_hub_page("t", {}, {}, colors, sizes);
  EXPECT_NE(doc.find(c), std::string::npos);
  EXPECT_NE(doc.find(s), std::string::npos);
  EXPECT_EQ(doc.find("{{"), std::string::npos) << "every insertion point filled";
}

}  // namespace
