// What a user installs: the program, its manual page and its bash completion, put under a
// prefix by cmake --install or packed by cpack into a Debian package, and a manual that names
// every option the usage shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "driver/usage.h"
#include "foundation/utf.h"
#include "settings/settings.h"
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

progrun::Outcome Shell(const std::string& command) {
  return RunProgram("/bin/sh", {"-c", command});
}

std::string BuildDir() { return Program().substr(0, Program().rfind('/')); }

bool OnPath(const std::string& tool) { return Shell("command -v " + tool).exitCode == 0; }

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

// Every number key the settings read has its own entry (or a place in a list) in the manual's
// SETTINGS section, written in bold, so that a new key cannot go undocumented.
TEST(Manual, DescribesEverySettingsKey) {
  const std::string manual = progrun::ReadAll(std::string(TWK_SOURCE_DIR) + "/doc/twk.1");
  const size_t begin = manual.find("\n.SH SETTINGS\n");
  ASSERT_NE(begin, std::string::npos) << "the manual has no SETTINGS section";
  const std::string section = manual.substr(begin, manual.find("\n.SH ", begin + 1) - begin);
  const std::vector<const char*> keys = MainNumberKeyNames();
  ASSERT_GT(keys.size(), 50u);
  for (const std::string key : keys) {
    const std::regex entry("\n\\.BR?( [^\n]*)? " + key + "( |\n)|\\\\fB" + key + "\\\\fR");
    EXPECT_TRUE(std::regex_search(section, entry)) << key << " is not in the manual's SETTINGS";
  }
}

TEST(Install, PutsTheProgramItsManualAndCompletionUnderThePrefix) {
  if (Program().empty()) GTEST_SKIP() << "TWK_BIN is not set (run through ctest)";
  treeutil::TempDir prefix("install");
  const std::string install =
      "cmake --install '" + BuildDir() + "' --prefix '" + prefix.path() + "' >/dev/null";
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

// The package cpack makes from the build directory holds the program, its manual page and its
// completion under /usr, named twk at the program's version. As root, dpkg installs it into a
// throwaway root, the program runs from there, and dpkg removes it again; otherwise the
// package is unpacked and the program run from there.
TEST(Package, DebianPackageHoldsTheProgramItsManualAndCompletion) {
  if (Program().empty()) GTEST_SKIP() << "TWK_BIN is not set (run through ctest)";
  for (const char* tool : {"cpack", "dpkg-deb"}) {
    if (!OnPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  treeutil::TempDir out("package");
  progrun::Outcome made = Shell("cd '" + BuildDir() + "' && cpack -G DEB -B '" + out.path() + "'");
  ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << made.out;

  const std::string version = utf::Encode(kVersionText);
  progrun::Outcome fields = Shell("dpkg-deb -f '" + deb + "' Package Version Maintainer");
  EXPECT_EQ(fields.out, "Package: twk\nVersion: " + version + "\nMaintainer: twk developers\n")
      << fields.err;
  progrun::Outcome depends = Shell("dpkg-deb -f '" + deb + "' Depends");
  EXPECT_NE(depends.out.find("liburing"), std::string::npos) << depends.out;
  // Loaded only for web requests, so no linker entry names it.
  EXPECT_NE(depends.out.find("libcurl4"), std::string::npos) << depends.out;
  const std::vector<std::string> files = {"usr/bin/twk", "usr/share/man/man1/twk.1",
                                          "usr/share/bash-completion/completions/twk"};
  progrun::Outcome contents = Shell("dpkg-deb -c '" + deb + "'");
  for (const std::string& file : files) {
    EXPECT_NE(contents.out.find(" ./" + file + "\n"), std::string::npos) << contents.out;
  }

  treeutil::TempDir root("package-root");
  const bool byDpkg = geteuid() == 0 && OnPath("dpkg");
  const std::string dpkg = "dpkg --root='" + root.path() + "' --force-not-root ";
  if (byDpkg) {
    const std::string admin = root.Sub("var/lib/dpkg");
    ASSERT_EQ(Shell("mkdir -p '" + admin + "/info' '" + admin + "/updates' && touch '" + admin +
                    "/status'")
                  .exitCode,
              0);
    progrun::Outcome installed = Shell(dpkg + "--force-depends -i '" + deb + "'");
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  } else {
    progrun::Outcome unpacked = Shell("dpkg-deb -x '" + deb + "' '" + root.path() + "'");
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
  }
  progrun::Outcome run = RunProgram(root.Sub("usr/bin/twk"), {"--version"});
  EXPECT_EQ(run.out, "twk " + version + "\n") << run.err;
  if (!byDpkg) return;
  progrun::Outcome removed = Shell(dpkg + "-r twk");
  EXPECT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  for (const std::string& file : files) EXPECT_FALSE(treeutil::Exists(root.Sub(file))) << file;
}

}  // namespace
