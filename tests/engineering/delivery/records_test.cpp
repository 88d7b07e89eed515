// The stored delivery documents: their exact bytes, round trips, and what the strict readers refuse.
#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"
#include "engineering/delivery/records.hpp"

namespace quelt_test {
namespace {

namespace d = quelt_lib::engineering::delivery;
namespace json = quelt_lib::core::json;
using quelt_lib::core::text::replace_all;

// Pins the stored form of delivery records from both sides: the writers must give exact JSON
// bytes, and the readers must accept or refuse a table of edited texts with known words. A small
// request and record are written out as literals, and the reader cases are made by replacing one
// piece of that literal text. Round trips tie the two sides together, and the reader that takes
// text is compared with the one that takes a parsed tree. The last tests cover the request key and
// the split of stages into active and inactive.
d::Request fresh_request() {
  d::Request q;
  q.goal = "修复登录";
  q.scope = {"src/", "README.md"};
  q.commands = {{"cargo", "test"}, {"npm", "run", "lint"}};
  q.autoCommit = false;
  return q;
}

// Optional members are left unset here, so the literals below show which of them are written as
// null and which are dropped. The task repeats the request's goal, which matters when a case has
// to edit only one of the two.
d::Record fresh_record() {
  d::Record r;
  r.task.id = "t-1";
  r.task.projectPath = "/home/u/p";
  r.task.goal = "修复登录";
  r.task.stage = d::stage::kQueued;
  r.task.detail = "等待后台执行";
  r.task.codingEngine = "agy";
  r.task.reviewEngine = "agy";
  r.task.repairs = 0;
  r.request = fresh_request();
  r.source = "/home/u/p";
  r.base = "0123abcd";
  return r;
}

// The four model fields are written as null when unset. The engines, the source session, the
// session model and an empty acceptance list leave no key at all.
const std::string kFreshRequest =
    R"({"goal":"修复登录","scope":["src/","README.md"],"commands":[["cargo","test"],["npm","run","lint"]],)"
    R"("autoCommit":false,"codingModel":null,"reviewModel":null,"codingFallbackModel":null,"reviewFallbackModel":null})";
// Unset worktree, commit, verification and review appear as null, while implementation, base,
// groupActive, durationMs and lastError are left out. The repairs key comes last in this text, and
// the table of reader cases relies on that to find it.
const std::string kFreshTask =
    R"({"id":"t-1","projectPath":"/home/u/p","goal":"修复登录","stage":"queued","detail":"等待后台执行",)"
    R"("worktree":null,"commit":null,"verification":null,"review":null,"scheduled":false,"codingEngine":"agy",)"
    R"("reviewEngine":"agy","repairs":0})";
// Joined from the two strings above when the program starts, so it must stay below them: globals
// in one source file are initialised in the order of their definitions.
const std::string kFreshRecord = R"({"task":)" + kFreshTask + R"(,"request":)" + kFreshRequest +
                                 R"(,"source":"/home/u/p","base":"0123abcd","implemented":false,"repairs":0,)"
                                 R"("feedback":"","commit_tree":null})";

TEST(DeliveryRecords, FreshTaskIsWrittenInTheFixedOrderCompactAndUnescaped) {
  auto text = d::serialize_delivery_record(fresh_record());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, kFreshRecord);
  // The task and the request are also written alone, and must give the same bytes as they do
  // inside the record.
  EXPECT_EQ(d::serialize_delivery_task(fresh_record().task), kFreshTask);
  EXPECT_EQ(d::serialize_request(fresh_request()), kFreshRequest);
}

TEST(DeliveryRecords, EveryValueSurvivesARoundTrip) {
  d::Record full = fresh_record();
  full.group_id = "g-1";
  // The largest 64-bit value cannot be held exactly by a double, so a reader or writer that passed
  // numbers through floating point would change it.
  full.dag = d::Step{{0, 2, UINT64_MAX}, true, "tree-in", "tree-out", "proof"};
  full.task.worktree = "/w/.quelt-worktrees/p/quelt-delivery-t-1";
  full.task.commit = "c0ffee";
  full.task.verification = "验收通过";
  full.task.review = "审核通过";
  full.task.implementation = "改了 \"两处\"\n换行";
  full.task.sourceSessionId = "sess";
  full.task.base = "0123abcd";
  full.task.scheduled = true;
  full.task.groupActive = false;
  // The largest value the readers take for this field; 256 is refused in the reader table.
  full.task.repairs = 255;
  full.task.durationMs = UINT64_MAX;
  full.task.lastError = "失败\t原因";
  full.request.autoCommit = true;
  full.request.codingModel = "m1";
  full.request.reviewModel = "m2";
  full.request.codingFallbackModel = "m3";
  full.request.reviewFallbackModel = "m4";
  full.request.codingEngine = "codex";
  full.request.reviewEngine = "claude";
  full.request.sourceSessionId = "sess";
  full.request.acceptance = {"登录成功", "a\\b"};
  // An empty text is not an absent one: it must come back as "" and be written again, whereas an
  // unset value leaves the key out.
  full.request.sessionModel = "";
  full.implemented = true;
  full.repairs = 2;
  full.last_failure_fingerprint = "repair:x";
  full.review_key = "rev-00000000-0000-4000-8000-000000000000";
  full.approved_tree = "proof-2";
  full.feedback = "再试";
  full.commit_tree = "tree";
  // Set only to show that evidence is not stored: it must be empty after reading, although all
  // else survives.
  full.evidence = {"本轮变更 1 个文件，已检查授权范围"};

  for (const d::Record& r : {fresh_record(), full}) {
    auto text = d::serialize_delivery_record(r);
    ASSERT_TRUE(text.ok());
    auto back = d::deserialize_delivery_record(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back->evidence.empty());
    // Comparing the second writing with the first catches a field the reader drops. It cannot
    // catch one the writer drops, since both texts would lack it, so the literal checks after the
    // loop are needed as well.
    EXPECT_EQ(d::serialize_delivery_record(*back).value(), *text);
  }
  // Keys in the documented order, the optional ones where they belong.
  const std::string text = d::serialize_delivery_record(full).value();
  // The group keys come before the task, and the largest dependency is written with all its
  // digits.
  EXPECT_TRUE(text.starts_with(R"({"group_id":"g-1","dag":{"dependencies":[0,2,18446744073709551615],)"
                               R"("integration":true,"input":"tree-in","output":"tree-out","verified":"proof"},"task":)"));
  EXPECT_NE(text.find(R"("base":"0123abcd","scheduled":true,"groupActive":false,"codingEngine":"agy")"), std::string::npos);
  EXPECT_NE(text.find(R"("reviewEngine":"claude","sourceSessionId":"sess","acceptance":["登录成功","a\\b"],"sessionModel":""})"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("implemented":true,"repairs":2,"last_failure_fingerprint":"repair:x",)"
                             R"("review_key":"rev-00000000-0000-4000-8000-000000000000","approved_tree":"proof-2",)"
                             R"("feedback":"再试","commit_tree":"tree"})"));
}

TEST(DeliveryRecords, ASourceThatIsNotUtf8CannotBeWritten) {
  d::Record r = fresh_record();
  // The byte 0xff cannot occur in UTF-8, and JSON text must be UTF-8. The writer has to report
  // this instead of storing an altered path, which is why it returns a result that can fail.
  r.source = std::string("/home/u/\xff");
  auto text = d::serialize_delivery_record(r);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().starts_with(d::kSourceNotUtf8));
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads; else a part of the reader's text
};

// `from` replaced by `to` in the fresh record's text (the first occurrence only matters: each is unique).
std::string edited(const std::string& from, const std::string& to) {
  // Without this check, a piece that no longer matches would leave the record unedited, and the
  // rows that expect a successful read would still pass.
  EXPECT_NE(kFreshRecord.find(from), std::string::npos) << from;
  return replace_all(kFreshRecord, from, to);
}

TEST(DeliveryRecords, ReaderTable) {
  // The end of the record, used as an anchor for adding a key at the record's own level. Other
  // anchors work the same way: repairs followed by feedback is the record's counter, while repairs
  // followed by a closing brace is the task's.
  const std::string tail = R"("feedback":"","commit_tree":null})";
  // A key may be absent, null or repeated, and the answers differ. The record's implemented,
  // repairs and feedback have defaults when absent but refuse null, while optional values such as
  // dag take null. A repeated known key is refused, even when one copy is spelled with an escape,
  // because names are compared after decoding; a repeated unknown key passes. Numbers must be
  // written as integers, so 1.0 and 1e2 fail although whole. Nesting is limited even under a key
  // that is ignored. The malformed row keeps 40 bytes and so ends inside the projectPath text,
  // after /home.
  const ReadCase cases[] = {
      {"the fresh record", kFreshRecord, ""},
      {"white space around it", " \n\t" + kFreshRecord + "\r\n ", ""},
      {"trailing text", kFreshRecord + "x", "trailing characters"},
      {"a second document", kFreshRecord + "{}", "trailing characters"},
      {"not an object", "[]", "invalid type: sequence"},
      {"defaults for implemented, repairs and feedback",
       edited(R"(,"implemented":false,"repairs":0,"feedback":"")", ""), ""},
      {"task missing", edited(R"("task":)" + kFreshTask + ",", ""), "missing field `task`"},
      {"request missing", edited(R"("request":)" + kFreshRequest + ",", ""), "missing field `request`"},
      {"source missing", edited(R"("source":"/home/u/p",)", ""), "missing field `source`"},
      {"base missing", edited(R"(,"base":"0123abcd")", ""), "missing field `base`"},
      {"base twice", edited(R"("base":"0123abcd")", R"("base":"0123abcd","base":"0123abcd")"), "duplicate field `base`"},
      {"a task key twice", edited(R"("stage":"queued")", R"("stage":"queued","stage":"coding")"), "duplicate field `stage`"},
      {"an unknown key twice", edited(tail, R"("x":1,"x":[],)" + tail), ""},
      {"feedback null", edited(R"("feedback":"")", R"("feedback":null)"), "invalid type: null"},
      {"implemented null", edited(R"("implemented":false)", R"("implemented":null)"), "invalid type: null"},
      {"repairs null", edited(R"("repairs":0,"feedback")", R"("repairs":null,"feedback")"), "invalid type: null"},
      {"dag null and commit_tree null", edited(R"({"task")", R"({"dag":null,"group_id":null,"task")"), ""},
      {"review_key null", edited(tail, R"("review_key":null,)" + tail), ""},
      {"repairs 255", edited(R"("repairs":0,"feedback")", R"("repairs":255,"feedback")"), ""},
      {"repairs 256", edited(R"("repairs":0,"feedback")", R"("repairs":256,"feedback")"), "expected u8"},
      {"repairs -1", edited(R"("repairs":0,"feedback")", R"("repairs":-1,"feedback")"), "expected u8"},
      {"repairs 1.0", edited(R"("repairs":0,"feedback")", R"("repairs":1.0,"feedback")"), "invalid type"},
      {"task repairs 256", edited(R"("reviewEngine":"agy","repairs":0)", R"("reviewEngine":"agy","repairs":256)"),
       "expected u8"},
      {"task durationMs 2^64", edited(R"("repairs":0})", R"("repairs":0,"durationMs":18446744073709551616})"),
       "expected u64"},
      {"task durationMs negative", edited(R"("repairs":0})", R"("repairs":0,"durationMs":-5})"), "expected u64"},
      {"task stage a number", edited(R"("stage":"queued")", R"("stage":3)"), "invalid type: integer `3`"},
      {"task worktree null, an extra key", edited(R"("worktree":null)", R"("worktree":null,"later":{"a":1})"), ""},
      {"task scheduled null", edited(R"("scheduled":false)", R"("scheduled":null)"), "invalid type: null"},
      {"task id missing", edited(R"("id":"t-1",)", ""), "missing field `id`"},
      {"request autoCommit missing", edited(R"(,"autoCommit":false)", ""), "missing field `autoCommit`"},
      {"request acceptance null", edited(R"("reviewFallbackModel":null})", R"("reviewFallbackModel":null,"acceptance":null})"),
       "invalid type: null"},
      {"request command not a list", edited(R"([["cargo","test"],)", R"(["cargo test",)"), "invalid type: string"},
      {"request argument a number", edited(R"(["cargo","test"])", R"(["cargo",1])"), "invalid type: integer"},
      {"request goal twice", edited(R"({"goal":"修复登录","scope")", R"({"goal":"a","goal":"b","scope")"),
       "duplicate field `goal`"},
      {"dependencies -1", edited(R"({"task")", R"({"dag":{"dependencies":[-1],"integration":false,"input":"","output":"","verified":""},"task")"),
       "expected u64"},
      {"dependencies 0.5", edited(R"({"task")", R"({"dag":{"dependencies":[0.5],"integration":false,"input":"","output":"","verified":""},"task")"),
       "invalid type: floating point"},
      {"dependencies 1e2", edited(R"({"task")", R"({"dag":{"dependencies":[1e2],"integration":false,"input":"","output":"","verified":""},"task")"),
       "invalid type"},
      {"step without verified", edited(R"({"task")", R"({"dag":{"dependencies":[],"integration":false,"input":"","output":""},"task")"),
       "missing field `verified`"},
      {"malformed", kFreshRecord.substr(0, 40), "EOF while parsing"},
      {"a key and a text written with escapes", edited(R"("stage":"queued")", R"("st\u0061ge":"queu\u0065d\n")"), ""},
      {"an escaped key repeating another", edited(R"("base":"0123abcd")", R"("base":"0123abcd","b\u0061se":"x")"),
       "duplicate field `base`"},
      {"a trailing comma", edited(R"("commit_tree":null})", R"("commit_tree":null,})"), "trailing comma"},
      {"a cut character in a text", edited("等待后台执行", "等待\xE5\x90"), "at line 1 column"},
      {"a byte-order mark first", "\xEF\xBB\xBF" + kFreshRecord, "expected value"},
      {"an unknown key nested too deep", edited(tail, R"("x":)" + std::string(130, '[') + std::string(130, ']') + "," + tail),
       "recursion limit exceeded"},
  };
  for (const ReadCase& c : cases) {
    auto got = d::deserialize_delivery_record(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error();
    } else {
      // An assertion, because the next line needs an error to read; a row wrongly accepted ends
      // the whole test, and the rows after it are not tried.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_NE(got.error().find(c.error), std::string::npos) << c.name << ": " << got.error();
    }
    // The text reader reads straight from the text; reading a tree the caller keeps must give the
    // same record or the same words, and leave the tree as it was.
    auto tree = json::parse(c.text);
    // Text that is not valid JSON gives no tree to read, so those rows end with the check above.
    if (!tree) continue;
    // Taken before the tree is read, so that a reader moving texts out of the caller's tree would
    // show up as a difference.
    const std::string before = json::to_compact(json::to_nlohmann(*tree));
    std::string kept;
    // This reader throws where the text reader returns an error. Both outcomes are turned into one
    // string, the rewritten record or the error's words, so a single comparison covers success and
    // failure.
    try {
      kept = d::serialize_delivery_record(d::read_delivery_record(*tree)).value();
    } catch (const json::ReadError& e) {
      kept = e.what();
    }
    EXPECT_EQ(kept, got ? d::serialize_delivery_record(*got).value() : got.error()) << c.name;
    EXPECT_EQ(json::to_compact(json::to_nlohmann(*tree)), before) << c.name;
  }
}

TEST(DeliveryRecords, AbsentValuesReadAsTheirDefaultsAndUnknownKeysAreNotWrittenBack) {
  auto r = d::deserialize_delivery_record(
      edited(R"(,"implemented":false,"repairs":0,"feedback":"")", R"(,"later":true)"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->implemented);
  EXPECT_EQ(r->repairs, 0);
  EXPECT_EQ(r->feedback, "");
  EXPECT_FALSE(r->commit_tree.has_value());
  EXPECT_TRUE(r->request.acceptance.empty());
  // The defaults are written out in full, so the text equals the fresh record again, and the
  // unknown key is gone.
  EXPECT_EQ(d::serialize_delivery_record(*r).value(), kFreshRecord);

  auto task = d::deserialize_delivery_task(R"({"id":"a","projectPath":"p","goal":"g","stage":"ready","detail":"",)"
                                           R"("extra":[1,2],"repairs":null})");
  ASSERT_TRUE(task.ok()) << task.error();
  // The task's repairs differs from the record's: null is allowed and means unset, not 0. The key
  // is then left out of the written task, while worktree and its neighbours return as null.
  EXPECT_FALSE(task->repairs.has_value());
  EXPECT_EQ(d::serialize_delivery_task(*task),
            R"({"id":"a","projectPath":"p","goal":"g","stage":"ready","detail":"","worktree":null,"commit":null,)"
            R"("verification":null,"review":null,"scheduled":false})");
}

TEST(DeliveryRecords, TheConfirmedRequestKeyIsTheWrittenRequestAndChangesWithIt) {
  d::Request q = fresh_request();
  const std::string key = d::confirmed_request_key("/home/u/p", "/home/u/p-wt", "0123abcd", q);
  // The key is a JSON array of the three texts and the request as it is stored, so any change to
  // the written form of a request also changes its key.
  EXPECT_EQ(key, R"(["/home/u/p","/home/u/p-wt","0123abcd",)" + kFreshRequest + "]");
  q.acceptance = {"多一条"};
  EXPECT_NE(d::confirmed_request_key("/home/u/p", "/home/u/p-wt", "0123abcd", q), key);
  // Only the last character of the base differs, d against e, with the request back in its first
  // form.
  EXPECT_NE(d::confirmed_request_key("/home/u/p", "/home/u/p-wt", "0123abce", fresh_request()), key);
}

TEST(DeliveryRecords, ActiveStagesAreTheFiveThatARunnerOwns) {
  for (const char* s : {d::stage::kQueued, d::stage::kCoding, d::stage::kVerifying, d::stage::kReviewing,
                        d::stage::kCommitting}) {
    EXPECT_TRUE(d::is_active_stage(s)) << s;
  }
  // Inactive does not mean finished: waiting, paused and interrupted tasks are here too. The
  // fixture's wait_finished ends on any of these stages, so moving one to the active list would
  // make its waits run out.
  for (const char* s : {d::stage::kWaiting, d::stage::kReady, d::stage::kCompleted, d::stage::kIntegrated,
                        d::stage::kPaused, d::stage::kCanceled, d::stage::kInterrupted}) {
    EXPECT_FALSE(d::is_active_stage(s)) << s;
  }
}

}  // namespace
}  // namespace quelt_test
