// Faults inside twk's own I/O layer, end to end: the test program twk_faulty runs real jobs
// with fault rules (platform/fault_seam.h) that make chosen reads, writes, allocations, opens,
// renames and time settings fail, fall short, or leave a wrong byte on the disk. For each, the
// failure is reported with its cause and counted, the job goes on or stops as its error rules
// say, no copy is left that looks complete (its size and the source's time) without the
// source's bytes, a move never loses a file, and a plain re-run makes the copy whole.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/job_fixture.h"

namespace {

using jobtest::JobTest;
using jobtest::Pattern;
using progrun::Outcome;
using treeutil::Kind;

// The offsets at which two byte strings differ.
std::vector<size_t> Differences(const std::string& a, const std::string& b) {
  std::vector<size_t> at;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (a[i] != b[i]) at.push_back(i);
  return at;
}

// The seam itself: a flipped byte lands on the disk, in a file written through the page cache
// and in one written with direct I/O through the ring, and only in the file the rule names.
TEST_F(JobTest, AFlippedByteLandsInTheNamedFileOnly) {
  const std::string small = Pattern(1000, 1), big = Pattern(3 << 20, 2);
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"small.txt", Kind::File, small},
                                           {"big.bin", Kind::File, big},
                                           {"other.bin", Kind::File, big}}));
  Outcome r = TwkFaulty("write:suffix=/small.txt:flip;write:suffix=/big.bin:nth=2:flip",
                        {"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst") + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::vector<size_t> smallDiff = Differences(small, progrun::ReadAll(Sub("dst/src/small.txt")));
  std::vector<size_t> bigDiff = Differences(big, progrun::ReadAll(Sub("dst/src/big.bin")));
  EXPECT_EQ(smallDiff, std::vector<size_t>{0});
  ASSERT_EQ(bigDiff.size(), 1u);
  EXPECT_GT(bigDiff[0], 0u) << "the second write of big.bin starts after its first";
  EXPECT_EQ(progrun::ReadAll(Sub("dst/src/other.bin")), big);
}

TEST_F(JobTest, AnUnreadableRuleIsRefusedBeforeAnythingRuns) {
  ASSERT_TRUE(treeutil::Build(Sub("src"), {{"a.txt", Kind::File, "a"}}));
  for (const char* faults : {"wrte:path=a:error=EIO", "write:error=EIO", "write:path=a",
                             "write:path=a:error=ENOSUCH", "read:path=a:nth=0:short"}) {
    SCOPED_TRACE(faults);
    Outcome r =
        TwkFaulty(faults, {"--cmd=diff", "--force_start", Sub("src"), "--to=" + Sub("dst")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("TWK_FAULTS rule"), std::string::npos) << r.err;
    EXPECT_FALSE(treeutil::Exists(Sub("dst")));
  }
}

// The files of the source tree, in the order the job writes them: a small file written
// through the page cache, a large one written with direct I/O through the ring, one whose
// unaligned end goes through the page cache, and a small one after them.
const char* const kFiles[] = {"a.txt", "big.bin", "d/mid.bin", "d/z.txt"};

struct Case {
  const char* cmd;     // diff (a copy) or move
  const char* faults;  // TWK_FAULTS
  const char* report;  // the start of the error line, "" when the job succeeds
  const char* where;   // the path the error line ends with, below the test directory
  int errFiles;
  int errDirs;
  const char* written;  // the files the job leaves at the destination; "*" = all
  bool verify = false;  // --verify: copies are read back before they take their names
  // The fault ends the job, which says so: a move then removes no source.
  bool stops = false;
  // The destination holds an older copy of every file (which the job replaces, and which must
  // stay as it was wherever the new copy failed).
  bool overwrite = false;
};

constexpr const char* kOldCopy = "old copy\n";

constexpr const char* kAll = "*";

const Case kCases[] = {
    // Writes that fail: the file fails, the job goes on; a full volume or quota stops it.
    {"diff", "write:suffix=/a.txt:error=EIO", "WriteFile(Input/output error.5) : ", "dst/src/a.txt",
     1, 0, "big.bin d/mid.bin d/z.txt"},
    {"diff", "write:suffix=/big.bin:error=EIO",
     "WriteFileWait(Input/output error.5) : ", "dst/src/big.bin", 1, 0, "a.txt d/mid.bin d/z.txt"},
    {"diff", "write:suffix=/d/mid.bin:nth=2:error=EIO",
     "WriteFileWait(Input/output error.5) : ", "dst/src/d/mid.bin", 1, 0, "a.txt big.bin d/z.txt"},
    {"diff", "write:suffix=/a.txt:error=ENOSPC",
     "WriteFile(No space left on device.28) : ", "dst/src/a.txt", 1, 0, "", false, true},
    {"diff", "write:suffix=/big.bin:nth=2:error=ENOSPC",
     "WriteFile(No space left on device.28) : ", "dst/src/big.bin", 1, 0, "a.txt", false, true},
    {"diff", "write:suffix=/big.bin:error=EDQUOT",
     "WriteFile(Disk quota exceeded.122) : ", "dst/src/big.bin", 1, 0, "a.txt", false, true},
    {"diff", "alloc:suffix=/big.bin:error=ENOSPC",
     "SetEndOfFile(No space left on device.28) : ", "dst/src/big.bin", 1, 0, "a.txt", false, true},
    {"diff", "alloc:suffix=/d/mid.bin:error=EDQUOT",
     "SetEndOfFile(Disk quota exceeded.122) : ", "dst/src/d/mid.bin", 1, 0, "a.txt big.bin", false,
     true},
    // Reads that fail, before and after the first piece was written.
    {"diff", "read:suffix=/a.txt:error=EIO", "ReadFile(Input/output error.5) : ", "src/a.txt", 1, 0,
     "big.bin d/mid.bin d/z.txt"},
    {"diff", "read:suffix=/big.bin:error=EIO", "ReadFile(Input/output error.5) : ", "src/big.bin",
     1, 0, "a.txt d/mid.bin d/z.txt"},
    {"diff", "read:suffix=/big.bin:nth=2:times=0:error=EIO",
     "ReadFile(Input/output error.5) : ", "src/big.bin", 1, 0, "a.txt d/mid.bin d/z.txt"},
    // Opens, the finished copy's naming, times.
    {"diff", "open:suffix=src/a.txt:error=EACCES", "OpenFile(Permission denied.13) : ", "src/a.txt",
     1, 0, "big.bin d/mid.bin d/z.txt"},
    {"diff", "open:suffix=dst/src/d/mid.bin:error=EACCES",
     "CreateFile(Permission denied.13) : ", "dst/src/d/mid.bin", 1, 0, "a.txt big.bin d/z.txt"},
    {"diff", "rename:suffix=/a.txt:error=EIO",
     "CreateFile(Input/output error.5) : ", "dst/src/a.txt", 1, 0, "big.bin d/mid.bin d/z.txt"},
    {"diff", "rename:suffix=/big.bin:error=EXDEV", "CreateFile(Invalid cross-device link.18) : ",
     "dst/src/big.bin", 1, 0, "a.txt d/mid.bin d/z.txt"},
    {"diff", "settime:suffix=dst/src/a.txt:error=EIO",
     "SetFileTime(Input/output error.5) : ", "dst/src/a.txt", 1, 0, "big.bin d/mid.bin d/z.txt"},
    {"diff", "settime:suffix=dst/src/d:error=EIO",
     "SetFileTime(Input/output error.5) : ", "dst/src/d", 0, 1, kAll},
    // A byte that lands wrong is caught by the read-back.
    {"diff", "write:suffix=/a.txt:flip", "Verify Error ", "dst/src/a.txt", 1, 0,
     "big.bin d/mid.bin d/z.txt", true},
    {"diff", "write:suffix=/big.bin:nth=2:flip", "Verify Error ", "dst/src/big.bin", 1, 0,
     "a.txt d/mid.bin d/z.txt", true},
    {"diff", "write:suffix=/d/mid.bin:nth=1:times=0:flip", "Verify Error ", "dst/src/d/mid.bin", 1,
     0, "a.txt big.bin d/z.txt", true},
    // A read-back the disk fails is reported, not tried again until it happens to succeed (the
    // copies are read back together, in no fixed order: the rule names one).
    {"diff", "read:path=/dst/src/a.txt:error=EIO", "ReadFile(dst_digest)(Input/output error.5) : ",
     "dst/src/a.txt", 1, 0, "big.bin d/mid.bin d/z.txt", true},
    // Short transfers are continued and interrupted calls made again: nothing fails.
    {"diff", "read:suffix=/a.txt:short", "", "", 0, 0, kAll},
    {"diff", "read:suffix=/big.bin:times=0:short", "", "", 0, 0, kAll},
    {"diff", "write:suffix=/a.txt:short", "", "", 0, 0, kAll},
    {"diff", "write:suffix=/big.bin:times=0:short", "", "", 0, 0, kAll},
    {"diff", "write:suffix=/d/mid.bin:times=0:short", "", "", 0, 0, kAll},
    {"diff", "read:suffix=/a.txt:error=EINTR;read:suffix=/big.bin:error=EINTR", "", "", 0, 0, kAll},
    {"diff", "write:suffix=/a.txt:error=EINTR;write:suffix=/big.bin:error=EINTR", "", "", 0, 0,
     kAll},
    {"diff", "open:suffix=/a.txt:times=2:error=EINTR;settime:suffix=/big.bin:error=EINTR", "", "",
     0, 0, kAll},
    // A move keeps every source whose copy failed.
    {"move", "write:suffix=/a.txt:error=EIO", "WriteFile(Input/output error.5) : ", "dst/src/a.txt",
     1, 0, "big.bin d/mid.bin d/z.txt"},
    {"move", "read:suffix=/big.bin:nth=2:error=EIO",
     "ReadFile(Input/output error.5) : ", "src/big.bin", 1, 0, "a.txt d/mid.bin d/z.txt"},
    {"move", "alloc:suffix=/big.bin:error=ENOSPC",
     "SetEndOfFile(No space left on device.28) : ", "dst/src/big.bin", 1, 0, "a.txt", false, true},
    {"move", "write:suffix=/big.bin:nth=2:flip", "Verify Error ", "dst/src/big.bin", 1, 0,
     "a.txt d/mid.bin d/z.txt", true},
    // A failed replacement leaves the older copy as it was.
    {"diff", "write:suffix=/a.txt:error=EIO", "WriteFile(Input/output error.5) : ", "dst/src/a.txt",
     1, 0, "big.bin d/mid.bin d/z.txt", false, false, true},
    {"diff", "write:suffix=/big.bin:nth=2:error=ENOSPC", "WriteFile(No space left on device.28) : ",
     "dst/src/big.bin", 1, 0, "a.txt", false, true, true},
    {"diff", "rename:suffix=/big.bin:error=EIO", "CreateFile(Input/output error.5) : ",
     "dst/src/big.bin", 1, 0, "a.txt d/mid.bin d/z.txt", false, false, true},
    {"diff", "settime:suffix=dst/src/d/mid.bin:error=EIO", "SetFileTime(Input/output error.5) : ",
     "dst/src/d/mid.bin", 1, 0, "a.txt big.bin d/z.txt", false, false, true},
    {"diff", "write:suffix=/d/mid.bin:nth=2:flip", "Verify Error ", "dst/src/d/mid.bin", 1, 0,
     "a.txt big.bin d/z.txt", true, false, true},
};

class FaultSeamTable : public JobTest {
 protected:
  void BuildTrees(const Case& c) {
    treeutil::Remove(Sub("src"));
    treeutil::Remove(Sub("dst"));
    const size_t sizes[] = {1000, 3 << 20, 700001, 3};
    std::vector<treeutil::Item> items;
    for (size_t i = 0; i < std::size(kFiles); i++) {
      items.push_back({kFiles[i], Kind::File, Pattern(sizes[i], static_cast<unsigned>(i + 7))});
    }
    ASSERT_TRUE(treeutil::Build(Sub("src"), items));
    const struct timespec old[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
    for (const char* f : kFiles)
      ASSERT_EQ(utimensat(AT_FDCWD, Sub("src/" + std::string(f)).c_str(), old, 0), 0);
    ASSERT_TRUE(treeutil::Read(Sub("src"), &original_));
    std::vector<treeutil::Item> oldCopies;
    for (const char* f : kFiles) oldCopies.push_back({f, Kind::File, kOldCopy});
    if (c.overwrite) {
      ASSERT_TRUE(treeutil::Build(Sub("dst/src"), oldCopies));
    }
  }

  Outcome Job(const Case& c, bool faulty, const char* diskMode = "--disk_mode=auto") {
    std::vector<std::string> args = {"--cmd=" + std::string(c.cmd), "--force_start", diskMode,
                                     Sub("src"), "--to=" + Sub("dst") + "/"};
    if (c.verify) {
      args.insert(args.begin(), "--verify");
      // A copy that fails its check is not kept (the table counts what is left).
      WriteSettings("[main]\nini_version=\"2\"\nverifyRemove=\"1\"\n");
    }
    return faulty ? TwkFaulty(c.faults, args) : Twk(args);
  }

  // What the job left: the destination's files that must be there are copies, and no other
  // file of it looks complete; nothing of the source was lost.
  void CheckLeftovers(const Case& c) {
    std::set<std::string> written;
    std::istringstream names(c.written);
    for (std::string n; names >> n;) written.insert(n);
    std::vector<treeutil::Entry> dst;
    treeutil::Read(Sub("dst/src"), &dst);
    for (const treeutil::Entry& copy : dst) {
      EXPECT_EQ(copy.path.find(".twk-part~"), std::string::npos) << copy.path;
      if (copy.kind != Kind::File) continue;
      const treeutil::Entry* source = Original(copy.path);
      ASSERT_NE(source, nullptr) << copy.path;
      const bool looksComplete = copy.size == source->size && copy.mtimeNs == source->mtimeNs;
      EXPECT_TRUE(!looksComplete || copy.data == source->data) << copy.path << " looks complete";
      EXPECT_TRUE(*c.written == '*' || c.overwrite || written.count(copy.path))
          << copy.path << " was written";
    }
    for (const char* f : kFiles) {
      const bool copied = *c.written == '*' || written.count(f);
      if (c.overwrite && !copied) {
        EXPECT_EQ(progrun::ReadAll(Sub("dst/src/" + std::string(f))), kOldCopy) << f;
      } else {
        EXPECT_EQ(treeutil::Exists(Sub("dst/src/" + std::string(f))), copied) << f;
      }
      // A move removes exactly the sources it copied; a copy removes none.
      const bool moved = copied && !c.stops && std::string(c.cmd) == "move";
      EXPECT_EQ(treeutil::Exists(Sub("src/" + std::string(f))), !moved) << f;
    }
  }

  const treeutil::Entry* Original(const std::string& path) const {
    for (const treeutil::Entry& e : original_)
      if (e.path == path) return &e;
    return nullptr;
  }

  std::vector<treeutil::Entry> original_;
};

// Both ways of sharing the disk: reading and writing taking turns, and both at once (where the
// read side may be mid-file when another file's failure stops the job).
TEST_F(FaultSeamTable, EveryFaultIsReportedCountedAndLeavesNoFalseCopy) {
  for (const char* diskMode : {"--disk_mode=same", "--disk_mode=diff"}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(diskMode) + " " + c.cmd + " " + c.faults +
                   (c.verify ? " --verify" : ""));
      BuildTrees(c);
      Outcome r = Job(c, true, diskMode);
      EXPECT_EQ(r.exitCode, *c.report ? 255 : 0) << r.out << r.err;
      const std::string counters = "Result : (ErrFiles : " + std::to_string(c.errFiles) +
                                   " / ErrDirs : " + std::to_string(c.errDirs) + ")";
      EXPECT_NE(r.out.find(counters), std::string::npos) << r.out;
      if (*c.report) {
        const std::string line = std::string("\n") + c.report;
        const size_t at = r.out.find(line);
        const size_t end = at == std::string::npos ? at : r.out.find('\n', at + 1);
        const std::string tail = " " + Sub(c.where);
        EXPECT_TRUE(end != std::string::npos &&
                    r.out.compare(end - tail.size(), tail.size(), tail) == 0)
            << r.out;
      }
      const bool saysStopped =
          r.out.find("\n Stopped by the error above: the rest of the job was not done\n") !=
          std::string::npos;
      EXPECT_EQ(saysStopped, c.stops) << r.out;
      CheckLeftovers(c);

      Outcome again = Job(c, false);
      EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
      std::vector<treeutil::Entry> dst;
      ASSERT_TRUE(treeutil::Read(Sub("dst/src"), &dst));
      treeutil::CompareOptions withTimes;
      withTimes.mtime = true;
      std::vector<treeutil::Entry> files, copies;
      for (const auto& e : original_)
        if (e.kind == Kind::File) files.push_back(e);
      for (const auto& e : dst)
        if (e.kind == Kind::File) copies.push_back(e);
      EXPECT_EQ(treeutil::Compare(files, copies, withTimes), "");
      if (std::string(c.cmd) == "move") {
        for (const char* f : kFiles)
          EXPECT_FALSE(treeutil::Exists(Sub("src/" + std::string(f)))) << f;
      }
    }
  }
}

}  // namespace
