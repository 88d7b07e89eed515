/*
 * Checks the path of a test server's settings from JSON text, through validation and saving, to a
 * resolved publish target, and then what is built from that target: ssh and rsync arguments,
 * remote scripts, tree hashes and receipts. The rule tests call plain functions; the
 * ServerSaveTest ones share the fixture's state. There server() edits the stored entry in place
 * and target() resolves it afresh, so an edit must come before the target() call meant to see it.
 * A target taken earlier keeps its old values.
 */
#include "sketch/test_servers.hpp"

#include <gtest/gtest.h>

#include "publish_fixture.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "sketch/publish.hpp"

namespace {

using namespace quelt_test;
using namespace quelt_lib::sketch;
namespace json = quelt_lib::core::json;
namespace fs = std::filesystem;

// The text must be valid JSON, since value() is taken unchecked. A wrong shape inside it throws
// json::ReadError, which read_error turns into text.
std::vector<quelt_lib::PrototypeServerTarget> servers_of(const std::string& text) {
  return deserialize_prototype_servers(json::parse(text).value());
}

std::string read_error(const std::string& text) {
  try {
    servers_of(text);
    return "ok";
  } catch (const json::ReadError& e) {
    return e.what();
  }
}

// An entry may be an object, where unknown keys are ignored, or an array filled by position: id,
// name, host, port and so on. Fields left out get defaults, such as port 22. More than seven
// elements, a repeated key or null is an error.
TEST(PrototypeServerList, ObjectsOrShortArraysStrictly) {
  const auto read = servers_of(R"([{"name":"a","extra":1},["id1","b","h",2222],[]])");
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].name, "a");
  EXPECT_EQ(read[0].sshPort, 22);
  EXPECT_EQ(read[0].remoteRoot, "/var/www/prototypes");
  EXPECT_EQ(read[1].id, "id1");
  EXPECT_EQ(read[1].sshPort, 2222);
  // Writing always gives the object form with all seven fields, even for an entry read from a
  // short array.
  EXPECT_EQ(json::to_compact(serialize_prototype_servers({read[1]})),
            R"([{"id":"id1","name":"b","sshHost":"h","sshPort":2222,"identityFile":"","remoteRoot":"/var/www/prototypes","publicBaseUrl":""}])");
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"name":"a"})", "invalid type: map, expected a sequence"},
      {R"([["a","b","c",1,"d","e","f","g"]])", "invalid length 8"},
      {R"([{"name":"a","name":"b"}])", "duplicate field `name`"},
      {R"([{"name":null}])", "invalid type: null, expected a string"},
      {R"([{"sshPort":65536}])", "invalid value: integer `65536`, expected u16"},
      {R"([{"sshPort":"22"}])", "invalid type: string \"22\", expected u16"},
      {R"([{"sshPort":-1}])", "invalid value: integer `-1`, expected u16"},
  };
  // Compared only up to the length of the expected text, as the message may continue after it.
  for (const auto& c : bad) EXPECT_EQ(read_error(c.text).substr(0, std::string(c.error).size()), c.error) << c.text;
}

// Hosts are trimmed and then refused if they start with a dash, which ssh would take as an option,
// or hold a colon, a space or non-ASCII letters.
TEST(PrototypeServerRules, HostsRootsAndSlugs) {
  const struct {
    const char* host;
    const char* answer;
  } hosts[] = {
      {" deploy@web-1.example_x ", "deploy@web-1.example_x"},
      {"alias", "alias"},
      {"-oProxyCommand=x", nullptr},
      {"host:22", nullptr},
      {"a b", nullptr},
      {"主机", nullptr},
      {"  ", nullptr},
  };
  for (const auto& c : hosts) {
    EXPECT_EQ(answer_of(validate_ssh_host(c.host)), c.answer ? "ok" : std::string("error: ") + kBadSshHost) << c.host;
    if (c.answer) EXPECT_EQ(*validate_ssh_host(c.host), c.answer);
  }
  const struct {
    const char* root;
    // One trailing slash or several are removed but a double slash inside stays. "/" has nothing
    // left after that, so it gets the not-absolute message. Two dots are refused even inside a
    // name, as in a..b.
    const char* answer;  // the root, or the message
  } roots[] = {
      {"/var/www/prototypes/", "/var/www/prototypes"},
      {" /srv//site ", "/srv//site"},
      {"/a", "/a"},
      {"/var/www/原型", "/var/www/原型"},
      {"/", kRootNotAbsolute},
      {"///", kRootNotAbsolute},
      {"var/www", kRootNotAbsolute},
      {"", kRootNotAbsolute},
      {"/var/../etc", kRootUnsafe},
      {"/var/a..b", kRootUnsafe},
      {"/var/./www", kRootUnsafe},
      {"/var/www/.", kRootUnsafe},
      {"/var/my site", kRootUnsafe},
      {"/var/it's", kRootUnsafe},
      {"/var/$HOME", kRootUnsafe},
      {"/var/~x", kRootUnsafe},
  };
  for (const auto& c : roots) {
    auto r = validate_remote_root(c.root);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer) << c.root;
  }
  // 63 characters is the longest slug accepted; one more is refused. Slugs are trimmed and
  // lower-cased, and must start with a letter or digit.
  const std::string longest(63, 'a');
  const struct {
    std::string slug;
    const char* answer;
  } slugs[] = {
      {" Fresh-Mall ", "fresh-mall"}, {"a_b-1", "a_b-1"}, {"9lives", "9lives"}, {longest, longest.c_str()},
      {longest + "a", kBadSlug},      {"-x", kBadSlug},   {"_x", kBadSlug},     {"", kBadSlug},
      {"中文", kBadSlug},             {"a.b", kBadSlug},  {"a/b", kBadSlug},
  };
  for (const auto& c : slugs) {
    auto r = normalize_slug(c.slug);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer) << c.slug;
  }
}

class ServerSaveTest : public PublishTest {};

TEST_F(ServerSaveTest, SaveNormalisesEveryElementOrChangesNothing) {
  // The first entry needs a change in nearly each field: the host and URL are trimmed, the root
  // and URL lose trailing slashes and port 0 becomes 22. The name and key path keep their spaces.
  auto saved = prototype_servers_save(
      *state, servers_of(R"([{"name":" 甲 ","sshHost":" u@h ","remoteRoot":"/srv/p/","sshPort":0,"publicBaseUrl":" https://x/// ","identityFile":" ~/.ssh/k "},)"
                         R"({"name":"乙","sshHost":"h2","id":" "},{"name":"丙","sshHost":"h3","id":"keep me"}])"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const auto& list = state->config.value.settings.prototypeServers;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, " 甲 ");
  EXPECT_EQ(list[0].sshHost, "u@h");
  EXPECT_EQ(list[0].remoteRoot, "/srv/p");
  EXPECT_EQ(list[0].sshPort, 22);
  EXPECT_EQ(list[0].publicBaseUrl, "https://x");
  EXPECT_EQ(list[0].identityFile, " ~/.ssh/k ");
  EXPECT_EQ(list[2].id, "keep me");
  // A missing id and a blank one are both replaced by srv_ and eight lower-case hex digits, 12
  // characters in all. The id "keep me" is not blank, so it stays although it holds a space.
  for (size_t i : {0, 1}) {
    EXPECT_EQ(list[i].id.size(), 12u);
    EXPECT_EQ(list[i].id.substr(0, 4), "srv_");
    EXPECT_EQ(list[i].id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  }
  EXPECT_NE(list[0].id, list[1].id);
  EXPECT_EQ(*saved, serialize_prototype_servers(list));
  EXPECT_EQ(prototype_servers_list(*state), *saved);
  // Stored in config.json.
  const auto file = json::parse(read_file_text(quelt_lib::core::app_data_dir() / "config.json")).value();
  // Read back from disk to show that the save reached the file and not only the state in memory.
  EXPECT_EQ(json::to_compact(json::to_nlohmann(*json::member(*json::member(file, "settings"), "prototypeServers"))),
            json::to_compact(*saved));

  const struct {
    const char* list;
    std::string error;
  } bad[] = {
      {R"([{"name":"ok","sshHost":"h"},{"name":"  ","sshHost":"h"}])", "测试服务器名称不能为空"},
      {R"([{"name":"a","sshHost":"-h"}])", kBadSshHost},
      {R"([{"name":"a","sshHost":"h","remoteRoot":"/"}])", kRootNotAbsolute},
      {R"([{"name":"a","sshHost":"h","remoteRoot":"/a b"}])", kRootUnsafe},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(answer_of(prototype_servers_save(*state, servers_of(c.list))), "error: " + c.error) << c.list;
    // Still the three entries of the first save. In the first bad list the leading entry is valid,
    // so this also shows that a list is not stored in part.
    EXPECT_EQ(state->config.value.settings.prototypeServers.size(), 3u);
  }
  // An empty list is valid and clears the servers.
  EXPECT_EQ(answer_of(prototype_servers_save(*state, {})), "ok");
  EXPECT_TRUE(state->config.value.settings.prototypeServers.empty());
}

// Values in the stored settings may never have passed through a save, so resolving checks and
// normalises them again: port 0 becomes 22, and a bad root or host is refused.
TEST_F(ServerSaveTest, ResolutionReappliesTheRules) {
  const PublishTarget t = target(" Fresh-Mall ");
  EXPECT_EQ(t.slug, "fresh-mall");
  EXPECT_EQ(t.targetPath, remote.string() + "/fresh-mall");
  EXPECT_EQ(answer_of(resolve_publish_target(*state, "srv_other", "x")), std::string("error: ") + kNoSuchServer);
  server().sshPort = 0;
  EXPECT_EQ(target().server.sshPort, 22);
  server().remoteRoot = "/a b";  // written into the file by hand
  EXPECT_EQ(answer_of(resolve_publish_target(*state, "srv_test", "x")), std::string("error: ") + kRootUnsafe);
  // The root is put right first so that the host is the only thing left to refuse.
  server().remoteRoot = remote.string();
  server().sshHost = "-x";
  EXPECT_EQ(answer_of(resolve_publish_target(*state, "srv_test", "x")), std::string("error: ") + kBadSshHost);
}

TEST_F(ServerSaveTest, SshAndRsyncArgumentsAndThePrelude) {
  server().sshPort = 2200;
  // The spaces are removed when the arguments are built, not when the setting is saved. The quote
  // tests the quoting in rsync's -e string below.
  server().identityFile = "  /keys/it's  ";
  const PublishTarget t = target();
  // BatchMode makes ssh fail rather than wait for a password, and strict checking refuses a host
  // that known_hosts doesn't list.
  EXPECT_EQ(ssh_base_args(t), (std::vector<std::string>{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                                        "StrictHostKeyChecking=yes", "-p", "2200", "-i", "/keys/it's"}));
  // The prelude enters the root and stops unless the physical path equals the configured one, so a
  // root that is a symbolic link fails. The marker lies inside the slug's folder but the lock lies
  // beside it, so the lock doesn't depend on that folder existing.
  EXPECT_EQ(remote_prelude(t), "set -e\n"
                               "cd -P '" + remote.string() + "'\n"
                               "[ \"$(pwd -P)\" = '" + remote.string() + "' ] || exit 1\n"
                               "d='demo'\n"
                               "m=\"$d/.quelt-prototype\"\n"
                               "lock=\".quelt-lock-$d\"\n");
  const std::vector<std::string> excludes = {
      "--exclude=node_modules", "--exclude=private",  "--exclude=_private", "--exclude=隐私",
      "--exclude=隐私目录",     "--exclude=原始资料", "--exclude=敏感资料", "--exclude=敏感",
      "--exclude=secrets",      "--exclude=__private__", "--exclude=Thumbs.db", "--exclude=design-dump.json",
      "--exclude=design-dump-selected.json"};
  // rsync splits the -e string itself and reads a doubled quote inside quotes as one quote, hence
  // it''s. Excluding .* also shields the remote marker: --delete leaves excluded files on the
  // receiving side alone. -c compares contents rather than size and time.
  std::vector<std::string> expected = {"rsync", "-rcz", "--delete", "--itemize-changes", "--exclude=.*", "-e",
                                       "ssh '-o' 'BatchMode=yes' '-o' 'ConnectTimeout=10' '-o' "
                                       "'StrictHostKeyChecking=yes' '-p' '2200' '-i' '/keys/it''s'"};
  expected.insert(expected.end(), excludes.begin(), excludes.end());
  std::vector<std::string> dry = expected;
  // The dry run differs only by --dry-run, so its listing foretells the real one. "--" ends the
  // options, and the slash after /l sends the folder's contents rather than the folder.
  dry.insert(dry.end(), {"--dry-run", "--", "/l/", "tester@box:" + remote.string() + "/demo/"});
  expected.insert(expected.end(), {"--", "/l/", "tester@box:" + remote.string() + "/demo/"});
  EXPECT_EQ(rsync_args(t, "/l", true), dry);
  EXPECT_EQ(rsync_args(t, "/l", false), expected);

  server().identityFile = "";
  // t still carries the earlier key path, so the target is resolved again. The prelude and script
  // reach ssh as one argument after the host.
  ASSERT_EQ(answer_of(remote_sh(target(), "printf ok")), "ok");
  std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                                   "StrictHostKeyChecking=yes", "-p", "2200", "tester@box",
                                   remote_prelude(target()) + "printf ok"};
  EXPECT_EQ(last_ssh_argv(), argv);
}

TEST_F(ServerSaveTest, RemoteAnswersAndFailures) {
  const PublishTarget t = target();
  EXPECT_EQ(*remote_sh(t, "printf ' two\\n'; pwd"), " two\n" + remote.string() + "\n") << "not trimmed";
  // Octal 377 is the byte 0xFF, which can't occur in UTF-8, so the output is refused although the
  // script succeeded.
  EXPECT_EQ(answer_of(remote_sh(t, "printf '\\377'")), "error: 远端响应无效");
  EXPECT_EQ(answer_of(remote_sh(t, "exit 1")), std::string("error: ") + kRemoteFailed);
  // The script's stderr is trimmed and added to the message; the exit code isn't shown.
  EXPECT_EQ(answer_of(remote_sh(t, "echo '  why  ' >&2; exit 3")), std::string("error: ") + kRemoteFailed + "why");
  {
    const fs::path linked = root / "linked-root";
    fs::create_directory_symlink(remote, linked);
    // Here pwd -P prints the folder behind the link, which differs from the configured path, so
    // the prelude exits with 1 and no text.
    server().remoteRoot = linked.string();
    EXPECT_EQ(answer_of(remote_sh(target(), "printf in")), std::string("error: ") + kRemoteFailed)
        << "a root reached through a link is refused";
    server().remoteRoot = remote.string();
  }
  {
    // 255 is the status ssh uses for its own errors; it is reported in the same way as a failing
    // script.
    ScopedEnv fail("QUELT_STANDIN_SSH_FAIL", "255");
    EXPECT_EQ(answer_of(remote_sh(t, "printf ok")), std::string("error: ") + kRemoteFailed + "Host key verification failed.");
  }
  const fs::path empty = root / "empty-bin";
  fs::create_directories(empty);
  // With no ssh to be found in PATH the process can't start, which gives a different message from
  // a remote failure.
  ScopedEnv noSsh("PATH", empty.string());
  EXPECT_TRUE(answer_of(remote_sh(t, "printf ok")).starts_with("error: 启动 ssh 失败: "));
}

// Hashes are built from the bottom up: a folder's hash is that of a compact JSON object giving
// each name a pair of is-folder and hash. The pages hash therefore goes into the tree's text. The
// file under private is missing from it, in line with the rsync excludes.
TEST_F(ServerSaveTest, HashesAgreeWithSha256sum) {
  write_file(local / "pages" / "中.html", "zh");
  write_file(local / "private" / "k", "never");
  const std::string hIndex = sha256sum_of("<h1>hi</h1>");
  const std::string hA = sha256sum_of("a");
  const std::string hZh = sha256sum_of("zh");
  const std::string pages = sha256sum_of(R"({"a.html":[false,")" + hA + R"("],"中.html":[false,")" + hZh + R"("]})");
  const std::string tree = sha256sum_of(R"({"index.html":[false,")" + hIndex + R"("],"pages":[true,")" + pages + R"("]})");
  EXPECT_EQ(*scan_publish_tree(local.string()), tree);
  fs::create_directories(root / "bare");
  EXPECT_EQ(*scan_publish_tree((root / "bare").string()), sha256sum_of("{}"));

  const PublishTarget t = target();
  // Server id, host, port and target path make up the identity, so a change in one of them gives
  // another owner hash and another seal.
  const std::string identity = R"(["srv_test","tester@box",22,")" + remote.string() + R"(/demo"])";
  EXPECT_EQ(publish_identity(t), identity);
  // The identity inside a JSON string: only its quotes need escaping.
  const std::string inner = quelt_lib::core::text::replace_all(identity, "\"", "\\\"");
  EXPECT_EQ(owner_hash(identity, "/l"), sha256sum_of("[\"" + inner + "\",\"/l\"]"));
  const std::string receipt = std::string(64, 'a') + ".0f8fad5b-d9cb-469f-a165-70867728950e";
  // Sealing keeps the 64-character owner part and replaces the UUID with a hash over the identity
  // and the full receipt, so the result doesn't contain the UUID.
  EXPECT_EQ(*seal_receipt(receipt, identity),
            std::string(64, 'a') + "." + sha256sum_of("[\"" + inner + "\",\"" + receipt + "\"]"));
}

// A receipt is 64 hex digits in either case, a dot and a UUID, which may be plain, without dashes,
// in braces or as a URN. The refused ones include a missing dot, 63 digits and the letter g.
TEST(Receipts, FormsOfTheUuidAndTheOwnerPart) {
  const std::string owner(64, 'A');
  const struct {
    std::string receipt;
    bool ok;
  } cases[] = {
      {owner + ".0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {owner + ".0f8fad5bd9cb469fa16570867728950e", true},
      {owner + ".{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
      {owner + ".urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {owner + ".0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {owner + ".not-a-uuid", false},
      {owner + ".0f8fad5b-d9cb-469f-a165-70867728950", false},
      {owner + "0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {std::string(63, 'a') + ".0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {std::string(64, 'g') + ".0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto sealed = seal_receipt(c.receipt, "[]");
    EXPECT_EQ(sealed.ok(), c.ok) << c.receipt;
    // The size is the same for each accepted UUID form, because a hash of fixed length takes its
    // place: 64 + 1 + 64.
    if (sealed.ok()) EXPECT_EQ(sealed->size(), 129u);
    else EXPECT_EQ(sealed.error(), "无效发布回执");
  }
}

// A file line starting with < or > counts as an overwrite unless plus signs mark it as new. Folder
// lines and rsync's own messages count as neither; deletions count with or without the leading
// star.
TEST(Itemized, CountsOverwritesAndRemovals) {
  const struct {
    const char* output;
    uint64_t overwrite;
    uint64_t remove;
  } cases[] = {
      {"", 0, 0},
      {"<f+++++++++ index.html\ncd+++++++++ pages/\n<f+++++++++ pages/a.html\n", 0, 0},
      {"<fc.t...... index.html\n", 1, 0},
      {">fcst...... a.html\r\n", 1, 0},
      {"*deleting   old.html\ndeleting gone/\n", 0, 2},
      {".d..t...... pages/\ncd+++++++++ new/\n", 0, 0},
      {"<f++++++++\n", 1, 0},  // not longer than 10 characters: not the created form
      {"<fc.t...... a\n*deleting b", 1, 1},
      {"sending incremental file list\n", 0, 0},
  };
  for (const auto& c : cases) {
    // Both start at 9 to show that the function sets the counts rather than adding to them: empty
    // output must give 0.
    uint64_t overwrite = 9, remove = 9;
    count_itemized(c.output, overwrite, remove);
    EXPECT_EQ(overwrite, c.overwrite) << c.output;
    EXPECT_EQ(remove, c.remove) << c.output;
  }
}

}  // namespace
