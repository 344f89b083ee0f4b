// A world that changes under a running job: source files that grow, shrink, are rewritten,
// replaced or deleted between the scan and the read or while they are open; two jobs writing
// one destination at once; a destination volume that fills up and is freed again. Whatever
// happens, no copy looks complete unless it holds exactly the bytes of the file that was
// scanned, an older copy stays until a good one replaces it, a source whose copy did not
// succeed is never removed, and every such file is reported.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Child;
using progrun::Outcome;
using treeutil::Kind;

constexpr int kFailure = 255;

struct Stat {
  bool exists = false;
  ino_t ino = 0;
  timespec mtime = {};
};

Stat StatOf(const std::string& path) {
  struct stat st;
  Stat s;
  if (lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  return s;
}

// Writes data at offset 0 of an existing file (opened without cutting it), or at its end.
void WriteInto(const std::string& path, const std::string& data, bool append) {
  std::ofstream f(path, std::ios::binary | std::ios::in | std::ios::out |
                            (append ? std::ios::app : std::ios::openmode{}));
  ASSERT_TRUE(f.is_open()) << path;
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(f.good()) << path;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class ChangingWorldTest : public JobTest {};

// Where the job is held while the source file changes: after the scan has listed the
// directory (the file is not open yet), or once the file is open for reading (the read side
// then holds the file that was scanned, whatever happens to its name).
enum class Moment { kAfterScan, kWhileOpen };

struct Change {
  const char* name;
  std::function<void(const std::string& path)> apply;
  bool keepsOpenInode;  // the open file keeps the scanned bytes (its name moved on)
};

const Change kChanges[] = {
    {"grows", [](const std::string& p) { WriteInto(p, Pattern(65536, 9), true); }, false},
    {"shrinks", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 1000), 0); }, false},
    {"is rewritten in place",
     [](const std::string& p) { WriteInto(p, Pattern(progrun::ReadAll(p).size(), 77), false); },
     false},
    {"is replaced",
     [](const std::string& p) {
       ASSERT_TRUE(treeutil::WriteFile(p + ".new", Pattern(7000, 5)));
       ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
     },
     true},
    {"is deleted", [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, true},
};

// The job is stopped by a signal the system-call tracer injects, the file changes, the job
// goes on. The destination holds an older copy of the file throughout. A change the read
// sees fails the file (reported, exit 255) and the older copy stays; a change only of the name
// of an open file leaves the scanned file to be copied whole, with its own time. A Move
// removes no source whose copy failed, and never a new file that took the name meanwhile.
TEST_F(ChangingWorldTest, ASourceThatChangesAroundItsReadIsNeverCopiedAsComplete) {
  if (!HaveTracer()) GTEST_SKIP() << "strace is not installed";
  int run = 0;
  for (const char* cmd : {"diff", "move"}) {
    for (const char* file : {"small.txt", "big.bin"}) {
      for (Moment moment : {Moment::kAfterScan, Moment::kWhileOpen}) {
        for (const Change& change : kChanges) {
          const std::string when = moment == Moment::kAfterScan ? "after the scan" : "while open";
          SCOPED_TRACE(std::string(cmd) + ": " + file + " " + change.name + " " + when);
          const std::string top = Sub("run" + std::to_string(++run));
          const std::string src = top + "/src", dst = top + "/dst", path = src + "/" + file;
          const std::string scanned = Pattern(file[0] == 's' ? 5000 : (3 << 20) + 100, run);
          ASSERT_TRUE(treeutil::Build(
              src, {{file, Kind::File, scanned}, {"other.txt", Kind::File, "other"}}));
          const Stat before = StatOf(path);
          ASSERT_TRUE(treeutil::Build(dst + "/src", {{file, Kind::File, "older copy"}}));
          ASSERT_EQ(system(("touch -d 2001-01-01 '" + dst + "/src/" + file + "'").c_str()), 0);

          // strace names the calls on the traced path; the scan's second directory read is
          // the one that finds the end of the listing.
          const bool scan = moment == Moment::kAfterScan;
          const std::string call = scan ? "getdents64" : "fcntl";
          const std::string log = top + "/trace.log";
          Child tracer;
          ASSERT_TRUE(StartTraced(
              &tracer,
              {"-f", "-qq", "-o", log, "-P", scan ? src : path, "-e", "trace=" + call, "-e",
               "inject=" + call + ":signal=SIGSTOP:when=" + (scan ? "2" : "1")},
              {"--cmd=" + std::string(cmd), "--force_start", src, "--to=" + dst + "/"}));
          const pid_t job = StoppedTracee(tracer, log);
          ASSERT_GT(job, 0) << "the job never reached the file";
          change.apply(path);
          kill(job, SIGCONT);
          Outcome r = tracer.Finish();

          const std::string copy = dst + "/src/" + file;
          EXPECT_EQ(progrun::ReadAll(dst + "/src/other.txt"), "other");
          if (change.keepsOpenInode && !scan) {
            // The open file was copied: exactly the scanned bytes, with the scanned time. A Move
            // whose source someone else removed meanwhile has nothing left to do there; one
            // whose source name now holds another file keeps that file and says so.
            const bool replacedUnderAMove =
                std::string(cmd) == "move" && std::string(change.name) == "is replaced";
            EXPECT_EQ(r.exitCode, replacedUnderAMove ? kFailure : 0) << r.out << r.err;
            EXPECT_TRUE(progrun::ReadAll(copy) == scanned) << "the copy is not the scanned file";
            EXPECT_TRUE(SameTime(StatOf(copy).mtime, before.mtime));
            if (replacedUnderAMove) {
              EXPECT_TRUE(progrun::ReadAll(path) == Pattern(7000, 5))
                  << "the new file under the source's name was removed";
              EXPECT_NE(r.out.find("Not deleted: the source changed after it was copied"),
                        std::string::npos)
                  << r.out;
            }
          } else {
            EXPECT_EQ(r.exitCode, kFailure) << r.out << r.err;
            EXPECT_NE(r.out.find(path), std::string::npos) << "not reported:\n" << r.out;
            EXPECT_EQ(progrun::ReadAll(copy), "older copy") << "the older copy was replaced";
            if (std::string(change.name) != "is deleted") {
              EXPECT_TRUE(StatOf(path).exists) << "a source whose copy failed was removed";
            }
          }
          if (std::string(cmd) == "move") {
            EXPECT_FALSE(StatOf(src + "/other.txt").exists) << "the good copy's source stayed";
          }
        }
      }
    }
  }
}

// Two jobs that copy different trees of the same names into one destination at the same time
// (neither waits for the other; the second runs while the first is held part way): every file
// there is whole, the one or the other, with its own time, and no temporary file is left.
TEST_F(ChangingWorldTest, TwoJobsWritingOneDestinationLeaveOnlyWholeFiles) {
  std::vector<treeutil::Item> a, b;
  for (int i = 0; i < 200; i++) {
    const std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
    a.push_back({name, Kind::File, Pattern(1000 + i * 97 % 70000, i)});
    b.push_back({name, Kind::File, Pattern(1000 + i * 89 % 90000, 1000 + i)});
  }
  a.push_back({"big.bin", Kind::File, Pattern(6 << 20, 1)});
  b.push_back({"big.bin", Kind::File, Pattern(5 << 20, 2)});
  ASSERT_TRUE(treeutil::Build(Sub("a/src"), a));
  ASSERT_TRUE(treeutil::Build(Sub("b/src"), b));
  ASSERT_EQ(system(("touch -d 2002-02-02 -- $(find '" + Sub("b/src") + "' -type f)").c_str()), 0);

  // The first job is held part way, once one of the threads naming its copies has named 15
  // (the count is per thread, and small files are named by several); the second job runs whole
  // meanwhile.
  if (!HaveTracer()) GTEST_SKIP() << "strace is not installed";
  Child first, second;
  const std::string log = Sub("trace.log");
  ASSERT_TRUE(StartTraced(
      &first,
      {"-f", "-qq", "-o", log, "-e", "trace=linkat", "-e", "inject=linkat:signal=SIGSTOP:when=15"},
      {"--cmd=force_copy", "--force_start", Sub("a/src"), "--to=" + Sub("dst") + "/"}));
  const pid_t held = StoppedTracee(first, log);
  ASSERT_GT(held, 0) << "the first job never named its copies";
  ASSERT_TRUE(Start(
      &second, {"--cmd=force_copy", "--force_start", Sub("b/src"), "--to=" + Sub("dst") + "/"}));
  Outcome two = second.Finish();
  // Each naming thread stops at its own 15th copy: each stop is let go until the job ends.
  while (!first.Ended()) {
    kill(held, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome one = first.Finish();
  EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
  EXPECT_EQ(two.exitCode, 0) << two.out << two.err;
  int fromA = 0, fromB = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const std::string copy = Sub("dst/src/" + a[i].path);
    const std::string data = progrun::ReadAll(copy);
    const bool isA = data == a[i].data, isB = data == b[i].data;
    EXPECT_TRUE(isA || isB) << a[i].path << " is neither copy";
    (isA ? fromA : fromB)++;
    const std::string from = Sub((isA ? "a/src/" : "b/src/") + a[i].path);
    EXPECT_TRUE(SameTime(StatOf(copy).mtime, StatOf(from).mtime)) << a[i].path;
  }
  EXPECT_GT(fromA, 0);
  EXPECT_GT(fromB, 0);
  std::vector<treeutil::Entry> entries;
  ASSERT_TRUE(treeutil::Read(Sub("dst"), &entries));
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.path.find(".twk-part~"), std::string::npos) << entry.path;
  }
}

// A destination volume that fills up stops the job with the cause, and leaves no file that
// looks complete; once room is made, the same job run again makes the copy exact.
TEST_F(ChangingWorldTest, AFullVolumeFreedAndRunAgainEndsExact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";
  const std::string vol = Sub("vol");
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  if (mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=8m") != 0) GTEST_SKIP() << "no tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{vol};
  ASSERT_TRUE(treeutil::WriteFile(vol + "/filler", Pattern(5 << 20, 3)));
  std::vector<treeutil::Item> tree = {{"a/big1.bin", Kind::File, Pattern(2 << 20, 1)},
                                      {"a/big2.bin", Kind::File, Pattern(2 << 20, 2)}};
  for (int i = 0; i < 50; i++) {
    tree.push_back({"b/s" + std::to_string(i), Kind::File, Pattern(20000, 10 + i)});
  }
  ASSERT_TRUE(treeutil::Build(Sub("src"), tree));

  const std::vector<std::string> job = {"--cmd=diff", "--force_start", Sub("src"),
                                        "--to=" + vol + "/"};
  Outcome full = Twk(job);
  EXPECT_EQ(full.exitCode, kFailure) << full.out << full.err;
  EXPECT_NE(full.out.find("No space left on device"), std::string::npos) << full.out;
  for (const treeutil::Item& item : tree) {
    const std::string copy = vol + "/src/" + item.path;
    if (!StatOf(copy).exists) continue;
    EXPECT_TRUE(progrun::ReadAll(copy) == item.data) << item.path << " looks complete but is not";
  }

  ASSERT_EQ(unlink((vol + "/filler").c_str()), 0);
  Outcome again = Twk(job);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  treeutil::CompareOptions exact;
  exact.mtime = true;
  EXPECT_EQ(treeutil::CompareTrees(Sub("src"), vol + "/src", exact), "");
}

}  // namespace
