// The stored conversations: the strict reading of the file and of the save argument, the pretty
// file, order and duplicates kept, a failed write, and a damaged file kept aside before a save.
#include "imagen/conversations.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "page_support.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;

// The tests go through the page's commands rather than calling the storage code, so they see the
// JSON text, or the "error: ..." text, that a page would get. The file itself is read and written
// directly to set up a state or to check the bytes on disk.
class ImagenConversations : public ImagenPageTest {
 protected:
  fs::path file() { return imagen::imagen_conversations_path(); }
  std::string list() { return text("imagen_conversations_list", "{}"); }
  // The argument is spliced in as raw JSON, unescaped, so a test can pass a value of the wrong
  // type as easily as a good list.
  std::string save(const std::string& conversations) {
    return text("imagen_conversations_save", R"({"conversations":)" + conversations + "}");
  }
};

// What an empty message {} expands to once listed: every field present with its default, in this
// key order. The listing is compared as text, so a new message field or a changed order must be
// followed here.
constexpr const char* kDefaultMessage =
    R"({"id":"","role":"","prompt":"","stylePresetId":"","refImages":[],)"
    R"("params":{"model":"","size":"","n":0,"styleName":""},"taskId":"","createdAt":0})";

// Missing fields take defaults, but a present value of the wrong type, out of range or given twice
// empties the whole list, even when the other conversations are good. The bounds are exact: n may
// be 4294967295, and one more is refused. Undefined keys are merely dropped, and ownerId is the
// field that may be null.
TEST_F(ImagenConversations, TheFileIsReadStrictlyAndAnythingMalformedListsAsEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no file at all
    std::string listed;
  } cases[] = {
      {"no file", std::nullopt, "[]"},
      {"an empty file", "", "[]"},
      {"an empty list", "[]", "[]"},
      {"white space around the array", " \t\r\n[]\n\t ", "[]"},
      {"only an id", R"([{"id":"a"}])", R"([{"id":"a","title":"","updatedAt":0,"messages":[]}])"},
      {"a message {}", R"([{"id":"a","messages":[{}]}])",
       std::string(R"([{"id":"a","title":"","updatedAt":0,"messages":[)") + kDefaultMessage + "]}]"},
      {"ownerId null is none", R"([{"id":"a","ownerId":null}])", R"([{"id":"a","title":"","updatedAt":0,"messages":[]}])"},
      {"ownerId empty is kept", R"([{"id":"a","ownerId":""}])",
       R"([{"id":"a","title":"","updatedAt":0,"messages":[],"ownerId":""}])"},
      {"undefined keys are dropped", R"([{"x":1,"id":"a","messages":[{"y":[],"params":{"z":null}}]}])",
       std::string(R"([{"id":"a","title":"","updatedAt":0,"messages":[)") + kDefaultMessage + "]}]"},
      {"n at the 32-bit bound", R"([{"messages":[{"params":{"n":4294967295}}]}])",
       R"([{"id":"","title":"","updatedAt":0,"messages":[{"id":"","role":"","prompt":"","stylePresetId":"","refImages":[],"params":{"model":"","size":"","n":4294967295,"styleName":""},"taskId":"","createdAt":0}]}])"},
      {"updatedAt at the 64-bit bound", R"([{"updatedAt":18446744073709551615}])",
       R"([{"id":"","title":"","updatedAt":18446744073709551615,"messages":[]}])"},
      {"a negative number", R"([{"updatedAt":-1}])", "[]"},
      {"a fraction", R"([{"updatedAt":1.5}])", "[]"},
      {"an exponent", R"([{"updatedAt":1e3}])", "[]"},
      {"a quoted number", R"([{"updatedAt":"3"}])", "[]"},
      {"a null number", R"([{"updatedAt":null}])", "[]"},
      {"n past the 32-bit bound", R"([{"messages":[{"params":{"n":4294967296}}]}])", "[]"},
      {"a reference width past the bound", R"([{"messages":[{"refImages":[{"width":4294967296}]}]}])", "[]"},
      {"title null", R"([{"title":null}])", "[]"},
      {"messages null", R"([{"messages":null}])", "[]"},
      {"params a string", R"([{"messages":[{"params":"x"}]}])", "[]"},
      {"refImages null", R"([{"messages":[{"refImages":null}]}])", "[]"},
      {"a key twice", R"([{"id":"a","id":"b"}])", "[]"},
      {"a key twice in a message", R"([{"messages":[{"role":"user","role":"assistant"}]}])", "[]"},
      {"text after the array", R"([{"id":"a"}] x)", "[]"},
      {"a top-level object", R"({"id":"a"})", "[]"},
      {"one bad conversation among good ones", R"([{"id":"a"},{"id":1}])", "[]"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // The error code overload keeps the first case from throwing, as there may be no file yet to
    // remove. Without the removal, "no file" would read whatever an earlier case left.
    fs::remove(file(), ec);
    if (c.file) write_whole(file(), *c.file);
    EXPECT_EQ(list(), c.listed) << c.what;
    if (c.file) EXPECT_EQ(read_whole(file()), *c.file) << c.what << ": listing changes nothing";
  }
}

// The save argument is held to the same strict reading as the file, but it answers with an error
// where listing gives an empty list. The check comes before any write, so the old file must stay
// byte for byte.
TEST_F(ImagenConversations, AMalformedSaveArgumentFailsAndWritesNothing) {
  write_whole(file(), R"([{"id":"old"}])");
  for (const char* bad : {R"([{"updatedAt":-1}])", R"([{"updatedAt":1.5}])", R"([{"updatedAt":1e3}])",
                          R"([{"updatedAt":"3"}])", R"([{"title":null}])", R"([{"messages":[{"params":null}]}])",
                          R"([{"messages":[{"params":{"n":4294967296}}]}])", R"({"id":"a"})", "null"}) {
    const std::string answer = save(bad);
    EXPECT_TRUE(answer.starts_with("error: invalid args `conversations` for command `imagen_conversations_save`"))
        << bad << " → " << answer;
    EXPECT_EQ(read_whole(file()), R"([{"id":"old"}])") << bad;
  }
  // Leaving the argument out altogether is refused in the same way; it does not count as an empty
  // list.
  EXPECT_TRUE(text("imagen_conversations_save", "{}").starts_with("error: invalid args `conversations`"));
}

TEST_F(ImagenConversations, SavesArePrettyAndKeepOrderDuplicatesAndText) {
  EXPECT_EQ(save("[]"), "null");
  EXPECT_EQ(read_whole(file()), "[]");

  // B before A, an id twice, an empty id, any role: stored exactly as given.
  const std::string given =
      R"([{"id":"B","title":"第二个","updatedAt":9,"messages":[{"id":"m1","role":"user","prompt":"猫",)"
      R"("refImages":[{"id":"ref_1","path":"/r.png","mime":"image/png","width":3,"height":2}],)"
      R"("params":{"model":"m","size":"16:9","n":2,"styleName":"水彩"},"createdAt":5},)"
      R"({"id":"m2","role":"assistant","taskId":"t1","createdAt":5}]},)"
      R"({"id":"A","title":"新对话","updatedAt":12,"ownerId":"who"},{"id":"A"},{"role":"?"}])";
  EXPECT_EQ(save(given), "null");
  const std::string listed = list();
  // B stays first although its updatedAt of 9 is lower than A's 12: neither saving nor listing
  // sorts.
  EXPECT_EQ(listed.substr(0, 18), R"([{"id":"B","title")");
  // The second A follows the first directly, so an id that occurs twice is neither merged nor
  // dropped.
  EXPECT_NE(listed.find(R"({"id":"A","title":"新对话","updatedAt":12,"messages":[],"ownerId":"who"},{"id":"A",)"),
            std::string::npos)
      << listed;
  // The given reference has no name or url; both come back as empty strings, in their fixed places
  // among the keys.
  EXPECT_NE(listed.find(R"("refImages":[{"id":"ref_1","name":"","path":"/r.png","url":"","mime":"image/png","width":3,"height":2}])"),
            std::string::npos)
      << listed;
  // Saving a listing must change nothing, since a page may send back exactly what it was given.
  EXPECT_EQ(save(listed), "null");
  EXPECT_EQ(list(), listed);

  const std::string bytes = read_whole(file());
  // These first 28 bytes fix the two-space indent and the space after each colon.
  EXPECT_EQ(bytes.substr(0, 28), "[\n  {\n    \"id\": \"B\",\n    \"ti");
  EXPECT_NE(bytes.find("\"title\": \"第二个\""), std::string::npos) << "non-ASCII stays as it is";
  EXPECT_NE(bytes.find("\"messages\": []"), std::string::npos);
  EXPECT_EQ(bytes.back(), ']');
  // The first and last positions agree only if the key does not occur twice; the comparison of
  // listings above already showed that the one owner is still held.
  EXPECT_EQ(bytes.find("ownerId"), bytes.rfind("ownerId")) << "written only where it is held";
}

// With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the process,
// so the save can report it.
TEST_F(ImagenConversations, AFailedWriteLeavesThePreviousFileAndSaysWhy) {
  ASSERT_EQ(save(R"([{"id":"kept"}])"), "null");
  // Files may not grow past a few bytes, which stops the save's temporary file as root too.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tiny = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without privileges.
  tiny.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const std::string answer = save(R"([{"id":"a much longer conversation than eight bytes"}])");
  // Both settings are restored before any check, because a failing check may itself write output.
  // The limit goes first, so the default signal action is never in force while files are still
  // held to eight bytes.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(answer.starts_with("error: 写临时文件失败: ")) << answer;
  // The earlier conversation survives because the failure hit the temporary file, before it could
  // take the real file's place.
  EXPECT_EQ(list(), R"([{"id":"kept","title":"","updatedAt":0,"messages":[]}])");
}

TEST_F(ImagenConversations, ADamagedFileIsMovedAsideBeforeTheSaveThatWouldReplaceIt) {
  const std::string damaged = R"([{"id":"history","updatedAt":1.5}])";
  write_whole(file(), damaged);
  // Listing a damaged file only gives an empty list; moving it aside is left to the save.
  EXPECT_EQ(list(), "[]");
  EXPECT_EQ(save(R"([{"id":"fresh"}])"), "null");
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    // Only the start of the name is matched, as the part after "bad-" is not fixed by this test.
    if (entry.path().filename().string().starts_with("conversations.json.bad-")) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_whole(aside[0]), damaged);
  EXPECT_EQ(list(), R"([{"id":"fresh","title":"","updatedAt":0,"messages":[]}])");

  // A good file is simply replaced: nothing more is set aside.
  EXPECT_EQ(save("[]"), "null");
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    // The comparison adds 1 for a match and 0 otherwise, so count ends as the number of files set
    // aside.
    count += entry.path().filename().string().starts_with("conversations.json.bad-");
  }
  EXPECT_EQ(count, 1u);
}

}  // namespace
}  // namespace quelt_test
