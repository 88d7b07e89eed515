// The task and run records as stored: byte-exact texts, round trips, and what the readers refuse.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "scheduler/records.hpp"

namespace quelt_lib::scheduler {
namespace {

// Spliced into both full records below, so it must stay one complete JSON object with its keys in
// the order the writer uses.
const std::string kRequest =
    R"({"goal":"修复构建","scope":["src/"],"commands":[["cargo","test"]],"autoCommit":false,)"
    R"("codingModel":null,"reviewModel":null,"codingFallbackModel":null,"reviewFallbackModel":null})";

// Every field present, a retry in progress.
const std::string kFullTask =
    R"({"id":"t1","version":3,"name":"夜间检查","projectPath":"/p","workDir":"/p/src","kind":"delivery",)"
    R"("expertId":"e1","request":)" +
    kRequest +
    R"(,"schedule":{"kind":"weekly","timezone":"Europe/Berlin","value":"09:30","weekday":7},"paused":false,)"
    R"("nextAt":1700000000000,"retryOnFailure":true,"graceMinutes":15,"retryAt":1700000030000,"retryCount":1,)"
    R"("retrySlot":1699999999000})";

// Every optional field absent: null where the writer writes null, left out where it leaves out.
const std::string kBareTask =
    R"({"id":"t","version":1,"name":"n","projectPath":"/p","workDir":"/p","kind":"todo","expertId":null,)"
    R"("request":null,"schedule":{"kind":"daily","timezone":"UTC","value":"09:00","weekday":null},"paused":true,)"
    R"("nextAt":null,"retryOnFailure":false,"graceMinutes":0})";

// Unlike a task's retry keys, a run's empty fields are all written as `null`, so none may be
// dropped from this text.
const std::string kBareRun =
    R"({"id":"r","taskId":"t","version":1,"name":"n","projectPath":"/p","workDir":"/p","status":"running",)"
    R"("scheduledAt":5,"finishedAt":null,"detail":"正在检查任务配置","deliveryId":null,"base":null,"flags":[],)"
    R"("request":null,"expertId":null,"expert":null})";

// The negative version shows that the field is signed. The keys inside `expert` are already in
// byte order (`id`, `mcp`, `name`); any other order would be rewritten and break the byte
// comparison.
const std::string kFullRun =
    R"({"id":"r2","taskId":"t1","version":-4,"name":"夜间检查","projectPath":"/p","workDir":"/p","status":"pending",)"
    R"("scheduledAt":1700000000000,"finishedAt":1700000001000,"detail":"后台交付需要逐次确认","deliveryId":"r2",)"
    R"("base":"abc123","flags":[{"code":"command:0:00000000000000ff","message":"验收命令……"}],"request":)" +
    kRequest + R"(,"expertId":"e1","expert":{"id":"e1","mcp":[],"name":"审查"}})";

// The reader's message without its position, after checking that the position is there.
std::string without_position(const std::string& error) {
  static const std::regex kTail(" at line [0-9]+ column [0-9]+$");
  EXPECT_TRUE(std::regex_search(error, kTail)) << error;
  return std::regex_replace(error, kTail, "");
}

// Replaces the first occurrence of `from` in `text`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // A missing `from` is reported by the expectation, which does not stop the function; `replace`
  // then throws `std::out_of_range` on `npos` and ends the test. A case can therefore not pass
  // quietly on unchanged text after a fixture edit.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Comparing whole texts pins key order, spacing, and the choice between writing `null` and leaving
// a key out, which field checks alone would not notice.
TEST(SchedulerRecords, StoredTextsReadBackAndWriteTheSameBytes) {
  for (const std::string& text : {kFullTask, kBareTask}) {
    core::Result<ScheduledTask> task = parse_scheduled_task(text);
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(serialize_scheduled_task(*task), text);
  }
  for (const std::string& text : {kFullRun, kBareRun}) {
    core::Result<ScheduledRun> run = parse_scheduled_run(text);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(serialize_scheduled_run(*run), text);
  }
}

TEST(SchedulerRecords, FieldsReadAsWritten) {
  core::Result<ScheduledTask> t = parse_scheduled_task(kFullTask);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->version, 3);
  // The optional is compared directly with a value, so an empty weekday would fail here too.
  EXPECT_EQ(t->schedule.weekday, 7u);
  ASSERT_TRUE(t->request);
  EXPECT_EQ(t->request->commands, (std::vector<std::vector<std::string>>{{"cargo", "test"}}));
  EXPECT_EQ(t->retryCount, 1u);
  EXPECT_EQ(t->retrySlot, 1699999999000);
  core::Result<ScheduledTask> bare = parse_scheduled_task(kBareTask);
  ASSERT_TRUE(bare);
  // One expression covers five optionals: if any of them holds a value, the whole condition is
  // true and the check fails. `retryAt` and `retrySlot` are absent from the text, while the other
  // three are `null`.
  EXPECT_FALSE(bare->expertId || bare->request || bare->nextAt || bare->retryAt || bare->retrySlot);
  core::Result<ScheduledRun> r = parse_scheduled_run(kFullRun);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, -4);
  ASSERT_EQ(r->flags.size(), 1u);
  EXPECT_EQ(r->flags[0].code, "command:0:00000000000000ff");
}

TEST(SchedulerRecords, OptionalKeysMayBeMissing) {
  // The inner calls run first, each cutting one key from the result of the last. Every pattern
  // takes exactly one comma with it, so the text stays valid JSON; `weekday` is the last key of
  // its object and must take the comma before it.
  core::Result<ScheduledTask> t = parse_scheduled_task(
      with(with(with(with(kBareTask, R"("expertId":null,)", ""), R"("request":null,)", ""), R"(,"weekday":null)", ""),
           R"(,"nextAt":null)", ""));
  ASSERT_TRUE(t) << t.error();
  // The comparison is with the untouched fixture: a key missing on input comes back as an explicit
  // `null`, so reading and writing brings a shortened record to the full form.
  EXPECT_EQ(serialize_scheduled_task(*t), kBareTask);
  std::string run = kBareRun;
  // Only `expert` is cut with its leading comma, since it closes the object and has no comma after
  // it.
  for (const char* key : {R"("finishedAt":null,)", R"("deliveryId":null,)", R"("base":null,)", R"("request":null,)",
                          R"("expertId":null,)", R"(,"expert":null)"}) {
    run = with(run, key, "");
  }
  core::Result<ScheduledRun> r = parse_scheduled_run(run);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(serialize_scheduled_run(*r), kBareRun);
}

TEST(SchedulerRecords, DefaultedKeysMayBeMissing) {
  // Stops after `nextAt`, so the retry switch, the grace minutes and the three retry keys are all
  // missing. Unlike the optional keys above, the first two have plain default values, and the
  // writer puts them back as `false` and `0`.
  const std::string text =
      R"({"id":"t","version":1,"name":"n","projectPath":"/p","workDir":"/p","kind":"todo","expertId":null,)"
      R"("request":null,"schedule":{"kind":"daily","timezone":"UTC","value":"09:00","weekday":null},"paused":true,)"
      R"("nextAt":null})";
  core::Result<ScheduledTask> t = parse_scheduled_task(text);
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->retryOnFailure);
  EXPECT_EQ(t->graceMinutes, 0u);
  EXPECT_EQ(t->retryCount, 0u);
  EXPECT_EQ(serialize_scheduled_task(*t), kBareTask);
  // A zero count is left out like the other retry keys.
  t->retryAt = 9;
  // `substr` drops the closing brace so that `retryAt` can be added before a new one. Setting the
  // time alone must not bring out `retryCount`, which is still 0.
  EXPECT_EQ(serialize_scheduled_task(*t), kBareTask.substr(0, kBareTask.size() - 1) + R"(,"retryAt":9})");
}

TEST(SchedulerRecords, TaskReaderRefusals) {
  // `error` is the message without its position, so a case does not depend on how long the fixture
  // is.
  struct Case {
    std::string text;
    std::string error;
  };
  // The numeric cases sit just past the limits: 9223372036854775808 is 2^63, one above the largest
  // i64, and 4294967296 is 2^32, one above the largest u32. A number of the right type but out of
  // range is an "invalid value", while a fraction or a string is an "invalid type". The
  // ten-element array stops before `nextAt`; its message names all 16 fields, although eleven
  // elements are enough to be read.
  const Case cases[] = {
      {with(kBareTask, R"("paused":true,)", ""), "missing field `paused`"},
      {with(kBareTask, R"("id":"t",)", ""), "missing field `id`"},
      {with(kBareTask, R"("name":"n")", R"("name":"n","name":"m")"), "duplicate field `name`"},
      {with(kBareTask, R"("name":"n")", R"("name":5)"), "invalid type: integer `5`, expected a string"},
      {with(kBareTask, R"("paused":true)", R"("paused":"yes")"), R"(invalid type: string "yes", expected a boolean)"},
      {with(kBareTask, R"("version":1)", R"("version":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {with(kBareTask, R"("version":1)", R"("version":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {with(kBareTask, R"("graceMinutes":0)", R"("graceMinutes":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(kBareTask, R"("weekday":null)", R"("weekday":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(kBareTask, R"("nextAt":null)", R"("nextAt":"soon")"), R"(invalid type: string "soon", expected i64)"},
      {with(kBareTask, R"("request":null)", R"("request":5)"), "invalid type: integer `5`, expected struct Request"},
      {with(kBareTask, R"("request":null)", R"("request":{"goal":"g"})"), "missing field `scope`"},
      {with(kBareTask, R"("schedule":{"kind":"daily","timezone":"UTC","value":"09:00","weekday":null})",
            R"("schedule":true)"),
       "invalid type: boolean `true`, expected struct Schedule"},
      {with(kBareTask, R"("schedule":{"kind":"daily","timezone":"UTC","value":"09:00","weekday":null})",
            R"("schedule":["daily","UTC"])"),
       "invalid length 2, expected struct Schedule with 4 elements"},
      {with(kBareTask, R"("timezone":"UTC",)", ""), "missing field `timezone`"},
      {with(kBareTask, R"("schedule":{"kind":"daily","timezone":"UTC","value":"09:00","weekday":null},)", ""),
       "missing field `schedule`"},
      {with(kBareTask, R"("kind":"todo",)", ""), "missing field `kind`"},
      {kBareTask + " x", "trailing characters"},
      {R"("task")", R"(invalid type: string "task", expected struct ScheduledTask)"},
      {R"(["t",1,"n","/p","/p","todo",null,null,["daily","UTC","09:00",null],true])",
       "invalid length 10, expected struct ScheduledTask with 16 elements"},
  };
  for (const Case& c : cases) {
    core::Result<ScheduledTask> t = parse_scheduled_task(c.text);
    // Must be fatal: `error()` below is only meaningful on a refused text.
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(without_position(t.error()), c.error) << c.text;
  }
}

// Run records have no defaulted tail. The fifteen-element array lacks just `expert` and is
// refused, although an object without that key is accepted: in array form every position has to be
// filled, with `null` where there is nothing.
TEST(SchedulerRecords, RunReaderRefusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {with(kBareRun, R"("flags":[],)", ""), "missing field `flags`"},
      {with(kBareRun, R"("flags":[])", R"("flags":{})"), "invalid type: map, expected a sequence"},
      {with(kBareRun, R"("flags":[])", R"("flags":[5])"), "invalid type: integer `5`, expected struct Flag"},
      {with(kBareRun, R"("flags":[])", R"("flags":[["c"]])"), "invalid length 1, expected struct Flag with 2 elements"},
      {with(kBareRun, R"("flags":[])", R"("flags":[{"code":"c"}])"), "missing field `message`"},
      {with(kBareRun, R"("detail":"正在检查任务配置",)", ""), "missing field `detail`"},
      {with(kBareRun, R"("scheduledAt":5,)", ""), "missing field `scheduledAt`"},
      {with(kBareRun, R"("status":"running")", R"("status":null)"), "invalid type: null, expected a string"},
      {R"(["r","t",1,"n","/p","/p","running",5,null,"d",null,null,[],null,null])",
       "invalid length 15, expected struct ScheduledRun with 16 elements"},
      {"[]", "invalid length 0, expected struct ScheduledRun with 16 elements"},
      {kBareRun + "]", "trailing characters"},
  };
  for (const Case& c : cases) {
    core::Result<ScheduledRun> r = parse_scheduled_run(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(without_position(r.error()), c.error) << c.text;
  }
}

TEST(SchedulerRecords, PositionsPointIntoTheText) {
  // The second line begins with the repeated key, and column 4 is its closing quote. The duplicate
  // is thus refused as soon as the key has been read, before its value, and the newline restarts
  // the column count.
  core::Result<ScheduledTask> t = parse_scheduled_task("{\"id\":\"t\",\n\"id\":\"u\"}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "duplicate field `id` at line 2 column 4");
}

TEST(SchedulerRecords, UnknownKeysAreSkippedWhateverTheyHold) {
  // The unknown object holds a `paused` of its own with a string in it. If the reader did not skip
  // nested values whole, that key would count as a duplicate or as a wrong type. The empty array
  // and object check that skipping also ends correctly on containers with nothing inside.
  const std::string text = with(kBareTask, R"("paused":true,)",
                                R"("paused":true,"extra":{"a":[1,{"b":null}],"paused":"no"},"more":[[],{}],)");
  core::Result<ScheduledTask> t = parse_scheduled_task(text);
  ASSERT_TRUE(t) << t.error();
  // Skipped keys are not carried along, so writing the record again drops them.
  EXPECT_EQ(serialize_scheduled_task(*t), kBareTask);
  // Inside the schedule and the flags too.
  core::Result<ScheduledRun> r =
      parse_scheduled_run(with(kBareRun, R"("flags":[])", R"("flags":[{"code":"c","why":[1],"message":"m"}])"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->flags[0].message, "m");
}

TEST(SchedulerRecords, ArrayFormsReadWithTheTaskDefaults) {
  // Eleven elements, ending with `nextAt`. The five positions after it take the same defaults as
  // missing keys do, so the result matches the bare task. The schedule is positional too: kind,
  // timezone, value, weekday.
  const std::string array = R"(["t",1,"n","/p","/p","todo",null,null,["daily","UTC","09:00",null],true,null])";
  core::Result<ScheduledTask> t = parse_scheduled_task(array);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(serialize_scheduled_task(*t), kBareTask);
  // All 16 positions are given here, and the flag inside is an array as well, with the code first
  // and the message second.
  const std::string runArray =
      R"(["r","t",1,"n","/p","/p","running",5,null,"正在检查任务配置",null,null,[["c","m"]],null,null,null])";
  core::Result<ScheduledRun> r = parse_scheduled_run(runArray);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->flags.size(), 1u);
  EXPECT_EQ(r->flags[0].code, "c");
}

TEST(SchedulerRecords, ExpertIsAnyValueAndNullIsNone) {
  core::Result<ScheduledRun> none = parse_scheduled_run(kBareRun);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->expert);
  // `false` is the telling case: the check below asks whether a value is present, not whether it
  // is true, so only `null` may read as no expert.
  for (const std::string value : {"5", R"("text")", "[1,2]", "false"}) {
    core::Result<ScheduledRun> r = parse_scheduled_run(with(kBareRun, R"("expert":null)", "\"expert\":" + value));
    ASSERT_TRUE(r) << value << ": " << r.error();
    ASSERT_TRUE(r->expert) << value;
    // The value has to come back in its own JSON type, not turned into a string or an object.
    EXPECT_EQ(serialize_scheduled_run(*r), with(kBareRun, R"("expert":null)", "\"expert\":" + value));
  }
}

TEST(SchedulerRecords, ExpertSnapshotKeysAreWrittenInByteOrder) {
  // `model` and `mcp` are left unset on purpose of the check below: the snapshot still writes
  // them, as an empty string and an empty array.
  agents::ExpertPreset preset;
  preset.id = "e1";
  preset.revision = "7";
  preset.name = "审查";
  preset.workingDir = "/p";
  preset.prompt = "p";
  preset.skills = {"s"};
  preset.permission = "plan";
  preset.output = "o";
  // Dereferenced without a check, so this relies on the bare run being readable, which the
  // round-trip test covers.
  ScheduledRun run = *parse_scheduled_run(kBareRun);
  run.expert = expert_snapshot(preset);
  EXPECT_EQ(core::json::to_compact(*run.expert),
            R"({"id":"e1","mcp":[],"model":"","name":"审查","output":"o","permission":"plan","prompt":"p",)"
            R"("revision":"7","skills":["s"],"workingDir":"/p"})");
  // A snapshot filled in another order is written the same.
  core::json::ordered_json shuffled = core::json::ordered_json::object();
  // `ordered_json` keeps insertion order, so `workingDir` would come first if the writer printed
  // the object as it stands. Finding `id` first shows that the order is settled when the run is
  // written, not when the snapshot is built.
  shuffled["workingDir"] = "/p";
  shuffled["id"] = "e1";
  run.expert = shuffled;
  EXPECT_NE(serialize_scheduled_run(run).find(R"("expert":{"id":"e1","workingDir":"/p"})"), std::string::npos);
}

TEST(SchedulerRecords, StringsEscapeOnlyWhatJsonNeeds) {
  ScheduledTask t = *parse_scheduled_task(kBareTask);
  // The literal is split after `\x1f` because a hex escape takes every hex digit that follows, and
  // `b` is one. Joined, it would be read as `\x1fb`, a different character.
  t.name = "a\x1f" "b\t\n\"\\c\x01";
  const std::string text = serialize_scheduled_task(t);
  EXPECT_NE(text.find(R"("name":"a\u001fb\t\n\"\\c\u0001")"), std::string::npos) << text;
  core::Result<ScheduledTask> back = parse_scheduled_task(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, t.name);
  // Chinese stays UTF-8.
  EXPECT_NE(kBareRun.find("正在检查任务配置"), std::string::npos);
  EXPECT_EQ(serialize_scheduled_run(*parse_scheduled_run(kBareRun)), kBareRun);
}

TEST(SchedulerRecords, FlagListIsABareArray) {
  // An empty list still gives valid JSON, `[]`, rather than an empty text. In the second case the
  // flags keep their given order, with no object wrapped around the array.
  EXPECT_EQ(serialize_flag_list({}), "[]");
  EXPECT_EQ(serialize_flag_list({{"scope:0:1", "允许改动范围覆盖整个项目：."}, {"c", "m"}}),
            R"([{"code":"scope:0:1","message":"允许改动范围覆盖整个项目：."},{"code":"c","message":"m"}])");
}

}  // namespace
}  // namespace quelt_lib::scheduler
