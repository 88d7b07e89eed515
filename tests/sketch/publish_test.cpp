/*
 * Drives the plan, deploy and revoke cycle against a folder that plays the remote server. A plan
 * inspects both sides and returns a token; a deploy presents that token with the same request and
 * returns a receipt; a revoke presents the receipt to remove the published folder. Ownership lives
 * in a marker file inside that folder, and a lock folder beside it guards deploys and revokes.
 * Tests change local files, the server entry, the marker or the lock between the steps and check
 * which step refuses and what is left behind.
 */
#include "sketch/publish.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "publish_fixture.hpp"

namespace {

using namespace quelt_test;
using namespace quelt_lib::sketch;
namespace fs = std::filesystem;

// These carry the "error: " prefix that the helpers put before a failure, so they compare with a
// whole answer.
constexpr const char kRefused[] = "error: 目标目录归属未知或属于其他项目，已拒绝发布";
constexpr const char kChanged[] = "error: 发布内容或目标已变化，请重新预检";
constexpr const char kRevokeRefused[] = "error: 目录归属或发布版本不符，已拒绝撤回";

class PublishFlowTest : public PublishTest {
 protected:
  // Read afresh on each call, so a deploy sends the same request as its plan and differences come
  // from files or the server entry.
  PrototypePlanReq req(const std::string& slug = "demo") { return {"srv_test", slug, local.string()}; }
  // A failed plan is recorded as a test failure and yields an empty plan, whose empty token a
  // later deploy turns down.
  PublishPlan plan(const std::string& slug = "demo") {
    auto p = prototype_plan(*state, req(slug));
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? *p : PublishPlan{};
  }
  std::string plan_answer(const std::string& slug = "demo") { return answer_of(prototype_plan(*state, req(slug))); }
  // Only the token is carried over from the plan. The folder and target are looked at again, which
  // is how a change in between comes to light.
  quelt_lib::core::Result<PrototypeDeployResult> deploy(const std::string& token, const std::string& slug = "demo") {
    return prototype_deploy(*state, {token, req(slug)});
  }
  PrototypeDeployResult publish(const std::string& slug = "demo") {
    auto r = deploy(plan(slug).token, slug);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : PrototypeDeployResult{};
  }
  // Success has a message of its own that tests compare, so it is returned unchanged and only
  // failures get the prefix.
  std::string revoke(const std::string& receipt, const std::string& slug = "demo") {
    auto r = prototype_revoke(*state, "srv_test", slug, receipt);
    return r.ok() ? *r : "error: " + r.error();
  }
  fs::path published(const std::string& slug = "demo") { return remote / slug; }
  // The lock sits next to the published folder and not in it, so it can be held before that folder
  // exists.
  bool lock_held(const std::string& slug = "demo") { return fs::exists(remote / (".quelt-lock-" + slug)); }
  // The first half binds the target and the local folder path, so it is this project's own. The
  // second half is filler: enough for a plan to accept the folder, but matching no receipt.
  std::string own_marker() {
    return owner_hash(publish_identity(target()), local.string()) + "." + std::string(64, 'b');
  }
};

TEST_F(PublishFlowTest, ProbeAnswers) {
  const PublishPlan fresh = plan();
  EXPECT_EQ(fresh.probeAnswer, "absent");
  EXPECT_EQ(fresh.target, "tester@box:22:" + remote.string() + "/demo");
  EXPECT_EQ(fresh.overwrite, 0u);
  EXPECT_EQ(fresh.remove, 0u);
  EXPECT_EQ(fresh.token.size(), 64u);
  EXPECT_FALSE(fs::exists(published())) << "a plan writes nothing";

  write_file(published(), "a file");
  EXPECT_EQ(plan_answer(), kRefused);
  fs::remove(published());
  fs::create_directories(published());
  EXPECT_EQ(plan_answer(), kRefused) << "no marker";
  // 128 bytes, one short of the 129 that 64, a dot and 64 add up to.
  write_file(published() / ".quelt-prototype", std::string(128, 'a'));
  EXPECT_EQ(plan_answer(), kRefused) << "a marker of another size";
  // The size and shape are right here, so only the owner half can cause the refusal.
  write_file(published() / ".quelt-prototype", std::string(64, 'c') + "." + std::string(64, 'b'));
  EXPECT_EQ(plan_answer(), kRefused) << "another owner";
  write_file(published() / ".quelt-prototype", own_marker());
  EXPECT_EQ(plan().probeAnswer, own_marker());
  write_file(root / "elsewhere-marker", own_marker());
  fs::remove(published() / ".quelt-prototype");
  // The content behind the link is the very marker accepted above; being a link is what gets it
  // refused.
  fs::create_symlink(root / "elsewhere-marker", published() / ".quelt-prototype");
  EXPECT_EQ(plan_answer(), kRefused) << "a linked marker";
  fs::remove_all(published());
  fs::create_directories(root / "real");
  write_file(root / "real" / ".quelt-prototype", own_marker());
  // A linked folder fails as a remote error and not as an ownership refusal, even with a good
  // marker inside.
  fs::create_directory_symlink(root / "real", published());
  EXPECT_TRUE(plan_answer().starts_with("error: 远端操作失败，请检查连接、根目录")) << "a linked folder";
}

TEST_F(PublishFlowTest, LocalFolderChecks) {
  PrototypePlanReq r = req();
  for (const auto& [dir, error] : std::vector<std::pair<std::string, std::string>>{
           {(root / "missing").string(), "待发布的本地静态目录不存在"},
           {"/", "请选择包含 index.html 的静态产物目录"},
           {(local / "pages").string(), "请选择包含 index.html 的静态产物目录"}}) {
    r.localDir = dir;
    EXPECT_EQ(answer_of(prototype_plan(*state, r)), "error: " + error) << dir;
  }
  // The three local faults above were found before any remote call was made.
  EXPECT_EQ(ssh_calls(), 0u);
  // The link points to a file within the same folder, and it is still refused.
  fs::create_symlink(local / "index.html", local / "pages" / "link.html");
  EXPECT_EQ(plan_answer(), "error: 发布目录不能包含符号链接或特殊文件");
  fs::remove(local / "pages" / "link.html");
  ::mkfifo((local / "pages" / "fifo").c_str(), 0600);
  EXPECT_EQ(plan_answer(), "error: 发布目录不能包含符号链接或特殊文件");
  fs::remove(local / "pages" / "fifo");
  fs::create_symlink(local / "index.html", local / "node_modules" / "link");  // skipped whole
  EXPECT_EQ(plan_answer(), "ok");
}

TEST_F(PublishFlowTest, TheTokenFollowsServerFilesAndFolder) {
  const std::string base = plan().token;
  EXPECT_EQ(plan().token, base) << "nothing changed";
  // Both files are on the list of names left out of a publish, so their content must not disturb
  // the token.
  write_file(local / ".env", "SECRET=2");
  write_file(local / "node_modules" / "x.js", "y");
  EXPECT_EQ(plan().token, base) << "skipped names are not bound";
  // Even the display name is bound, although it has no effect on where the files go.
  server().name = "另一个名字";
  EXPECT_NE(plan().token, base);
  server().name = "测试服";
  fs::rename(local / "pages" / "a.html", local / "pages" / "b.html");
  EXPECT_NE(plan().token, base) << "a renamed file";
  fs::rename(local / "pages" / "b.html", local / "pages" / "a.html");
  // Undoing the rename brings the old token back, so it depends on names and content and not on
  // how often a plan ran.
  EXPECT_EQ(plan().token, base);
  const fs::path moved = root / "moved";
  fs::rename(local, moved);
  // Built by hand because req() always names the old folder, which has just been moved away.
  auto p = prototype_plan(*state, {"srv_test", "demo", moved.string()});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_NE(p->token, base) << "a moved folder is another owner";
}

TEST_F(PublishFlowTest, FirstPublishThenRedeployThenRevoke) {
  EXPECT_EQ(answer_of(deploy("")), "error: 请先预检");
  EXPECT_EQ(answer_of(deploy("zz")), "error: 请先预检");
  EXPECT_EQ(ssh_calls(), 0u);

  const PrototypeDeployResult first = publish();
  // 101 characters are 64, a dot and 36.
  EXPECT_EQ(first.receipt.size(), 101u);
  EXPECT_EQ(first.serverId, "srv_test");
  EXPECT_EQ(first.slug, "demo");
  // The configured base ends in two slashes; they are reduced to the one before the slug.
  EXPECT_EQ(first.publicUrl, "https://p.example.com/demo/");
  EXPECT_EQ(first.log, "已同步 " + local.string() + " -> tester@box:22:" + remote.string() + "/demo");
  EXPECT_EQ(read_file_text(published() / "index.html"), "<h1>hi</h1>");
  EXPECT_EQ(read_file_text(published() / "pages" / "a.html"), "a");
  EXPECT_FALSE(fs::exists(published() / ".env"));
  EXPECT_FALSE(fs::exists(published() / "node_modules"));
  // The marker is not the receipt itself but is derived from it and the target's identity, so a
  // receipt can be checked against the folder later.
  EXPECT_EQ(read_file_text(published() / ".quelt-prototype"), *seal_receipt(first.receipt, publish_identity(target())));
  EXPECT_FALSE(lock_held());

  // A changed file and a removed one are counted; the marker is neither.
  write_file(local / "index.html", "<h1>hi again</h1>");
  fs::remove(local / "pages" / "a.html");
  const PublishPlan again = plan();
  // index.html differs and is overwritten; pages/a.html is gone locally and will be removed. A
  // count of 2 for removals would mean the marker had been included.
  EXPECT_EQ(again.overwrite, 1u);
  EXPECT_EQ(again.remove, 1u);
  const auto second = deploy(again.token);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(second->receipt, first.receipt);
  EXPECT_FALSE(fs::exists(published() / "pages" / "a.html"));

  // The redeploy wrote a new marker, which the first receipt no longer matches. The folder must
  // survive this attempt.
  EXPECT_EQ(revoke(first.receipt), kRevokeRefused) << "a redeploy voids the old receipt";
  EXPECT_TRUE(fs::exists(published()));
  EXPECT_EQ(revoke(second->receipt), "已从测试服移除 " + remote.string() + "/demo");
  EXPECT_FALSE(fs::exists(published()));
  EXPECT_EQ(revoke(second->receipt), kRevokeRefused) << "revoking twice";
  EXPECT_FALSE(lock_held());
}

TEST_F(PublishFlowTest, PublicAddressWithoutABase) {
  // Blanks and slashes trim away to nothing, so the address falls back to the ssh host and remote
  // path.
  server().publicBaseUrl = " / ";
  EXPECT_EQ(publish().publicUrl, "tester@box:" + remote.string() + "/demo/");
}

TEST_F(PublishFlowTest, AChangeSinceThePlanIsRefusedAndTheLockReleased) {
  const PublishPlan p = plan();
  std::string upper = p.token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case passes the format check that turned "zz" away, but it is not the same token, hence
  // the other message.
  EXPECT_EQ(answer_of(deploy(upper)), kChanged);
  write_file(local / "pages" / "a.html", "changed");
  // The refusal comes while no folder is published yet, and neither a folder nor the lock may be
  // left over.
  EXPECT_EQ(answer_of(deploy(p.token)), kChanged);
  EXPECT_FALSE(lock_held());
  EXPECT_FALSE(fs::exists(published()));
  const PublishPlan edited = plan();
  server().publicBaseUrl = "https://other.example.com";
  EXPECT_EQ(answer_of(deploy(edited.token)), kChanged) << "the server entry was edited";
}

TEST_F(PublishFlowTest, MalformedReceiptsMakeNoCall) {
  // Three shapes: empty, a full first part with a bad tail, and a short first part with a tail of
  // the right length.
  for (const std::string receipt : {std::string(""), std::string(64, 'a') + ".x", std::string("abc.") + std::string(36, '0')}) {
    EXPECT_EQ(revoke(receipt), "error: 无效发布回执");
  }
  EXPECT_EQ(ssh_calls(), 0u);
}

TEST_F(PublishFlowTest, AForeignLockIsKept) {
  const PrototypeDeployResult done = publish();
  fs::create_directories(remote / ".quelt-lock-demo");
  // The file inside shows whether the lock folder was left alone or removed and made anew.
  write_file(remote / ".quelt-lock-demo" / "theirs", "t");
  const std::string atLock = "error: 远端操作失败，请检查连接、根目录、发布锁及目录归属: ";
  // Only the start is compared, since the remote command's own text follows. The inner plan
  // succeeds despite the lock; the deploy is what stops at it.
  EXPECT_EQ(answer_of(deploy(plan().token)).substr(0, atLock.size()), atLock);
  EXPECT_EQ(revoke(done.receipt).substr(0, atLock.size()), atLock);
  EXPECT_EQ(read_file_text(remote / ".quelt-lock-demo" / "theirs"), "t");
  EXPECT_TRUE(fs::exists(published() / "index.html"));
  EXPECT_EQ(plan_answer(), "ok") << "plans take no lock";
}

TEST_F(PublishFlowTest, AFailedUnlockKeepsTheReceipt) {
  const PublishPlan p = plan();
  std::string error;
  {
    // Limited to this block so that the revoke further down can release its own lock again.
    ScopedEnv failUnlock("QUELT_STANDIN_SSH_FAIL_ON", "rmdir");
    error = answer_of(deploy(p.token));
  }
  const std::string head = std::string("error: ") + kUnlockFailed + "；回执: ";
  ASSERT_EQ(error.substr(0, head.size()), head);
  const std::string tail = "；地址: https://p.example.com/demo/";
  ASSERT_EQ(error.substr(error.size() - tail.size()), tail);
  // The receipt is whatever lies between the fixed head and tail. It reaches the caller only
  // through this error text, because the deploy as a whole counts as failed although the files are
  // in place.
  const std::string receipt = error.substr(head.size(), error.size() - head.size() - tail.size());
  EXPECT_EQ(receipt.size(), 101u);
  EXPECT_TRUE(lock_held());
  EXPECT_EQ(read_file_text(published() / ".quelt-prototype"), *seal_receipt(receipt, publish_identity(target())));
  // Once someone clears the lock, the kept receipt revokes the publish.
  fs::remove(remote / ".quelt-lock-demo");
  EXPECT_EQ(revoke(receipt), "已从测试服移除 " + remote.string() + "/demo");
  // A failed unlock after a failed step adds nothing.
  ScopedEnv failUnlock("QUELT_STANDIN_SSH_FAIL_ON", "rmdir");
  // The plan's token is now out of date, so the deploy fails before publishing anything. There is
  // no receipt to pass on, and the answer is the bare unlock message.
  write_file(local / "index.html", "changed");
  EXPECT_EQ(answer_of(deploy(p.token)), std::string("error: ") + kUnlockFailed);
}

TEST_F(PublishFlowTest, AnInterruptedDeployCanBeRepublishedByItsOwner) {
  const PrototypeDeployResult first = publish();
  // What a deploy that ended during the sync leaves: the owner's temporary marker.
  write_file(published() / ".quelt-prototype", own_marker());
  // The filler half of the marker does not fit the first receipt, so the old receipt cannot remove
  // a half-synced folder.
  EXPECT_EQ(revoke(first.receipt), kRevokeRefused);
  write_file(local / "index.html", "v2");
  // The owner half still matches, so a new plan accepts the folder and the deploy replaces the
  // marker with one that the new receipt can revoke.
  const PrototypeDeployResult again = publish();
  EXPECT_EQ(read_file_text(published() / "index.html"), "v2");
  EXPECT_TRUE(revoke(again.receipt).starts_with("已从测试服移除 "));
}

}  // namespace
