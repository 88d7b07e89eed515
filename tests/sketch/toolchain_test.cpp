// Finding the interpreter, its Playwright package and the skill folder, and the one script run.
#include "sketch/toolchain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "design_fixture.hpp"

namespace {

using namespace quelt_lib::sketch;
using namespace quelt_test;

// The whole vector is compared, so an added, dropped or reordered candidate fails. Order matters
// because the search settles on the first candidate that qualifies, as the cases in the next test
// show.
TEST(PythonDiscovery, TriesTheFiveCandidatesInOrder) {
  EXPECT_EQ(default_python_search().candidates,
            (std::vector<std::string>{"python3", "/opt/homebrew/bin/python3", "/usr/local/bin/python3", "/usr/bin/python3",
                                      "python"}));
}

// Small shell programs play the interpreters, and the search path is passed in, so the outcome
// does not depend on what the machine has installed.
TEST(PythonDiscovery, PassesOverPythonTwoFailuresAndTakesAVersionOnStderr) {
  TempDir dir;
  const sk_fs::path py2 = dir / "py2";
  const sk_fs::path bin = dir / "bin";
  write_program(py2 / "python", "echo 'Python 2.7.18' >&2\n");
  // A good version line does not help here: the exit code of 1 alone rules the candidate out.
  write_program(bin / "broken3", "echo 'Python 3.11.1'\nexit 1\n");
  // The blanks around the version must be trimmed off before it is reported.
  write_program(bin / "quiet3", "echo '  Python 3.11.2  ' >&2\n");
  write_program(bin / "python3", "echo 'Python 3.12.4'\n");
  const std::string missing = (dir / "nowhere" / "python3").native();

  // The path is where bare names are looked up. An empty bin means no interpreter should be found,
  // and the version is then not compared.
  struct Case {
    const char* what;
    std::vector<std::string> candidates;
    sk_fs::path path;
    std::optional<std::string> bin;
    std::string version;
  };
  // In the first case python3 is not in py2 and the absolute paths lead nowhere, so python is
  // reached and its 2.7.18 refused. In the second, bin holds no program called python, so nothing
  // is left after broken3. In the last, python3 resolves inside bin, yet the result keeps the bare
  // name instead of the full path.
  const std::vector<Case> cases = {
      {"only a Python 2 python", {"python3", missing, missing, missing, "python"}, py2, std::nullopt, ""},
      {"a candidate exiting non-zero", {(bin / "broken3").native(), "python"}, bin, std::nullopt, ""},
      {"a version on stderr only", {missing, (bin / "broken3").native(), (bin / "quiet3").native()}, bin,
       (bin / "quiet3").native(), "Python 3.11.2"},
      {"a bare name kept as tried", {"python3", (bin / "quiet3").native()}, bin, "python3", "Python 3.12.4"},
  };
  for (const Case& c : cases) {
    std::optional<PythonInterpreter> found = find_python3({c.candidates, c.path.native()});
    // This has to stop the test on a mismatch: past it, a found interpreter implies that c.bin
    // holds a value, which the dereference below relies on.
    ASSERT_EQ(found.has_value(), c.bin.has_value()) << c.what;
    if (found) {
      EXPECT_EQ(found->bin, *c.bin) << c.what;
      EXPECT_EQ(found->version, c.version) << c.what;
    }
  }
}

// The probe is an interpreter start, so a settled interpreter is asked once; one rewritten since is
// asked again and its new answer taken.
TEST(PythonDiscovery, ASettledInterpreterIsAskedOnceAndARewrittenOneAgain) {
  TempDir dir;
  const sk_fs::path log = dir / "calls.log";
  const sk_fs::path python = dir / "python3";
  // The program appends its arguments to the log before it answers, so the log gains one line per
  // start.
  const auto program = [&](const char* version) {
    return "echo \"$@\" >> '" + log.native() + "'\necho '" + version + "'\n";
  };
  write_program(python, program("Python 3.10.1"));
  // Without this wait the program would still count as freshly written, and the second lookup
  // below could start it again and leave two lines in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the settling time
  const PythonSearch search{{python.native()}, std::nullopt};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(find_python3(search).value().version, "Python 3.10.1");
  EXPECT_EQ(read_file_text(log), "--version\n");
  // Both version strings have 13 characters, so the rewritten file is as long as the old one and
  // its size cannot give the change away. No wait follows: the new answer must be seen at once.
  write_program(python, program("Python 3.13.0"));
  EXPECT_EQ(find_python3(search).value().version, "Python 3.13.0");
  EXPECT_EQ(read_file_text(log), "--version\n--version\n");
}

TEST(PythonDiscovery, NoPlaywrightProbeWithoutPython) {
  TempHome home;
  TempDir dir;
  const sk_fs::path log = dir / "calls.log";
  // This one exits with zero and answers on stdout, so its major version is the sole ground for
  // refusing it.
  write_program(dir / "python", "echo \"$@\" >> '" + log.native() + "'\necho 'Python 2.7.18'\n");
  SketchEnv env = sketch_env(std::nullopt, {{(dir / "python").native()}, std::nullopt});
  EXPECT_FALSE(env.pythonOk);
  EXPECT_EQ(env.pythonBin, "");
  EXPECT_EQ(env.pythonVersion, "");
  EXPECT_FALSE(env.playwrightOk);
  // An import check would have started the same program again and logged a second line.
  EXPECT_EQ(read_file_text(log), "--version\n");
}

TEST(PythonDiscovery, PlaywrightIsWhatTheInterpreterCanImport) {
  // An inherited PYTHONPATH could supply the package and spoil the first check. That check also
  // presumes that the machine's python3 has no Playwright of its own.
  ScopedEnv none("PYTHONPATH", std::nullopt);
  EXPECT_FALSE(has_playwright("python3"));
  // An interpreter that cannot be started gives a plain false, not an error.
  EXPECT_FALSE(has_playwright("/nowhere/python3"));
  ScopedEnv standin("PYTHONPATH", kStandinPython.native());
  EXPECT_TRUE(has_playwright("python3"));
}

// Skills are installed from the lowest priority to the highest, so each complete one takes over
// from the one before: the home configuration, beside the project, inside the project, then the
// project's .agents/skills.
TEST(SkillDiscovery, CandidatesInOrderAndTheScriptsEachNeeds) {
  TempHome home;
  TempDir dir;
  const sk_fs::path project = dir / "work" / "app";
  const sk_fs::path homeSkill = home.home() / ".gemini" / "config" / "skills" / "sketch-to-web";
  install_skill(homeSkill);
  EXPECT_EQ(find_sketch_skill_dir(project.native()), homeSkill);
  EXPECT_EQ(find_sketch_skill_dir("  \t"), homeSkill) << "a blank project is no project";
  EXPECT_EQ(find_sketch_skill_dir(std::nullopt), homeSkill);

  install_skill(dir / "work" / "sketch-to-web");
  EXPECT_EQ(find_sketch_skill_dir(project.native()), dir / "work" / "sketch-to-web") << "beside the project";
  EXPECT_EQ(find_sketch_skill_dir("  " + project.native() + " "), dir / "work" / "sketch-to-web");

  // The second argument names the scripts to leave out of the installed folder.
  install_skill(project / "sketch-to-web", {"shoot.py"});
  EXPECT_EQ(find_sketch_skill_dir(project.native()), project / "sketch-to-web") << "shoot.py is not needed here";

  // A better placed folder lacking a needed script does not end the search; the next location is
  // used.
  install_skill(project / ".agents" / "skills" / "sketch-to-web", {"gen_html.py"});
  EXPECT_EQ(find_sketch_skill_dir(project.native()), project / "sketch-to-web") << "no gen_html.py: passed over";
  install_skill(project / ".agents" / "skills" / "sketch-to-web");
  EXPECT_EQ(find_sketch_skill_dir(project.native()), project / ".agents" / "skills" / "sketch-to-web");

  EXPECT_EQ(find_sketch_skill_dir("/"), homeSkill) << "the root has no parent";
}

TEST(SketchEnvCommand, ReportsEachPieceOfTheToolchain) {
  TempHome home;
  ScopedEnv standin("PYTHONPATH", kStandinPython.native());
  TempDir dir;
  // No search is passed here, so the default candidates apply and a real python3 must be on the
  // path.
  SketchEnv bare = sketch_env(dir.path().native());
  EXPECT_TRUE(bare.pythonOk);
  EXPECT_EQ(bare.pythonBin, "python3");
  EXPECT_TRUE(bare.pythonVersion.starts_with("Python 3")) << bare.pythonVersion;
  EXPECT_TRUE(bare.playwrightOk);
  EXPECT_FALSE(bare.skillOk);
  EXPECT_EQ(bare.skillDir, "");
  EXPECT_FALSE(bare.htmlTemplateOk);
  EXPECT_FALSE(bare.vueTemplateOk);

  install_skill(dir / "sketch-to-web");
  // Just one of the two templates is created, which shows that their flags are set independently.
  write_file(home.home() / ".gemini" / "config" / "templates" / "原型聚合页-html" / "index.html", "<h1>t</h1>");
  SketchEnv env = sketch_env(dir.path().native());
  EXPECT_TRUE(env.skillOk);
  EXPECT_EQ(env.skillDir, (dir / "sketch-to-web").native());
  EXPECT_TRUE(env.htmlTemplateOk);
  EXPECT_FALSE(env.vueTemplateOk);
  const auto reply = sketch_env_json(env);
  // Keys are collected in the order the reply holds them, so a reordered reply fails as well as a
  // renamed key.
  std::vector<std::string> keys;
  for (const auto& item : reply.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pythonOk", "pythonBin", "pythonVersion", "playwrightOk", "skillOk", "skillDir",
                                            "htmlTemplateOk", "vueTemplateOk"}));
}

TEST(ScriptRun, ArgumentsEnvironmentInputAndLossyText) {
  // The flush is needed because the next statement writes to the underlying byte buffer directly;
  // otherwise the invalid byte could overtake the text printed before it.
  const std::string program =
      "import os, sys\n"
      "print(repr(sys.argv[1:]))\n"
      "print(os.environ.get('PYTHONUTF8'), repr(sys.stdin.read()))\n"
      "sys.stdout.flush()\n"
      "sys.stdout.buffer.write(b'bad \\xff byte\\n')\n"
      "sys.stderr.write('warn\\n')\n"
      "sys.exit(4)\n";
  // No shell takes part: the blank does not split an argument, the empty one survives and $HOME
  // stays literal.
  auto run = run_sketch_script("python3", {"-c", program, "two words", "", "--x=$HOME", "设计"});
  ASSERT_TRUE(run.ok()) << run.error();
  // A script that exits with 4 still counts as a completed run; an error is kept for one that
  // could not be started, as with the path at the end.
  EXPECT_EQ(run->status.code, 4);
  // Standard input is empty, so the read returns at once, and the byte 0xFF, invalid in UTF-8,
  // becomes U+FFFD.
  EXPECT_EQ(run->out, "['two words', '', '--x=$HOME', '设计']\n1 ''\nbad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(run->err, "warn\n");
  EXPECT_EQ(script_complaint(*run), "warn");
  // The complaint comes from stderr when that has text, otherwise from stdout, and from a
  // traceback just its last line is taken.
  EXPECT_EQ(script_complaint(ScriptRun{{}, "  out \n", " \n"}), "out");
  EXPECT_EQ(script_complaint(ScriptRun{{}, "", "Traceback (most recent call last):\n  File \"x\", line 1\nValueError: bad\n"}),
            "ValueError: bad");

  auto missing = run_sketch_script("/nowhere/python3", {"-c", "pass"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

// A script that floods its output must not take the application's memory: each stream keeps its
// first 16 MiB, the rest is drained, and the run still ends when the child does.
TEST(ScriptRun, FloodedStreamsAreCapped) {
  // The script writes 40 MiB to each stream in turns of 1 MiB. A reader that stopped at the cap,
  // or emptied one pipe before the other, would leave the child blocked on a full pipe.
  const std::string program =
      "import sys\n"
      "chunk = 'x' * (1 << 20)\n"
      "for _ in range(40):\n"
      "    sys.stdout.write(chunk); sys.stderr.write(chunk)\n"
      "sys.stdout.flush()\n"
      "sys.exit(0)\n";
  auto run = run_sketch_script("python3", {"-c", program});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->out.size(), size_t{16} << 20);
  EXPECT_EQ(run->err.size(), size_t{16} << 20);
}

TEST(DeviceKind, Bounds) {
  // Lower bounds are inclusive, and widths are not rounded first: 959.5 stays a tablet although it
  // would round to 960.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "phone"}, {599.9, "phone"}, {600, "tablet"}, {959.5, "tablet"}, {960, "pc"}, {2560, "pc"}};
  for (const auto& [width, kind] : cases) EXPECT_EQ(sketch_device_kind(width), kind) << width;
}

}  // namespace
