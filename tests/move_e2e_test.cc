// Move jobs end to end: a source goes only when its copy is whole and durable, and only when it
// is still what was copied; everything else stays where it is, and says why.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/coord_mounts.h"
#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Child;
using progrun::Outcome;
using treeutil::Item;
using treeutil::Kind;

// Exit status expected when an error kept some source from going. A source kept back by a filter
// is no error and gives 0.
constexpr int kFailure = 255;

class MoveTest : public JobTest {
 protected:
  // Options land between the command and the source, so {"--listing"} gives --cmd=move --listing
  // src --to=dst/. With the slash at its end, dst receives the source as a directory of its own,
  // which is why the tests look for copies under dst/src.
  std::vector<std::string> MoveArgs(std::vector<std::string> options = {}) {
    options.insert(options.begin(), "--cmd=move");
    options.push_back(Sub("src"));
    options.push_back("--to=" + Sub("dst") + "/");
    return options;
  }
  bool Exists(const std::string& rel) const { return treeutil::Exists(Sub(rel)); }
  // A failed read is recorded but does not end the test, so the caller may go on with an
  // incomplete list.
  std::vector<treeutil::Entry> Snapshot(const std::string& rel) const {
    std::vector<treeutil::Entry> entries;
    EXPECT_TRUE(treeutil::Read(Sub(rel), &entries));
    return entries;
  }
};

TEST_F(MoveTest, EverythingCopiedLeavesTheSourceAndArrivesWhole) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"},
                                           {"read-only.txt", Kind::File, "r", 0444},
                                           {"run.sh", Kind::File, "#!/bin/sh\n", 0755},
                                           {"deep/er/big.bin", Kind::File, Pattern(3 << 20, 1)},
                                           {"deep/empty", Kind::Dir},
                                           {"deep/to-a", Kind::Symlink, "../a.txt"},
                                           {"pipe", Kind::Fifo},
                                           {"locked/inside.txt", Kind::File, "i"}}));
  // Write permission goes only after the tree is built, since creating inside.txt needs it.
  // Removing that file needs it as well, so a job not run by root meets a directory that refuses
  // the removal.
  ASSERT_EQ(chmod(Sub("src/locked").c_str(), 0555), 0);
  // Taken before the job runs, because afterwards there is no source left to compare the copy
  // with.
  const std::vector<treeutil::Entry> before = Snapshot("src");

  Outcome r = Twk(MoveArgs());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_FALSE(Exists("src")) << "the moved directory itself goes too";
  treeutil::CompareOptions all;
  all.mtime = true;
  all.root = true;
  EXPECT_EQ(treeutil::Compare(before, Snapshot("dst/src"), all), "");
  // Seven entries that are not directories, the link and the pipe among them, and five
  // directories: deep, deep/er, deep/empty, locked and src itself.
  EXPECT_NE(r.out.find("DelFiles   = 7 (5)"), std::string::npos) << r.out;
}

// What the job could not copy, or was told to leave, stays with the directories above it; the
// rest goes.
TEST_F(MoveTest, WhatWasNotCopiedStaysWithItsDirectories) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool unreadable;  // a.txt cannot be read (the job runs as another user)
    int exitCode;
  };
  const Case cases[] = {
      {"an unreadable file", {}, true, kFailure},
      {"a file the filters leave out", {"--exclude=a.txt"}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same paths, so what the previous one left, including its changed owner
    // and modes, must go first.
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    ASSERT_TRUE(treeutil::Build(Sub("src"), {{"x/y/a.txt", Kind::File, "a", 0644},
                                             {"x/y/b.txt", Kind::File, "b"},
                                             {"z/c.txt", Kind::File, "c"}}));
    progrun::RunOptions opt;
    // Root reads a file whatever its mode, so the job runs as another user here. That user is
    // given the whole tree, which leaves a.txt with mode 0 as the one thing it cannot read.
    if (c.unreadable) {
      ASSERT_EQ(chmod(Sub("src/x/y/a.txt").c_str(), 0), 0);
      ASSERT_EQ(system(("chown -R nobody: '" + Sub("src") + "'").c_str()), 0);
      // The user may remove the source and make the destination beside it.
      ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
      opt.uid = treeutil::kNobody;
    }
    struct stat before, after;
    // Read after the setup above and just before the job, so that a difference in time can only
    // come from the job.
    ASSERT_EQ(stat(Sub("src/x/y").c_str(), &before), 0);
    Outcome r = Twk(MoveArgs(c.options), opt);
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    // The directory that stays keeps its time: removing b.txt is no change of its own.
    ASSERT_EQ(stat(Sub("src/x/y").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    // The nanoseconds matter: b.txt may be removed within the same second in which the directory
    // was built, and the seconds alone would then look unchanged.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_TRUE(Exists("src/x/y/a.txt"));
    EXPECT_FALSE(Exists("src/x/y/b.txt"));
    EXPECT_FALSE(Exists("src/z"));
    // x/y, x and src all stay because of a.txt. Trying to remove them and reporting the refusal
    // would bury the real cause.
    EXPECT_EQ(r.out.find("RemoveDirectory(move)"), std::string::npos)
        << "a directory kept for what it holds is no error of its own\n"
        << r.out;
    EXPECT_EQ(progrun::ReadAll(Sub("dst/src/x/y/b.txt")), "b");
  }
}

TEST_F(MoveTest, AnotherFileSystemMountedInsideKeepsItsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}, {"mnt", Kind::Dir}}));
  ScopedMount mount;
  if (!mount.MountTmpfs(Sub("src/mnt"))) GTEST_SKIP() << "tmpfs cannot be mounted here";
  // Written after the mount, so the file lies on the tmpfs and not in the directory beneath it.
  ASSERT_TRUE(treeutil::WriteFile(Sub("src/mnt/other.txt"), "other"));
  Outcome r = Twk(MoveArgs());
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_NE(r.out.find("Not deleted: another file system is mounted here : " + Sub("src/mnt")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(progrun::ReadAll(Sub("src/mnt/other.txt")), "other");
  // Only the removal stops at the mount; the copy goes through it, so the file ends up in both
  // places.
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/mnt/other.txt")), "other");
  EXPECT_FALSE(Exists("src/a.txt"));
}

// The job is stopped (by a signal the system-call tracer sends) once it has made the copies
// durable, just before the first source would go; a source changed meanwhile stays.
TEST_F(MoveTest, ASourceChangedAfterItsCopyIsKeptAndReported) {
  if (!HaveTracer()) GTEST_SKIP() << "strace is not installed";
  ASSERT_TRUE(
      treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "old"}, {"b.txt", Kind::File, "b"}}));
  const std::string log = Sub("trace.log");
  Child tracer;
  // The tracer sends SIGSTOP at the first syncfs call, and its log holds nothing but such calls,
  // from which the stopped process is found.
  ASSERT_TRUE(StartTraced(
      &tracer,
      {"-f", "-qq", "-o", log, "-e", "trace=syncfs", "-e", "inject=syncfs:signal=SIGSTOP:when=1"},
      MoveArgs()));
  const pid_t job = StoppedTracee(tracer, log);
  ASSERT_GT(job, 0) << "the job never reached the point before its first removal";
  // This must wait for the stop: written earlier, the new text would simply be what is copied. It
  // is as long as the old one, three bytes, so the size alone cannot give the change away.
  ASSERT_TRUE(treeutil::WriteFile(Sub("src/a.txt"), "new"));
  kill(job, SIGCONT);
  Outcome r = tracer.Finish();
  EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
  EXPECT_NE(r.out.find("Not deleted: the source changed after it was copied : " + Sub("src/a.txt")),
            std::string::npos)
      << r.out;
  EXPECT_EQ(progrun::ReadAll(Sub("src/a.txt")), "new");
  EXPECT_FALSE(Exists("src/b.txt"));
}

// A destination file of the same size and time but other bytes: a Move that proves its copies
// does not take them for equal, it copies the source over it and proves that copy before the
// source goes.
TEST_F(MoveTest, WithVerificationAnEqualLookingDestinationIsCopiedAndProvenFirst) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a", Kind::File, "SOURCE CONTENT"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst/src"), {{"a", Kind::File, "OTHER  CONTENT"}}));
  struct stat st;
  ASSERT_EQ(stat(Sub("src/a").c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, Sub("dst/src/a").c_str(), times, 0), 0);

  Outcome r = Twk(MoveArgs({"--verify"}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/a")), "SOURCE CONTENT");
  EXPECT_FALSE(Exists("src/a"));
  EXPECT_NE(r.out.find("VerifyFiles= 1"), std::string::npos) << r.out;
}

// Two sources of one name would land on one destination entry: a Move would lose the first
// once the second overwrote its copy, and a Sync would mirror only the second. Both are
// refused before anything is written or removed.
TEST_F(MoveTest, TwoSourcesOfOneNameAreRefusedAndNothingMoves) {
  ASSERT_TRUE(treeutil::Build(Sub("a"), {{"f", Kind::File, "file A"}, {"d/x", Kind::File, "a"}}));
  ASSERT_TRUE(treeutil::Build(Sub("b"), {{"f", Kind::File, "file B"}, {"d/x", Kind::File, "b"}}));
  ASSERT_TRUE(treeutil::Build(Sub("dst"), {}));
  const std::vector<treeutil::Entry> a = Snapshot("a"), b = Snapshot("b");
  for (const char* cmd : {"move", "sync"}) {
    for (const char* name : {"f", "d"}) {
      SCOPED_TRACE(std::string(cmd) + " " + name);
      Outcome r = Twk({std::string("--cmd=") + cmd, Sub("a/") + name, Sub("b/") + name,
                       "--to=" + Sub("dst") + "/"});
      EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
      EXPECT_NE(r.out.find("Two sources of one name would be written to one destination entry : " +
                           Sub("dst/") + name),
                std::string::npos)
          << r.out;
      EXPECT_EQ(treeutil::Compare(a, Snapshot("a"), {}), "");
      EXPECT_EQ(treeutil::Compare(b, Snapshot("b"), {}), "");
      EXPECT_EQ(Snapshot("dst").size(), 1u) << "only the destination directory itself";
    }
  }
}

TEST_F(MoveTest, AListingRunListsWhatWouldGoAndRemovesNothing) {
  ASSERT_TRUE(
      treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}, {"d/b.txt", Kind::File, "b"}}));
  Outcome r = Twk(MoveArgs({"--listing"}));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(Exists("src/d/b.txt"));
  EXPECT_FALSE(Exists("dst"));
  // The figures count what would go: a.txt and d/b.txt, then the directories d and src.
  EXPECT_NE(r.out.find("DelFiles   = 2 (2)"), std::string::npos) << r.out;
}

// Stopped by Ctrl+C while sources are going, a Move leaves every file whole in at least one
// place.
TEST_F(MoveTest, StoppedMidwayEveryFileIsWholeSomewhere) {
  WriteSettings("[main]\nini_version=\"2\"\nserial_move=1\n");
  std::vector<Item> tree;
  // Each file gets its own seed, so one file's contents under another's name would not pass for
  // whole. Together they make 50 MiB.
  for (int i = 0; i < 200; i++)
    tree.push_back({"f" + std::to_string(i), Kind::File, Pattern(256 << 10, i)});
  ASSERT_TRUE(treeutil::Build(Sub("src"), tree));
  Child job;
  ASSERT_TRUE(Start(&job, MoveArgs({"--speed=1"})));
  bool someGone = false;
  // Polls until the first source is missing, the job ends or 6000 rounds of 10 ms, about a minute,
  // have passed. Once a file is missing there is no further sleep, so the signal follows at once.
  for (int i = 0; i < 6000 && !someGone && !job.Ended(); i++) {
    for (const Item& item : tree) someGone = someGone || !Exists("src/" + item.path);
    if (!someGone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  job.Signal(SIGINT);
  Outcome r = job.Finish();
  // Without a removal every file would still be at the source and the checks below would prove
  // nothing.
  ASSERT_TRUE(someGone) << "no source went before the job ended\n" << r.out;
  for (const Item& item : tree) {
    // Contents are compared, not mere presence, so a partly written copy does not count. A file
    // may be whole in both places when the stop fell between its copy and its removal.
    const bool atSource = progrun::ReadAll(Sub("src/" + item.path)) == item.data;
    const bool atDestination = progrun::ReadAll(Sub("dst/src/" + item.path)) == item.data;
    EXPECT_TRUE(atSource || atDestination) << item.path;
  }
}

}  // namespace
