// What a user installs: the program, its manual page and its bash completion, put under a
// prefix by cmake --install, and a manual that names every option the usage shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/program_run.h"
#include "tests/support/tree_util.h"

namespace {

std::string Program() {
  const char* bin = std::getenv("TWK_BIN");
  return bin ? bin : "";
}

progrun::Outcome RunProgram(const std::string& program, const std::vector<std::string>& args) {
  progrun::Child child;
  if (!child.Start(program, args, {})) return {};
  return child.Finish();
}

TEST(Manual, NamesEveryOptionAndCommandOfTheUsage) {
  if (Program().empty()) GTEST_SKIP() << "TWK_BIN is not set (run through ctest)";
  progrun::Outcome usage = RunProgram(Program(), {"--help"});
  ASSERT_EQ(usage.exitCode, 0) << usage.err;
  const std::string manual = progrun::ReadAll(std::string(TWK_SOURCE_DIR) + "/doc/twk.1");
  ASSERT_FALSE(manual.empty());
  std::set<std::string> options;
  const std::regex option("--([a-z_]+)");
  for (std::sregex_iterator it(usage.out.begin(), usage.out.end(), option), end; it != end; ++it) {
    options.insert((*it)[1]);
  }
  ASSERT_GT(options.size(), 30u) << usage.out;
  for (const std::string& name : options) {
    EXPECT_NE(manual.find("\\-\\-" + name), std::string::npos)
        << "--" << name << " is not in the manual";
  }
  const std::smatch commands = [&] {
    std::smatch m;
    std::regex_search(usage.out, m, std::regex(R"(--cmd=\(([^)]*)\))"));
    return m;
  }();
  ASSERT_FALSE(commands.empty()) << usage.out;
  const std::string list = commands[1];
  const std::regex word("[a-z_]+");
  for (std::sregex_iterator it(list.begin(), list.end(), word), end; it != end; ++it) {
    EXPECT_NE(manual.find(it->str()), std::string::npos) << it->str() << " is not in the manual";
  }
}

TEST(Install, PutsTheProgramItsManualAndCompletionUnderThePrefix) {
  if (Program().empty()) GTEST_SKIP() << "TWK_BIN is not set (run through ctest)";
  const std::string buildDir = Program().substr(0, Program().rfind('/'));
  treeutil::TempDir prefix("install");
  const std::string install =
      "cmake --install '" + buildDir + "' --prefix '" + prefix.path() + "' >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0) << install;

  progrun::Outcome version = RunProgram(prefix.Sub("bin/twk"), {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out.rfind("twk ", 0), 0u) << version.out;
  EXPECT_TRUE(treeutil::Exists(prefix.Sub("share/man/man1/twk.1")));
  // The completion loads in bash and offers the commands.
  const std::string completion = prefix.Sub("share/bash-completion/completions/twk");
  const std::string script = "source '" + completion +
                             "'; COMP_WORDS=(twk --cmd = sy); COMP_CWORD=3; _twk; "
                             "echo \"${COMPREPLY[*]}\"";
  progrun::Outcome words = RunProgram("/bin/bash", {"-c", script});
  EXPECT_EQ(words.out, "sync\n") << words.err;
}

}  // namespace
