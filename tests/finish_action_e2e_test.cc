// Finish actions end to end: the real program after a real job, with stand-in programs found
// through PATH (a sound player, the service manager, the user's commands) that write down how
// they were called, and a real HTTP server on 127.0.0.1 for the web hook.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using progrun::Outcome;
using treeutil::Kind;

// The web hook's URL carries this token in its path.
constexpr const char* kToken = "T0KEN-8d1f";

// INI text of one finish action.
std::string FinishActionSection(int n, const std::string& title, const std::string& sound,
                                const std::string& cmd, unsigned flags, int shutdownTime) {
  return "[finaction_" + std::to_string(n) + "]\ntitle=" + title + "\nsound=" + sound +
         "\ncmd=" + cmd + "\nshutdown_time=" + std::to_string(shutdownTime) +
         "\nflags=" + std::to_string(flags) + "\n";
}

class FinishActionTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(
        treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}, {"b.bad", Kind::File, "b"}}));
    ASSERT_EQ(mkdir(Sub("bin").c_str(), 0755), 0);
    for (const char* name : {"pw-play", "systemctl", "cmd-a", "cmd-b"}) StandIn(name, "");
    ASSERT_TRUE(treeutil::WriteFile(Sub("bell.wav"), "RIFF", 0644));
  }

  // A program on PATH that adds "<name> <args>" to the record, after `before` (shell lines).
  void StandIn(const std::string& name, const std::string& before) {
    ASSERT_TRUE(treeutil::WriteFile(
        Sub("bin/" + name),
        "#!/bin/sh\n" + before + "echo \"" + name + " $*\" >> " + Sub("record") + "\n", 0755));
  }
  std::string Record() const { return progrun::ReadAll(Sub("record")); }

  void Settings(const std::string& hookUrl, const std::string& actions) {
    WriteSettings("[main]\nini_version=\"2\"\nhookurl=" + hookUrl +
                  "\nhookpost={\"text\": \"$(body)\", \"icon\": \"$(icon)\"}\n" + actions);
  }

  // A copy of src; with errors, b.bad cannot be written.
  Outcome Job(bool withErrors, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--cmd=diff", "--force_start"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(Sub("src"));
    args.push_back("--to=" + Sub("dst"));
    progrun::RunOptions opt;
    opt.env = {"PATH=" + Sub("bin") + ":/usr/bin:/bin", "no_proxy=*"};
    return withErrors ? TwkFaulty("write:suffix=.bad:times=0:error=EIO", args, opt)
                      : Twk(args, opt);
  }
};

TEST_F(FinishActionTest, EachPartRunsOnlyAfterTheOutcomeItsFlagsAskFor) {
  httptest::Server server;
  ASSERT_NE(server.Port(), 0);
  struct Case {
    unsigned flags;
    bool withErrors;
    bool sound, commands, hook;
    const char* power;  // the service manager's arguments, "" when it is not called
  } cases[] = {
      {0x40 | 0x400, false, true, true, true, "suspend"},
      {0x100 | 0x20 | 0x400, false, true, true, true, "poweroff --check-inhibitors=no"},
      {0x80, true, true, true, false, "hibernate"},
      // Only after errors, and no power action after errors.
      {0x2 | 0x4 | 0x800 | 0x400 | 0x8 | 0x40, false, false, false, false, "suspend"},
      {0x2 | 0x4 | 0x800 | 0x400 | 0x8 | 0x40, true, true, true, true, ""},
      // Commands only without errors.
      {0x200, true, true, false, false, ""},
      {0x200, false, true, true, false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("flags " + std::to_string(c.flags) + (c.withErrors ? " with errors" : ""));
    unlink(Sub("record").c_str());
    treeutil::Remove(Sub("dst"));
    const size_t hooksBefore = server.Requests().size();
    // Commands are waited for (0x10), so that what they write is there when the job ends.
    Settings(
        server.Url("/hook/") + kToken,
        FinishActionSection(0, "After", Sub("bell.wav"), "cmd-a one; cmd-b", c.flags | 0x10, 0));
    Outcome r = Job(c.withErrors, {"--postproc=After"});
    EXPECT_EQ(r.exitCode, c.withErrors ? 255 : 0) << r.err;
    const std::string record = Record();
    EXPECT_EQ(record.find("pw-play " + Sub("bell.wav") + "\n") != std::string::npos, c.sound)
        << record;
    EXPECT_EQ(record.find("cmd-a one\n") != std::string::npos, c.commands) << record;
    EXPECT_EQ(record.find("cmd-b \n") != std::string::npos, c.commands) << record;
    EXPECT_EQ(server.Requests().size() - hooksBefore, c.hook ? 1u : 0u);
    const size_t power = record.find("systemctl ");
    if (*c.power) {
      ASSERT_NE(power, std::string::npos) << record;
      EXPECT_EQ(record.substr(power, record.find('\n', power) - power),
                std::string("systemctl ") + c.power);
    } else {
      EXPECT_EQ(power, std::string::npos) << record;
    }
    EXPECT_EQ(record.find("--force"), std::string::npos) << record;
    n++;
  }
  EXPECT_EQ(n, 7);
}

TEST_F(FinishActionTest, NoActionRunsWithoutOneSelectedOrAfterACancelledJob) {
  Settings("http://127.0.0.1:9/x",
           FinishActionSection(0, "Normal", "", "", 0x1, -1) +
               FinishActionSection(1, "After", Sub("bell.wav"), "cmd-a", 0x40, 0));
  Outcome plain = Job(false, {});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out.find("<PostPrc>"), std::string::npos);
  Outcome off = Job(false, {"--postproc=After", "--postproc=FALSE"});
  EXPECT_EQ(off.exitCode, 0) << off.err;
  EXPECT_EQ(Record(), "");

  // A title that names no action is refused before anything runs.
  Outcome typo = Job(false, {"--postproc=Aftr"});
  EXPECT_EQ(typo.exitCode, 255);
  EXPECT_NE(typo.err.find("--postproc=Aftr has an invalid value"), std::string::npos) << typo.err;
  EXPECT_EQ(Record(), "");
}

TEST_F(FinishActionTest, CommandsRunInOrderAsArgumentListsWithNothingInherited) {
  // cmd-a takes a while and is waited for: cmd-b must come after its end.
  StandIn("cmd-a", "sleep 0.2\n");
  ASSERT_TRUE(treeutil::WriteFile(
      Sub("bin/proc-check"),
      "#!/bin/sh\nexec cat /proc/self/status /proc/self/limits > " + Sub("proc") + "\n", 0755));
  ASSERT_TRUE(treeutil::WriteFile(
      Sub("bin/fd-check"), "#!/bin/sh\nexec ls -l /proc/self/fd > " + Sub("fds") + "\n", 0755));
  Settings("http://127.0.0.1:9/x",
           FinishActionSection(0, "After", "",
                               "proc-check; fd-check; cmd-a \"two words\" $(HOME) `id` \"q;r\" "
                               "> out; no-such-program; cmd-b",
                               0x10, -1));
  progrun::RunOptions opt;
  opt.env = {"PATH=" + Sub("bin") + ":/usr/bin:/bin"};
  opt.openFileSoft = 1000;
  // A descriptor that twk inherits and does not know of: its commands must not get it.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  Outcome r = Twk(
      {"--cmd=diff", "--force_start", "--postproc=After", Sub("src"), "--to=" + Sub("dst")}, opt);
  close(stray);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Every word reaches the program as it was written: no shell ever saw it.
  EXPECT_EQ(Record(), "cmd-a two words $(HOME) `id` q;r > out\ncmd-b \n");
  EXPECT_FALSE(treeutil::Exists(Sub("out")));
  // The missing program is named in one message, on the console and in the main log.
  EXPECT_NE(r.err.find("Finish action \"After\": the command no-such-program was not found"),
            std::string::npos)
      << r.err;
  EXPECT_NE(MainLog().find("the command no-such-program was not found"), std::string::npos);

  const std::string proc = progrun::ReadAll(Sub("proc"));
  // No signal of the system's standard set ignored (twk itself ignores SIGPIPE); the C
  // library's own real-time signals are not the program's to give.
  const size_t ignored = proc.find("SigIgn:\t");
  ASSERT_NE(ignored, std::string::npos) << proc;
  EXPECT_EQ(std::stoull(proc.substr(ignored + 8, 16), nullptr, 16) & 0x7fffffffull, 0u) << proc;
  EXPECT_NE(proc.find("SigBlk:\t0000000000000000"), std::string::npos) << proc;
  EXPECT_NE(proc.find("Max open files            1000 "), std::string::npos) << proc;
  // Standard streams, and the descriptor ls opened to list them: nothing else.
  const std::string fds = progrun::ReadAll(Sub("fds"));
  int others = 0;
  for (size_t at = fds.find(" -> "); at != std::string::npos; at = fds.find(" -> ", at + 1)) {
    const size_t fdStart = fds.rfind(' ', at - 1) + 1;
    const int fd = std::stoi(fds.substr(fdStart, at - fdStart));
    const bool listing = fds.compare(at + 4, 6, "/proc/") == 0;
    if (fd > 2 && !listing) others++;
  }
  EXPECT_EQ(others, 0) << fds;
}

TEST_F(FinishActionTest, TheWebHookPostsTheLogTextAndNeverShowsItsUrl) {
  httptest::Server server;
  for (int i = 0; i < 40; i++) {
    ASSERT_TRUE(treeutil::WriteFile(
        Sub("src/a-long-file-name-that-fills-the-error-list-" + std::to_string(i) + ".bad"), "x",
        0644));
  }
  Settings(server.Url("/hook/") + kToken + "?key=" + kToken,
           FinishActionSection(0, "Tell", "", "", 0x400, -1));
  Outcome r = Job(true, {"--postproc=Tell"});
  EXPECT_EQ(r.exitCode, 255);
  ASSERT_EQ(server.Requests().size(), 1u) << r.err;
  const httptest::Request hook = server.Requests()[0];
  EXPECT_EQ(hook.method, "POST");
  EXPECT_EQ(hook.target, std::string("/hook/") + kToken + "?key=" + kToken);
  EXPECT_EQ(hook.Header("Content-Type"), "application/json");
  EXPECT_EQ(hook.Header("User-Agent").rfind("twk/", 0), 0u) << hook.Header("User-Agent");
  // The template with the escaped log text: header, the cut error list, the result.
  const std::string& body = hook.body;
  EXPECT_EQ(body.rfind("{\"text\": \"", 0), 0u) << body;
  EXPECT_TRUE(body.ends_with("\", \"icon\": \"\"}")) << body;
  std::string source = "<Source>  " + Sub("src");
  for (size_t at = source.find('/'); at != std::string::npos; at = source.find('/', at + 2))
    source.insert(at, "\\");
  EXPECT_NE(body.find(source), std::string::npos) << body;
  EXPECT_NE(body.find(".bad"), std::string::npos);
  EXPECT_NE(body.find("\\ntoo many errors\\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Result : "), std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos) << "line ends are escaped";

  // The token shows nowhere the program writes.
  for (const std::string& text : {r.out, r.err, MainLog()}) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  }
  for (const std::string& log : FileLogs()) {
    EXPECT_EQ(progrun::ReadAll(Sub("Log/" + log)).find(kToken), std::string::npos);
  }
  EXPECT_EQ(progrun::ReadAll(Sub("Tarnwick2.ini")).find(kToken) != std::string::npos, true)
      << "the setting itself stays";
}

TEST_F(FinishActionTest, AWebHookThatFailsSaysSoWithoutItsUrl) {
  httptest::Server refusing([](const httptest::Request&) {
    return httptest::Response{500, "", {}};
  });
  int closedPort = 0;
  {
    httptest::Server gone;
    closedPort = gone.Port();
  }
  struct Case {
    std::string url;
    const char* message;
  } cases[] = {
      {refusing.Url("/hook/") + kToken, "the web hook to 127.0.0.1 was answered with status 500"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/hook/" + kToken,
       "the web hook to 127.0.0.1 failed: HttpSendRequest err 7"},
      {std::string("ftp://127.0.0.1/") + kToken, "hookurl is not an http or https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Settings(c.url, FinishActionSection(0, "Tell", "", "", 0x400, -1));
    Outcome r = Job(false, {"--postproc=Tell"});
    EXPECT_EQ(r.exitCode, 0) << "the job itself succeeded";
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(MainLog().find(c.message), std::string::npos);
    EXPECT_EQ(r.err.find(kToken), std::string::npos) << r.err;
    EXPECT_EQ(MainLog().find(kToken), std::string::npos);
  }
}

TEST_F(FinishActionTest, SettingsThatOtherUsersCanChangeRunNoCommand) {
  const std::string text =
      "[main]\nini_version=\"2\"\nlogfile=" + Sub("elsewhere.log") + "\n" +
      FinishActionSection(0, "After", Sub("bell.wav"), "cmd-a", 0x40 | 0x10, 0);
  struct Case {
    const char* what;
    mode_t fileMode;
    uid_t owner;
    bool guarded;
  } cases[] = {
      {"file of the user alone", 0600, 0, true},
      {"group-writable file", 0620, 0, false},
      {"world-writable file", 0606, 0, false},
      {"file of another user", 0600, 65534, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(Sub("record").c_str());
    unlink(Sub("elsewhere.log").c_str());
    unlink(Sub("Tarnwick.log").c_str());
    WriteSettings(text);
    ASSERT_EQ(chmod(Sub("Tarnwick2.ini").c_str(), c.fileMode), 0);
    ASSERT_EQ(chown(Sub("Tarnwick2.ini").c_str(), c.owner, 0), 0);
    Outcome r = Job(false, {"--postproc=After"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("Other users can change the settings file") == std::string::npos,
              c.guarded)
        << r.err;
    // The main log goes where the settings say only when nobody else could have said it.
    EXPECT_EQ(treeutil::Exists(Sub("elsewhere.log")), c.guarded);
    EXPECT_EQ(treeutil::Exists(Sub("Tarnwick.log")), !c.guarded);
    if (c.guarded) {
      // The player and the command run side by side: either may write first.
      for (const std::string& line : {"pw-play " + Sub("bell.wav") + "\n", std::string("cmd-a \n"),
                                      std::string("systemctl suspend\n")}) {
        EXPECT_NE(Record().find(line), std::string::npos) << Record();
      }
    } else {
      EXPECT_NE(r.err.find("its sound, commands and web hook are skipped"), std::string::npos);
      // Only the power action, which no other user can turn into a program of theirs.
      EXPECT_EQ(Record(), "systemctl suspend\n");
    }
  }
}

// The command a job without --cmd= runs comes from the settings only when no other user can
// change them: otherwise anybody could turn the user's copy into a move of its sources.
TEST_F(FinishActionTest, SettingsThatOtherUsersCanChangeChooseNoCommand) {
  for (const mode_t mode : {0600, 0606}) {
    const bool guarded = mode == 0600;
    SCOPED_TRACE(guarded ? "guarded" : "world-writable");
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"f", treeutil::Kind::File, "keep"}}));
    WriteSettings("[main]\nini_version=\"2\"\ndefault_copy_mode=\"5\"\n");  // move
    ASSERT_EQ(chmod(Sub("Tarnwick2.ini").c_str(), mode), 0);
    Outcome r = Twk({"--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(guarded ? "<Command> Move" : "<Command> Diff"), std::string::npos)
        << r.out;
    EXPECT_EQ(treeutil::Exists(Sub("src/f")), !guarded);
    EXPECT_TRUE(treeutil::Exists(Sub("dst/src/f")));
    EXPECT_EQ(r.err.find("and default command are ignored") != std::string::npos, !guarded)
        << r.err;
  }
}

TEST_F(FinishActionTest, AProgramInADirectoryOthersCanWriteIgnoresSettingsBesideIt) {
  // The program's directory is open to everybody: a settings file planted there is not read;
  // the per-user settings are used instead.
  ASSERT_EQ(chmod(Sub("").c_str(), 01777), 0);
  Settings("http://127.0.0.1:9/x", FinishActionSection(0, "After", "", "cmd-a planted", 0, -1));
  progrun::RunOptions opt;
  opt.env = {"PATH=" + Sub("bin") + ":/usr/bin:/bin", "XDG_CONFIG_HOME=" + Sub("config")};
  Outcome run = Twk(
      {"--cmd=diff", "--force_start", "--postproc=After", Sub("src"), "--to=" + Sub("dst")}, opt);
  EXPECT_EQ(run.exitCode, 255) << "no action of that title in the per-user settings";
  EXPECT_EQ(Record(), "");
  EXPECT_TRUE(treeutil::Exists(Sub("config/twk/Tarnwick2.ini")));
  ASSERT_EQ(chmod(Sub("").c_str(), 0700), 0);
}

TEST_F(FinishActionTest, CtrlCCancelsThePowerCountdown) {
  Settings("http://127.0.0.1:9/x", FinishActionSection(0, "Off", "", "", 0x100, 60));
  progrun::RunOptions opt;
  opt.env = {"PATH=" + Sub("bin") + ":/usr/bin:/bin"};
  progrun::Child child;
  ASSERT_TRUE(Start(
      &child, {"--cmd=diff", "--force_start", "--postproc=Off", Sub("src"), "--to=" + Sub("dst")},
      opt));
  ASSERT_TRUE(child.WaitForText(true, "Shutting down (Ctrl+C cancels)", 60000));
  child.Signal(SIGINT);
  Outcome r = child.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Finish action \"Off\": the power action was cancelled"), std::string::npos)
      << r.err;
  EXPECT_EQ(Record(), "") << "the service manager was never asked";
}

TEST_F(FinishActionTest, ThePowerCountdownWaitsWhileAnotherJobRuns) {
  Settings("http://127.0.0.1:9/x", FinishActionSection(0, "Off", "", "", 0x100, 1));
  // Suspended in a tree too large to be done before the suspension holds.
  std::vector<treeutil::Item> dirs;
  for (int i = 0; i < 500; i++) dirs.push_back({"d" + std::to_string(i), Kind::Dir});
  ASSERT_TRUE(treeutil::Build(Sub("slow"), dirs));
  progrun::RunOptions opt;
  opt.env = {"PATH=" + Sub("bin") + ":/usr/bin:/bin"};
  // Another job that stays registered as running until it is stopped.
  progrun::Child other;
  ASSERT_TRUE(Start(&other,
                    {"--cmd=diff", "--speed=suspend", "--postproc=FALSE", Sub("slow"),
                     "--to=" + Sub("slow-copy") + "/"},
                    opt));
  ASSERT_TRUE(other.WaitForText(false, "<FileLog>", 60000));
  progrun::Child child;
  ASSERT_TRUE(Start(
      &child, {"--cmd=diff", "--force_start", "--postproc=Off", Sub("src"), "--to=" + Sub("dst")},
      opt));
  ASSERT_TRUE(child.WaitForText(true, "(Waiting for another running Tarnwick...)", 60000));
  EXPECT_EQ(Record(), "");
  other.Signal(SIGINT);
  other.Finish();
  Outcome r = child.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Record(), "systemctl poweroff\n");
}

}  // namespace
