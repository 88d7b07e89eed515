// Reading expert presets: the store's strict form and the validation run before every use.
#include "agents/experts.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <thread>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace ag = quelt_lib::agents;
namespace fs = std::filesystem;
namespace qc = quelt_lib::core;

// Every test built on this fixture starts from a fresh temporary home holding one registered
// project. The constructor reports a failed save with EXPECT because GoogleTest's ASSERT macros
// return from the function, which a constructor does not allow.
class Experts : public ::testing::Test {
 public:
  TempHome home;
  // Declared after home because members are initialised in declaration order and this one calls
  // home.root(). The folder does not exist yet, so the weak form is needed: plain canonical fails
  // on a missing path. Resolving links here lets tests compare root.string() directly with
  // resolved folders.
  fs::path root = fs::weakly_canonical(home.root() / "project");

  Experts() {
    fs::create_directories(root / "sub");
    quelt_lib::Config config = quelt_lib::default_config();
    // Registers the project under the exact text of root; a lookup with any other spelling is
    // refused as unregistered.
    config.projects.push_back({root.string(), "project", std::nullopt, false});
    EXPECT_TRUE(quelt_lib::save_config_json(config).ok());
  }

  // A preset that passes validation unchanged, so a test can alter one field and put the outcome
  // down to that field. Tests that save it as a new preset first clear the id, since an empty id
  // is what makes experts_save create one.
  ag::ExpertPreset preset() const {
    ag::ExpertPreset p;
    p.id = "e1";
    p.revision = "r1";
    p.name = "审查员";
    p.workingDir = ".";
    p.prompt = "看代码";
    p.permission = "standard";
    p.output = "列表";
    return p;
  }
  // ASSERT_TRUE returns from this helper alone: a failed write is recorded as a failure, but the
  // calling test runs on. Callers pass paths whose folders do not exist yet and rely on
  // atomic_write to create them.
  void write(const fs::path& path, const std::string& text) { ASSERT_TRUE(qc::atomic_write(path, text).ok()); }
};

TEST_F(Experts, StoreIsReadStrictly) {
  // With nothing saved yet the store loads as empty. That differs from a file that exists but is
  // empty or blank, which the cases below expect to be refused.
  EXPECT_TRUE(ag::experts_store_load()->empty());
  // Left without its closing brace so that a case can append further members before ending the
  // object.
  const std::string good = R"({"id":"e1","revision":"r","name":"n","workingDir":".","prompt":"p","model":"",)"
                           R"("skills":[],"mcp":[],"permission":"plan","output":"o")";
  struct Case {
    std::string text;
    bool ok;
  };
  // After the valid text come an empty file, a blank one, missing members, an unknown member, a
  // repeated key and a wrong type. For the last, cutting three characters removes "o" with its
  // quotes, so the member becomes "output":1.
  const Case cases[] = {
      {"{\"" + root.string() + "\": [" + good + "}]}", true},
      {"", false},
      {"   ", false},
      {"{\"p\": [{\"id\":\"e1\"}]}", false},
      {"{\"p\": [" + good + ",\"extra\":1}]}", false},
      {"{\"p\": [" + good + ",\"id\":\"again\"}]}", false},
      {"{\"p\": [" + good.substr(0, good.size() - 3) + "1}]}", false},
  };
  for (const Case& c : cases) {
    write(ag::experts_path(), c.text);
    auto store = ag::experts_store_load();
    ASSERT_EQ(store.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(store.error().starts_with("专家配置损坏：")) << store.error();
    }
  }
  // The last case left a damaged file behind, so a valid store has to be written before the
  // lookups.
  write(ag::experts_path(), "{\"" + root.string() + "\": [" + good + "}]}");
  auto found = ag::find_expert_preset(root.string(), "e1");
  ASSERT_TRUE(found.ok()) << found.error();
  // The lookup hands back the folder resolved against the project: the stored "." becomes the root
  // path.
  EXPECT_EQ(found->workingDir, root.string());
  EXPECT_EQ(ag::find_expert_preset(root.string(), "e2").error(), "专家不存在或已删除，请重新选择");
  // A trailing slash names the same folder on disk, yet the project is matched by its text and so
  // is not found.
  EXPECT_EQ(ag::find_expert_preset(root.string() + "/", "e1").error(), "专家所属项目未登记");
}

TEST_F(Experts, ValidationChecksInOrder) {
  fs::create_directories(home.root() / "outside");
  // The path root/escape looks as if it lies inside the project; following the link is what shows
  // that it does not.
  fs::create_directory_symlink(home.root() / "outside", root / "escape");
  write(root / "file.txt", "x");
  write(home.home() / ".gemini/config/skills/global-skill/SKILL.md", "---\nname: g\n---\n");
  write(root / "sub/.agents/skills/.disabled/off/SKILL.md", "x");
  write(root / "sub/.agents/skills/on/SKILL.md", "x");
  // "remote" has a blank command but a url, and a case below expects it to count as usable.
  write(home.home() / ".gemini/config/mcp_config.json",
        R"({"mcpServers":{"g":{"command":"x"},"shadowed":{"command":"x"},"remote":{"command":" ","url":"https://m"}}})");
  // The folder's "shadowed" entry must win over the enabled global one of the same name. "texty"
  // gives disabled as the text "no", which makes the entry invalid rather than enabled.
  write(root / "sub/.agents/mcp_config.json",
        R"({"mcpServers":{"shadowed":{"command":"x","disabled":true},"texty":{"command":"x","disabled":"no"}}})");
  const std::string incomplete = "请填写名称、目录、角色提示和输出格式，提示总长不超过 24000 字节";
  struct Case {
    std::string name;
    std::function<void(ag::ExpertPreset&)> change;
    std::string expected;  // "" : valid
  };
  // Bytes the preamble needs besides the prompt: 15 + 9 for the role label and name, 15 + 6 for
  // the output label and text, and two line breaks, 47 in all. The longest accepted prompt below
  // is then 23950 letters plus one three-byte character, giving 24000.
  const size_t fixed = ag::expert_preamble(preset()).size() - preset().prompt.size();
  // Cases about the folder's own skills and servers move to "sub", where those files were written.
  // The skill "on" is also requested from the project root, where it must not be found.
  const Case cases[] = {
      {"as it is", [](auto&) {}, ""},
      {"readonly", [](auto& p) { p.permission = "readonly"; }, "当前 CLI 无法保证严格只读，已拒绝执行。计划模式也允许写入。"},
      {"a mode in other letters", [](auto& p) { p.permission = "Plan"; }, "当前 CLI 无法执行该权限限制"},
      {"a blank name", [](auto& p) { p.name = " \t"; }, incomplete},
      {"a blank folder", [](auto& p) { p.workingDir = ""; }, incomplete},
      {"a model like an option", [](auto& p) { p.model = "-x"; }, incomplete},
      // Counted in UTF-8 bytes: the last character is three of them.
      {"a preamble of 24000 bytes", [&](auto& p) { p.prompt = std::string(24000 - fixed - 3, 'p') + "字"; }, ""},
      {"one byte more", [&](auto& p) { p.prompt = std::string(24001 - fixed - 3, 'p') + "字"; }, incomplete},
      {"a missing folder", [](auto& p) { p.workingDir = "nope"; }, "专家工作目录不可用："},
      {"the parent folder", [](auto& p) { p.workingDir = ".."; }, "工作目录必须位于当前项目内"},
      {"a file", [](auto& p) { p.workingDir = "file.txt"; }, "工作目录必须位于当前项目内"},
      {"a link out of the project", [](auto& p) { p.workingDir = "escape"; }, "工作目录必须位于当前项目内"},
      {"an absolute folder inside", [&](auto& p) { p.workingDir = (root / "sub").string(); }, ""},
      {"skills that are there", [](auto& p) { p.workingDir = "sub"; p.skills = {"global-skill", "on"}; }, ""},
      {"a disabled skill", [](auto& p) { p.workingDir = "sub"; p.skills = {"off"}; }, "技能不存在或已停用：off"},
      {"a skill of another folder", [](auto& p) { p.skills = {"on"}; }, "技能不存在或已停用：on"},
      {"servers that are usable", [](auto& p) { p.workingDir = "sub"; p.mcp = {"g", "remote"}; }, ""},
      {"a folder's disabled server hides the global one",
       [](auto& p) { p.workingDir = "sub"; p.mcp = {"shadowed"}; }, "MCP 服务不存在、配置无效或已停用：shadowed"},
      {"disabled given as text", [](auto& p) { p.workingDir = "sub"; p.mcp = {"texty"}; },
       "MCP 服务不存在、配置无效或已停用：texty"},
      {"a gateway model while the gateway is off", [](auto& p) { p.model = "wrenko/m"; }, "模型不可用：wrenko/m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    ag::ExpertPreset p = preset();
    c.change(p);
    auto result = ag::expert_validate_and_build(root.string(), p);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      // Compared as a prefix because some messages, such as the one for a missing folder, carry
      // further detail after the colon.
      EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    }
  }
}

TEST_F(Experts, GatewayModelWhileOffContactsNothing) {
  // A real listener, so that a request sent by mistake would be recorded instead of failing
  // unnoticed.
  LoopbackServer gateway;
  quelt_lib::Config config = quelt_lib::load_app_config();
  config.settings.wrenko.enabled = false;
  config.settings.wrenko.baseUrl = "http://127.0.0.1:" + std::to_string(gateway.port());
  // Validation receives just the project and the preset, so the gateway settings have to reach it
  // through the saved configuration.
  ASSERT_TRUE(quelt_lib::save_config_json(config).ok());
  ag::ExpertPreset p = preset();
  p.model = "wrenko/m";
  EXPECT_EQ(ag::expert_validate_and_build(root.string(), p).error(), "模型不可用：wrenko/m");
  // The error text alone would not show whether the gateway had been asked first.
  EXPECT_TRUE(gateway.requests().empty());
}

// Dereferences the result unchecked, so the store file must already exist: call it after a
// successful save.
std::string file_text() { return *qc::read_file(ag::experts_path()); }

// Checks the shape alone: 36 characters, dashes at 8, 13, 18 and 23, lowercase hex digits
// elsewhere. Version and variant digits are not examined.
bool is_uuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The casts matter because the character functions are undefined for negative values, which a
    // plain char may hold.
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i])) || std::isupper(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

TEST(ExpertStoreText, WrittenFormByteForByte) {
  ag::ExpertStore store;
  ag::ExpertPreset p;
  p.id = "i";
  p.revision = "r";
  p.name = "名\"引\\";
  p.workingDir = ".";
  p.prompt = "a\nb\t\x01/";
  p.skills = {"s1", "s2"};
  p.permission = "plan";
  p.output = "o";
  // Inserted out of order on purpose: the text must list projects by byte value, so the key
  // starting with /\xc3 comes after /b.
  store["/b"] = {p};
  store["/a"] = {};
  store["/\xc3\xa9"] = {};
  // Empty members such as model and mcp are written out too, since the strict reader refuses a
  // preset with members missing. No line break follows the last brace.
  EXPECT_EQ(ag::experts_store_text(store),
            "{\n"
            "  \"/a\": [],\n"
            "  \"/b\": [\n"
            "    {\n"
            "      \"id\": \"i\",\n"
            "      \"revision\": \"r\",\n"
            "      \"name\": \"名\\\"引\\\\\",\n"
            "      \"workingDir\": \".\",\n"
            "      \"prompt\": \"a\\nb\\t\\u0001/\",\n"
            "      \"model\": \"\",\n"
            "      \"skills\": [\n"
            "        \"s1\",\n"
            "        \"s2\"\n"
            "      ],\n"
            "      \"mcp\": [],\n"
            "      \"permission\": \"plan\",\n"
            "      \"output\": \"o\"\n"
            "    }\n"
            "  ],\n"
            "  \"/\xc3\xa9\": []\n"
            "}");
  EXPECT_EQ(ag::experts_store_text({}), "{}");
}

TEST_F(Experts, SavedStoreReadsBackStrictly) {
  ag::ExpertPreset p = preset();
  p.id.clear();
  // A revision supplied with a new preset must be replaced by a generated one.
  p.revision = "ignored";
  p.mcp = {};
  ASSERT_TRUE(ag::experts_save(root.string(), p).ok());
  auto listed = ag::experts_list_for_project(root.string());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const ag::ExpertPreset& saved = listed->front();
  EXPECT_TRUE(is_uuid(saved.id)) << saved.id;
  EXPECT_TRUE(is_uuid(saved.revision)) << saved.revision;
  EXPECT_NE(saved.revision, "ignored");
  EXPECT_EQ(saved.workingDir, ".") << "stored as entered, not resolved";
  // Loading the file and writing it again must give the same bytes.
  EXPECT_EQ(file_text(), ag::experts_store_text(*ag::experts_store_load()));
}

TEST_F(Experts, StaleRevisionsAndNamesLeaveTheFileAlone) {
  ag::ExpertPreset first = preset();
  first.id.clear();
  ASSERT_TRUE(ag::experts_save(root.string(), first).ok());
  ag::ExpertPreset second = preset();
  second.id.clear();
  second.name = "另一位";
  ASSERT_TRUE(ag::experts_save(root.string(), second).ok());
  std::vector<ag::ExpertPreset> listed = *ag::experts_list_for_project(root.string());
  // A copy kept from before the edit; its revision goes stale once the edit is saved and serves as
  // the outdated one below.
  const ag::ExpertPreset stored = listed[0];

  // An edit with the listed revision moves the preset to the end and renews its revision.
  ag::ExpertPreset edited = stored;
  edited.prompt = "新的提示";
  ASSERT_TRUE(ag::experts_save(root.string(), edited).ok());
  listed = *ag::experts_list_for_project(root.string());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].id, stored.id);
  EXPECT_NE(listed[1].revision, stored.revision);
  EXPECT_EQ(listed[1].prompt, "新的提示");
  EXPECT_EQ(listed[0].name, "另一位");

  const std::string before = file_text();
  ag::ExpertPreset padded = preset();
  padded.id.clear();
  // The padding is ignored when names are compared, so this collides with the edited preset, which
  // kept its name.
  padded.name = "  审查员\t";
  ag::ExpertPreset cased = preset();
  cased.id.clear();
  cased.name = "另一位";
  // The calls run in order while the list is built, before any result is checked. Deleting an
  // unknown id reports the same error as a stale revision. The last entry passes a current id and
  // revision, leaving the project path as the sole reason for refusal.
  const std::vector<std::pair<std::string, qc::Status>> refused = {
      {"专家已变更，请重新加载", ag::experts_save(root.string(), stored)},
      {"专家已变更，请重新加载", ag::experts_delete(root.string(), stored.id, stored.revision)},
      {"专家已变更，请重新加载", ag::experts_delete(root.string(), "nobody", "r")},
      {"当前项目已有同名专家", ag::experts_save(root.string(), padded)},
      {"当前项目已有同名专家", ag::experts_save(root.string(), cased)},
      {"专家所属项目未登记", ag::experts_delete(root.string() + "/", listed[1].id, listed[1].revision)},
  };
  for (const auto& [expected, status] : refused) {
    ASSERT_FALSE(status.ok()) << expected;
    EXPECT_EQ(status.error(), expected);
  }
  EXPECT_EQ(file_text(), before);

  // Letter case makes another name; its own name is kept by a re-save.
  ag::ExpertPreset upper = preset();
  upper.id.clear();
  upper.name = "Reviewer";
  ASSERT_TRUE(ag::experts_save(root.string(), upper).ok());
  // The id copied from upper is still empty, so this saves a second preset rather than editing the
  // first.
  ag::ExpertPreset lower = upper;
  lower.name = "reviewer";
  EXPECT_TRUE(ag::experts_save(root.string(), lower).ok());
  listed = *ag::experts_list_for_project(root.string());
  ag::ExpertPreset resaved = listed.back();
  EXPECT_TRUE(ag::experts_save(root.string(), resaved).ok());

  // Deleting every preset keeps the project's member, empty.
  listed = *ag::experts_list_for_project(root.string());
  // The revisions were all listed before the loop, so this also needs a delete to leave the
  // revisions of the remaining presets unchanged.
  for (const ag::ExpertPreset& p : listed) {
    ASSERT_TRUE(ag::experts_delete(root.string(), p.id, p.revision).ok());
  }
  EXPECT_EQ(file_text(), "{\n  \"" + root.string() + "\": []\n}");
}

TEST_F(Experts, TwoConcurrentSavesBothLand) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector needs no
  // lock.
  std::vector<qc::Status> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // i is captured by value because the loop changes it while threads run; the captured
    // references stay valid until the joins below.
    threads.emplace_back([&, i] {
      ag::ExpertPreset p = preset();
      p.id.clear();
      // Names must differ, or the duplicate check would refuse all but one save.
      p.name = "专家" + std::to_string(i);
      results[i] = ag::experts_save(root.string(), p);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const qc::Status& r : results) EXPECT_TRUE(r.ok()) << r.error();
  // If two saves read the same old store, the later write would drop the other's preset and the
  // count would fall below eight.
  EXPECT_EQ(ag::experts_list_for_project(root.string())->size(), results.size());
}

TEST_F(Experts, ALockLeftByAnExceptionStaysBroken) {
  // The statement runs in a child process, because the lock stays broken for the rest of the
  // process and would fail later tests. The child exits with 0 when both save and delete report
  // the broken lock and no store file has appeared.
  EXPECT_EXIT(
      {
        try {
          (void)ag::with_experts_lock([]() -> qc::Status { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
        }
        ag::ExpertPreset p = preset();
        p.id.clear();
        const qc::Status save = ag::experts_save(root.string(), p);
        const qc::Status del = ag::experts_delete(root.string(), "e1", "r1");
        const bool broken = !save.ok() && save.error() == ag::kExpertsLockBroken && !del.ok() &&
                            del.error() == ag::kExpertsLockBroken && !qc::read_file(ag::experts_path()).ok();
        std::exit(broken ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ExpertPreamble, NamePromptSkillsServersOutput) {
  ag::ExpertPreset p;
  p.name = "n";
  p.prompt = "p";
  p.output = "o";
  // Without skills or servers their lines are left out entirely, not written empty.
  EXPECT_EQ(ag::expert_preamble(p), "专家角色：n\np\n输出格式：o");
  p.skills = {"a", "b"};
  p.mcp = {"x"};
  EXPECT_EQ(ag::expert_preamble(p), "专家角色：n\np\n请加载技能：a、b\n请使用 MCP 服务：x\n输出格式：o");
}

}  // namespace
}  // namespace quelt_test
