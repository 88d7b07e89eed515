// vault-index.json: its strict reader, its writer, and how an account is recognised by e-mail.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agy/credential/vault_index.hpp"
#include "core/fs.hpp"
#include "support/temp_home.hpp"

namespace {

namespace ac = quelt_lib::agy_credential;
namespace fs = std::filesystem;

// Checks loading, saving and changing of the account index on a real file in a temporary
// directory, and the lookup by e-mail on indexes held in memory. The fixture's put and text go
// around the index code, so the reader tests can feed it arbitrary bytes and the writer tests can
// compare the exact bytes saved. An absent or blank file counts as a new index, while content that
// breaks the format gives one fixed error text. The last test runs many changes at once from
// several threads.
constexpr const char* kEntry = R"({"email":"a@x.io","savedAtMs":5,"fingerprintShort":"0123abcd"})";

class VaultIndex : public ::testing::Test {
 protected:
  quelt_test::TempDir dir;
  fs::path path = dir / "vault-index.json";
  void put(const std::string& text) { ASSERT_TRUE(quelt_lib::core::atomic_write(path, text).ok()); }
  std::string text() {
    auto t = quelt_lib::core::read_file(path);
    return t ? *t : std::string("<missing>");
  }
};

// Drives the reader through accepted and refused texts. Unknown keys are tolerated, but a repeated
// key, a missing required field or a wrong type refuses the whole file, so a single bad entry is
// never dropped silently.
TEST_F(VaultIndex, ReaderTable) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool readable;
    // The defaults describe a new index, so the rows for no file, an empty file and blanks alone
    // also prove that these read as version 1 with no entries.
    uint32_t version = 1;
    size_t entries = 0;
  };
  const std::string e = kEntry;
  // The blanks row includes U+00A0 and U+3000, so blank here is wider than ASCII whitespace.
  // 4294967296 is 2^32, one more than a uint32_t holds; it has to be refused, since cut to 32 bits
  // it would turn into 0, which is an accepted version.
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"empty", "", true},
      {"only blanks", " \n\t\r\u00a0\u3000 ", true},
      {"version 0 alone", R"({"schemaVersion":0})", true, 0},
      {"version 1 with an entry", R"({"schemaVersion":1,"entries":[)" + e + "]}", true, 1, 1},
      {"version 2", R"({"schemaVersion":2,"entries":[]})", false},
      {"no version", R"({"entries":[]})", false},
      {"version out of range", R"({"schemaVersion":4294967296})", false},
      {"negative version", R"({"schemaVersion":-1})", false},
      {"entry without fingerprint", R"({"schemaVersion":1,"entries":[{"email":"a","savedAtMs":1}]})", false},
      {"entry without email", R"({"schemaVersion":1,"entries":[{"savedAtMs":1,"fingerprintShort":"f"}]})", false},
      {"savedAtMs as text", R"({"schemaVersion":1,"entries":[{"email":"a","savedAtMs":"1","fingerprintShort":"f"}]})", false},
      {"duplicate key at the top", R"({"schemaVersion":1,"schemaVersion":1})", false},
      {"duplicate key in an entry",
       R"({"schemaVersion":1,"entries":[{"email":"a","email":"b","savedAtMs":1,"fingerprintShort":"f"}]})", false},
      {"trailing text", R"({"schemaVersion":1} x)", false},
      {"trailing blanks", "{\"schemaVersion\":1}\n\n  ", true},
      {"syntax error", R"({"schemaVersion":1,)", false},
      {"not an object", "[]", false},
      {"unknown keys", R"({"schemaVersion":1,"other":true,"entries":[{"email":"a","savedAtMs":1,"fingerprintShort":"f","x":1}]})",
       true, 1, 1},
      {"a tier without utilization",
       R"({"schemaVersion":1,"entries":[{"email":"a","savedAtMs":1,"fingerprintShort":"f","lastQuota":{"sampledAtMs":1,"status":"ok","tiers":[{"name":"t"}]}}]})",
       false},
      {"a quota without status",
       R"({"schemaVersion":1,"entries":[{"email":"a","savedAtMs":1,"fingerprintShort":"f","lastQuota":{"sampledAtMs":1}}]})",
       false},
      {"a null plan", R"({"schemaVersion":1,"entries":[{"email":"a","savedAtMs":1,"fingerprintShort":"f","lastQuota":{"sampledAtMs":1,"status":"ok","plan":null}}]})",
       false},
      {"not UTF-8", "{\"schemaVersion\":1,\"entries\":[{\"email\":\"\xff\",\"savedAtMs\":1,\"fingerprintShort\":\"f\"}]}", false},
  };
  for (const Case& c : cases) {
    // Clears the text of the row before, so a row without text really meets a missing file.
    fs::remove(path);
    if (c.text) put(*c.text);
    auto index = ac::load_vault_index(path);
    EXPECT_EQ(index.ok(), c.readable) << c.name;
    if (!index.ok()) {
      EXPECT_EQ(index.error(), "账号库索引无法读取") << c.name;
      // A refused file has no index to look into, so the version and entry checks are skipped.
      continue;
    }
    EXPECT_EQ(index->schemaVersion, c.version) << c.name;
    EXPECT_EQ(index->entries.size(), c.entries) << c.name;
  }
  fs::remove(path);
  ASSERT_TRUE(ac::load_vault_index(path).ok());
  EXPECT_FALSE(fs::exists(path)) << "reading creates nothing";
  // A directory at the path exists but can't be read as a file. It must give the error and not
  // pass for a missing file, which would read as an empty index.
  fs::create_directory(path);
  EXPECT_EQ(ac::load_vault_index(path).error(), "账号库索引无法读取");
}

// Loads an old-style file, saves it unchanged and loads it again. The first entry lacks note, tags
// and lastQuota, the second has a quota without a plan.
TEST_F(VaultIndex, MissingOptionalsReadAsEmptyAndUnknownKeysGoOnTheNextWrite) {
  put(R"({"schemaVersion":0,"entries":[{"email":"a@x.io","savedAtMs":5,"fingerprintShort":"0123abcd","extra":[1]},
        {"email":"b@x.io","savedAtMs":6,"fingerprintShort":"ffff0000","note":"n","tags":["t"],
         "lastQuota":{"sampledAtMs":7,"status":"ok","tiers":[{"name":"pro","utilization":12.5}]}}]})");
  auto index = ac::load_vault_index(path);
  ASSERT_TRUE(index.ok());
  const ac::VaultIndexEntry& a = index->entries[0];
  EXPECT_EQ(a.note, "");
  EXPECT_TRUE(a.tags.empty());
  EXPECT_FALSE(a.lastQuota);
  const ac::VaultIndexEntry& b = index->entries[1];
  ASSERT_TRUE(b.lastQuota);
  EXPECT_EQ(b.lastQuota->plan, "");
  ASSERT_EQ(b.lastQuota->tiers.size(), 1u);
  EXPECT_EQ(b.lastQuota->tiers[0].utilization, 12.5);

  ASSERT_TRUE(ac::save_vault_index(path, *index).ok());
  EXPECT_EQ(text().find("extra"), std::string::npos);
  // Saving keeps the version it was given: the file came in as 0 and isn't raised to 1 on the way
  // out.
  EXPECT_EQ(ac::load_vault_index(path)->schemaVersion, 0u) << "version 0 stays 0";
}

// Pins the exact bytes of a saved file: key order, two-space indent, no newline at the end, an
// absent quota as null, and repeated tags kept. The version isn't set here, so the 1 in the text
// is the default of VaultIndexFile.
TEST_F(VaultIndex, WriterFormIsPrettyPrivateAndShortest) {
  ac::VaultIndexFile index;
  index.entries.push_back({"a@x.io", 5, "0123abcd", "", {}, std::nullopt});
  // 0.1 + 0.2 isn't the double nearest to 0.3, so it needs 17 digits to survive a round trip. 50
  // shows that a whole number is still written with a fraction, as 50.0.
  ac::VaultQuotaSnapshot q{9, "ok", "Pro", {{"t", 0.1 + 0.2}, {"u", 50}}};
  index.entries.push_back({"b@x.io", 6, "ffff0000", "note", {"x", "x"}, q});
  ASSERT_TRUE(ac::save_vault_index(path, index).ok());
  const std::string expected = R"({
  "schemaVersion": 1,
  "entries": [
    {
      "email": "a@x.io",
      "savedAtMs": 5,
      "fingerprintShort": "0123abcd",
      "note": "",
      "tags": [],
      "lastQuota": null
    },
    {
      "email": "b@x.io",
      "savedAtMs": 6,
      "fingerprintShort": "ffff0000",
      "note": "note",
      "tags": [
        "x",
        "x"
      ],
      "lastQuota": {
        "sampledAtMs": 9,
        "status": "ok",
        "plan": "Pro",
        "tiers": [
          {
            "name": "t",
            "utilization": 0.30000000000000004
          },
          {
            "name": "u",
            "utilization": 50.0
          }
        ]
      }
    }
  ]
})";
  EXPECT_EQ(text(), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compares doubles for exact equality on purpose: the printed digits must read back as the same
  // value.
  EXPECT_EQ(ac::load_vault_index(path)->entries[1].lastQuota->tiers[0].utilization, 0.1 + 0.2);

  // The parent of this path is a regular file, so no index can be created below it and the save
  // has to report its error.
  const fs::path blocked = dir / "file" / "vault-index.json";
  ASSERT_TRUE(quelt_lib::core::atomic_write(dir / "file", "x").ok());
  EXPECT_EQ(ac::save_vault_index(blocked, index).error(), "账号库索引写入失败");
}

TEST(EmailsMatch, OnlyAsciiLettersFold) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The bracket row guards against folding by bit: [ is 0x5B and { is 0x7B, 0x20 apart just like A
  // and a, yet they must differ. Blanks around an address count as part of it.
  const Case cases[] = {
      {"Me@Example.COM", "me@example.com", true}, {"a@x", "a@x", true},     {"Ä@x", "ä@x", false},
      {" a@x", "a@x", false},                     {"a@x ", "a@x", false},   {"a@x", "a@xx", false},
      {"", "", true},                             {"[@x", "{@x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ac::emails_match(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// Both entries match a@X once case is folded; savedAtMs 1 shows that the earlier one is returned.
// The fingerprint is the first 8 hex digits of the SHA-256 of the text.
TEST_F(VaultIndex, TheFirstMatchingEntryIsTheOneActedOn) {
  ac::VaultIndexFile index;
  index.entries.push_back({"A@x", 1, "f1", "", {}, std::nullopt});
  index.entries.push_back({"a@x", 2, "f2", "", {}, std::nullopt});
  EXPECT_EQ(ac::find_vault_entry(index, "a@X")->savedAtMs, 1u);
  EXPECT_EQ(ac::find_vault_entry(index, "b@x"), nullptr);
  EXPECT_EQ(ac::credential_fingerprint("abc"), "ba7816bf");
}

// Writers that each add their own entry at once: with the lock none is lost.
TEST_F(VaultIndex, ConcurrentChangesKeepEveryWrite) {
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([this, i] {
      for (int k = 0; k < 10; ++k) {
        const std::string email = "w" + std::to_string(i) + "-" + std::to_string(k) + "@x";
        // The addition happens inside the callback, on the index handed to it. Loading, adding and
        // saving as separate calls would let two threads start from the same content and one
        // overwrite the other.
        ASSERT_TRUE(ac::change_vault_index(path, [&](ac::VaultIndexFile& index) {
          index.entries.push_back({email, 1, "f", "", {}, std::nullopt});
          return true;
        }).ok());
      }
    });
  }
  // Joins before counting, so all 8 × 10 = 80 additions are finished. The addresses differ by
  // thread and round, so a lost write shows as a smaller count.
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(ac::load_vault_index(path)->entries.size(), 80u);
}

}  // namespace
