// The task store: the strict reader, the two layouts of the one writer, the file, listing,
// cancelling and the event.
#include "imagen/imagen_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;

// Exercises the task store through real files and through ImagenState values. Task arrays written
// by hand go through the strict reader, states are saved and read back, and serialised tasks are
// compared as exact text in both key orders. There is no shared fixture: each test that touches
// the task file makes its own TempHome first, which gives it an empty place to start. This helper
// returns the raw bytes, so that indentation and the missing final newline can be checked too.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A failed ASSERT leaves only this helper; the calling test goes on and then fails at its read.
void put(const fs::path& p, const std::string& text) {
  ASSERT_TRUE(quelt_lib::core::atomic_write(p, text).ok());
}

// The nine members a task can't do without, left without braces so that a case can append more
// before closing the object.
const std::string kRequired =
    R"("id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":2,"status":"queued","source":"mcp","createdAt":7)";

// Missing optional members get defaults and unknown ones are skipped at every level, while a
// missing required member, a wrong type or a repeated member refuses the file.
TEST(ImagenStore, TheReaderFillsOptionalMembersAndRefusesMissingRequiredOnes) {
  struct Case {
    const char* what;
    std::string file;
    bool reads;
  };
  const Case cases[] = {
      {"required members only", "[{" + kRequired + "}]", true},
      {"images without their optional members",
       "[{" + kRequired + R"(,"images":[{"path":"/i.png","mime":"image/png"}]}])", true},
      {"unknown members at every level",
       "[{" + kRequired + R"(,"later":1,"images":[{"path":"/i","mime":"m","x":[]}],"refImages":[{"y":2}]}])", true},
      {"an image without its path", "[{" + kRequired + R"(,"images":[{"mime":"image/png"}]}])", false},
      {"an image without its mime", "[{" + kRequired + R"(,"images":[{"path":"/i.png"}]}])", false},
      {"a task without createdAt", R"([{"id":"a","prompt":"p","model":"m","size":"auto","quality":"auto","n":2,)"
                                   R"("status":"queued","source":"mcp"}])", false},
      {"n that is no number", "[{" + kRequired + R"(,"n":"2"}])", false},
      {"a member twice", "[{" + kRequired + R"(,"status":"failed"}])", false},
      {"an ownerId of the wrong type", "[{" + kRequired + R"(,"ownerId":3}])", false},
  };
  // Each case gets a fresh home, so no file is left over from the one before.
  for (const Case& c : cases) {
    TempHome home;
    put(imagen::imagen_tasks_path(), c.file);
    auto read = imagen::read_imagen_tasks(imagen::imagen_tasks_path());
    ASSERT_EQ(read.ok(), c.reads) << c.what << (read ? "" : ": " + read.error());
    // Refused rows are done here; the rest checks the defaults of the rows that read.
    if (!read) continue;
    const imagen::ImagenTask& t = (*read)[0];
    EXPECT_EQ(t.n, 2u) << c.what;
    EXPECT_EQ(t.finishedAt, 0u);
    EXPECT_EQ(t.error, "");
    EXPECT_FALSE(t.sizeAdjusted);
    // An absent owner has no value at all, which is different from an empty string; the writer
    // relies on this.
    EXPECT_FALSE(t.ownerId.has_value());
    // Runs only for the rows that have images, none of which gives these optional members.
    for (const imagen::ImagenImage& image : t.images) {
      EXPECT_EQ(image.revisedPrompt, "");
      EXPECT_EQ(image.width, 0u);
      EXPECT_EQ(image.height, 0u);
      EXPECT_EQ(image.bytes, 0u);
      EXPECT_FALSE(image.deleted);
    }
  }
}

// Two tasks, one with an owner and one without, go from file to state to file again, so a loss on
// either the reading or the writing side shows.
TEST(ImagenStore, OwnerIdIsWrittenOnlyWhenThereAndKeptThroughARoundTrip) {
  TempHome home;
  put(imagen::imagen_tasks_path(), "[{" + kRequired + R"(,"ownerId":"who"},{)" + kRequired + "}]");
  auto read = imagen::read_imagen_tasks(imagen::imagen_tasks_path());
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].ownerId, "who");
  imagen::ImagenState state;
  state.tasks = *read;
  ASSERT_TRUE(imagen::save_imagen_tasks(state).ok());
  auto again = imagen::read_imagen_tasks(imagen::imagen_tasks_path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].ownerId, "who");
  EXPECT_FALSE((*again)[1].ownerId.has_value());
  // The member is left out altogether, not written as null.
  EXPECT_EQ(imagen::serialize_imagen_task((*again)[1]).count("ownerId"), 0u);
}

TEST(ImagenStore, TheFileIsPrettyInDeclaredOrderAndTheServiceFormSortsKeys) {
  TempHome home;
  imagen::ImagenState state;
  ASSERT_TRUE(imagen::save_imagen_tasks(state).ok());
  // An empty store still writes a file, holding an empty array and no newline.
  EXPECT_EQ(slurp(imagen::imagen_tasks_path()), "[]");

  imagen::ImagenTask t = make_task("a", "succeeded");
  // Filled by position, in the order the first layout check below spells out: path, mime,
  // revisedPrompt, width, height, bytes, deleted.
  t.images.push_back({"/i.png", "image/png", "r", 3, 4, 5, true});
  t.refImages.push_back({"ref_1", "cat.png", "/r.png", "", "image/png", 1, 2});
  t.resultUrls = {"https://x/1.png"};
  state.tasks = {t};
  ASSERT_TRUE(imagen::save_imagen_tasks(state).ok());
  const std::string file = slurp(imagen::imagen_tasks_path());
  // Exactly 15 characters: the bracket, then two spaces of indentation for the task and four for
  // its members.
  EXPECT_EQ(file.substr(0, 15), "[\n  {\n    \"id\":");
  EXPECT_NE(file.back(), '\n');
  std::vector<std::string> keys;
  const json::ordered_json declared = imagen::serialize_imagen_task(t);
  for (const auto& [key, value] : declared.items()) keys.push_back(key);
  // The order is part of the file format. ownerId is absent because this task has none.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "prompt", "model", "size", "quality", "n", "status", "images",
                                            "error", "source", "createdAt", "finishedAt", "resolvedSize",
                                            "sizeAdjusted", "resultUrls", "refImages", "styleName",
                                            "conversationId"}));
  EXPECT_EQ(json::to_compact(imagen::serialize_imagen_task(t)["images"][0]),
            R"({"path":"/i.png","mime":"image/png","revisedPrompt":"r","width":3,"height":4,"bytes":5,"deleted":true})");
  // Sorting reaches into nested objects as well: height comes first here though the struct is
  // filled with width before it.
  EXPECT_EQ(json::to_compact(imagen::serialize_imagen_task(t, imagen::TaskLayout::SortedKeys)["refImages"][0]),
            R"({"height":2,"id":"ref_1","mime":"image/png","name":"cat.png","path":"/r.png","url":"","width":1})");
  auto sorted = imagen::serialize_imagen_task(t, imagen::TaskLayout::SortedKeys);
  EXPECT_EQ(sorted.begin().key(), "conversationId");
}

// Tasks are kept oldest first and listed from the back: of A, B and C a limit of 2 gives C, B. A
// limit of 0 gives nothing and one beyond the end gives them all.
TEST(ImagenStore, ListingGivesTheNewestFirstUpToTheLimit) {
  imagen::ImagenState state;
  state.tasks = {make_task("A", "queued"), make_task("B", "queued"), make_task("C", "queued")};
  struct Case {
    size_t limit;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{2, {"C", "B"}}, {0, {}}, {10, {"C", "B", "A"}}};
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const auto& t : imagen::list_imagen_tasks(state, c.limit)) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.limit;
  }
  EXPECT_EQ(imagen::find_imagen_task(state, "B")->prompt, "p B");
  // Ids are compared with case.
  EXPECT_FALSE(imagen::find_imagen_task(state, "b").has_value());
}

// The return value says whether the id was found, not whether the task changed: cancelling a
// finished task also gives true.
TEST(ImagenStore, CancelChangesOnlyUnfinishedTasksAndSavesWheneverTheIdIsKnown) {
  struct Case {
    const char* status;
    const char* after;
  };
  const Case cases[] = {{"queued", "canceled"},     {"running", "canceled"}, {"succeeded", "succeeded"},
                        {"failed", "failed"},       {"canceled", "canceled"}};
  for (const Case& c : cases) {
    TempHome home;
    imagen::ImagenState state;
    imagen::ImagenTask t = make_task("a", c.status);
    // Unfinished tasks have no finishing time, written as 0. The 5 marks finished ones, so that an
    // overwritten time would be noticed.
    t.finishedAt = std::string(c.status) == "queued" || std::string(c.status) == "running" ? 0 : 5;
    state.tasks = {t};
    EXPECT_TRUE(imagen::cancel_imagen_task(state, "a")) << c.status;
    EXPECT_EQ(state.tasks[0].status, c.after) << c.status;
    // `t` is the copy from before the cancel, so it still tells which kind of task this was.
    if (t.finishedAt == 0) {
      EXPECT_GT(state.tasks[0].finishedAt, 0u) << c.status;
    } else {
      EXPECT_EQ(state.tasks[0].finishedAt, 5u) << c.status;
    }
    auto stored = imagen::read_imagen_tasks(imagen::imagen_tasks_path());
    ASSERT_TRUE(stored.ok()) << c.status;  // rewritten also when nothing changed
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].status, c.after);
  }

  // A new home without a task file, so the file's absence below proves that an unknown id saves
  // nothing.
  TempHome home;
  imagen::ImagenState state;
  state.tasks = {make_task("a", "queued")};
  EXPECT_FALSE(imagen::cancel_imagen_task(state, "zzz"));
  EXPECT_FALSE(fs::exists(imagen::imagen_tasks_path()));
  EXPECT_EQ(state.tasks[0].status, "queued");
}

// The payload must equal the compact form of the serialised task, so a listener gets the same
// members in the same order as the file. The owner, when set, comes last.
TEST(ImagenStore, TheEventCarriesTheWholeTaskInDeclaredOrder) {
  SeenEvents events;
  imagen::ImagenTask t = make_task("a", "queued");
  imagen::emit_imagen_task(t);
  t.ownerId = "o";
  imagen::emit_imagen_task(t);
  auto seen = events.payloads();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], json::to_compact(imagen::serialize_imagen_task(make_task("a", "queued"))));
  EXPECT_TRUE(seen[0].starts_with(R"({"id":"a","prompt":"p a",)"));
  EXPECT_TRUE(seen[1].ends_with(R"("conversationId":"","ownerId":"o"})"));
}

}  // namespace
}  // namespace quelt_test
