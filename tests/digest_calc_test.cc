// Digests of memory and of whole files: known answers of every algorithm, streaming in pieces,
// switching algorithms, and MakeDigest on real files of tmpfs and of the root disk, with the
// objects that must never be opened.
#include "engine/digest_calc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/make_digest.h"
#include "foundation/hex.h"
#include "foundation/utf.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/file_read.h"
#include "tests/support/coord_mounts.h"
#include "tests/support/tree_util.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

const int32_t kAllTypes[] = {DT_SHA1, DT_MD5, DT_SHA256, DT_XXHASH, DT_XXH3, DT_SHA512};

std::string Hex(const uint8_t* data, int len) {
  std::string out(static_cast<size_t>(2 * len) + 1, '\0');
  HexEncode(data, static_cast<size_t>(len), out.data());
  out.resize(static_cast<size_t>(2 * len));
  return out;
}

// 1 MiB whose bytes do not repeat with any short period.
std::string Pattern(size_t len) {
  std::string data(len, '\0');
  for (size_t i = 0; i < len; ++i) data[i] = static_cast<char>(((i * 131) ^ (i >> 11)) & 0xff);
  return data;
}

std::string DigestOf(int32_t type, const std::string& data) {
  DigestCalc calc;
  if (!calc.Init(type) || !calc.Update(data.data(), data.size())) return "init/update failed";
  uint8_t out[kMaxDigestLength];
  if (!calc.Final(out)) return "final failed";
  return Hex(out, calc.Length());
}

std::wstring W(const std::string& s) { return utf::Decode(s); }

// --- DigestCalc -------------------------------------------------------------------------------

// Values printed by sha1sum, md5sum, sha256sum, sha512sum and xxhsum -H1 / -H2 for the same
// input.
struct KnownAnswer {
  int32_t type;
  const char* empty;
  const char* abc;
  const char* pattern;  // Pattern(1 MiB)
};
const KnownAnswer kKnown[] = {
    {DT_SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d", "8380c80e938fea3b3a83d5935238122c612aff8f"},
    {DT_MD5, "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72",
     "13400b3474f605173efa033cef304415"},
    {DT_SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "7d9857f7a9439d94d27baf1d26dbb863f5503cf0965402e177c87e6191522c0f"},
    {DT_XXHASH, "ef46db3751d8e999", "44bc2cf5ad770999", "0abab9f050de5f86"},
    {DT_XXH3, "99aa06d3014798d86001c324468d497f", "06b05ab6733a618578af5f94892f3950",
     "7ca9c38225dc83d4de15692786b6f66b"},
    {DT_SHA512,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877e"
     "ec2f63b931bd47417a81a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "5940db554ce24c63fbcd7815c4a33cecf3a35f04256a12c3d05b39738b3b79f490925b801d1e807cf08a1201d31a"
     "8414011e71372ce8f54c148b3c9f0d795361"},
};

TEST(DigestCalc, KnownAnswersOfEveryAlgorithm) {
  const std::string pattern = Pattern(1 << 20);
  for (const KnownAnswer& k : kKnown) {
    SCOPED_TRACE(DigestName(k.type, false));
    EXPECT_EQ(DigestOf(k.type, ""), k.empty);
    EXPECT_EQ(DigestOf(k.type, "abc"), k.abc);
    EXPECT_EQ(DigestOf(k.type, pattern), k.pattern);

    DigestCalc calc;
    ASSERT_TRUE(calc.Init(k.type));
    EXPECT_EQ(calc.Length(), DigestLength(k.type));
    EXPECT_EQ(static_cast<int>(strlen(k.empty)), 2 * calc.Length());
    uint8_t empty[kMaxDigestLength];
    calc.EmptyDigest(empty);
    EXPECT_EQ(Hex(empty, calc.Length()), k.empty);
  }
}

// The system's own checksum tools, where installed, agree on a file of the pattern: a guard
// against the table above and the byte order of the xxHash forms drifting together.
TEST(DigestCalc, AgreesWithTheSystemChecksumTools) {
  treeutil::TempDir dir("digest-tools");
  const std::string file = dir.Sub("pattern");
  const std::string pattern = Pattern((1 << 20) + 77);
  ASSERT_TRUE(treeutil::WriteFile(file, pattern));
  struct Tool {
    int32_t type;
    std::vector<std::string> argv;
  };
  const Tool tools[] = {
      {DT_SHA1, {"sha1sum", file}},         {DT_MD5, {"md5sum", file}},
      {DT_SHA256, {"sha256sum", file}},     {DT_SHA512, {"sha512sum", file}},
      {DT_XXHASH, {"xxhsum", "-H1", file}}, {DT_XXH3, {"xxhsum", "-H2", file}},
  };
  int ran = 0;
  for (const Tool& t : tools) {
    std::string out;
    if (RunTool(t.argv, &out) != 0) continue;  // not installed
    ++ran;
    EXPECT_EQ(out.substr(0, out.find(' ')), DigestOf(t.type, pattern)) << t.argv[0];
  }
  if (ran == 0) GTEST_SKIP() << "no checksum tool installed";
}

TEST(DigestCalc, ManyUpdatesEqualOne) {
  const std::string data = Pattern((1 << 20) + 4099);
  std::mt19937 rng(7);
  for (int32_t type : kAllTypes) {
    SCOPED_TRACE(DigestName(type, false));
    const std::string whole = DigestOf(type, data);
    // Piece sizes from 0 bytes (an empty Update) to beyond the internal blocks of every
    // algorithm, so that pieces end at every phase of them.
    for (int round = 0; round < 4; ++round) {
      DigestCalc calc;
      ASSERT_TRUE(calc.Init(type));
      size_t pos = 0;
      while (pos < data.size()) {
        const size_t n = std::min<size_t>(data.size() - pos, rng() % (round == 0 ? 3 : 5000));
        ASSERT_TRUE(calc.Update(data.data() + pos, n));
        pos += n;
      }
      uint8_t out[kMaxDigestLength];
      ASSERT_TRUE(calc.Final(out));
      EXPECT_EQ(Hex(out, calc.Length()), whole) << "round " << round;
    }
  }
}

TEST(DigestCalc, FinalOnceThenResetStartsAfresh) {
  for (int32_t type : kAllTypes) {
    SCOPED_TRACE(DigestName(type, false));
    DigestCalc calc;
    ASSERT_TRUE(calc.Init(type));
    ASSERT_TRUE(calc.Update("ab", 2));
    EXPECT_TRUE(calc.Updated());
    // The empty digest leaves the running state alone.
    uint8_t out[kMaxDigestLength];
    calc.EmptyDigest(out);
    ASSERT_TRUE(calc.Update("c", 1));
    ASSERT_TRUE(calc.Final(out));
    EXPECT_TRUE(calc.Finalized());
    EXPECT_EQ(Hex(out, calc.Length()), DigestOf(type, "abc"));

    // A second Final writes nothing; more data needs a Reset first.
    uint8_t again[kMaxDigestLength];
    memset(again, 0x5a, sizeof again);
    EXPECT_FALSE(calc.Final(again));
    EXPECT_EQ(again[0], 0x5a);
    EXPECT_FALSE(calc.Update("x", 1));

    ASSERT_TRUE(calc.Reset());
    EXPECT_FALSE(calc.Updated());
    EXPECT_FALSE(calc.Finalized());
    ASSERT_TRUE(calc.Reset());  // unused: nothing to do, still usable
    ASSERT_TRUE(calc.Update("abc", 3));
    ASSERT_TRUE(calc.Final(out));
    EXPECT_EQ(Hex(out, calc.Length()), DigestOf(type, "abc"));

    // Reset in the middle of a digest drops what was fed.
    ASSERT_TRUE(calc.Reset());
    ASSERT_TRUE(calc.Update("zzz", 3));
    ASSERT_TRUE(calc.Reset());
    ASSERT_TRUE(calc.Final(out));
    EXPECT_EQ(Hex(out, calc.Length()), DigestOf(type, ""));
  }
}

TEST(DigestCalc, SwitchingTypesGivesAFreshStateOfTheNewType) {
  DigestCalc calc;
  uint8_t out[kMaxDigestLength];
  // Every type after every other, each switch in the middle of a digest.
  for (int32_t from : kAllTypes) {
    for (int32_t to : kAllTypes) {
      SCOPED_TRACE(std::to_string(from) + "->" + std::to_string(to));
      ASSERT_TRUE(calc.Init(from));
      ASSERT_TRUE(calc.Update("garbage", 7));
      ASSERT_TRUE(calc.Init(to));
      EXPECT_EQ(calc.Type(), to);
      EXPECT_EQ(calc.Length(), DigestLength(to));
      EXPECT_FALSE(calc.Updated());
      ASSERT_TRUE(calc.Update("abc", 3));
      ASSERT_TRUE(calc.Final(out));
      EXPECT_EQ(Hex(out, calc.Length()), DigestOf(to, "abc"));
    }
  }
}

TEST(DigestCalc, UnknownTypeLeavesNoUsableDigest) {
  const uint32_t samples[] = {0, 7, 0xFFFFFFFF, 100};
  for (uint32_t bad : samples) {
    DigestCalc calc;
    ASSERT_TRUE(calc.Init(DT_SHA256));
    ASSERT_TRUE(calc.Update("abc", 3));
    EXPECT_FALSE(calc.Init(static_cast<int32_t>(bad)));
    EXPECT_EQ(calc.Type(), DT_NONE);
    EXPECT_EQ(calc.Length(), 0);
    uint8_t out[kMaxDigestLength];
    memset(out, 0x5a, sizeof out);
    EXPECT_FALSE(calc.Update("abc", 3));
    EXPECT_FALSE(calc.Final(out));
    calc.EmptyDigest(out);
    EXPECT_EQ(out[0], 0x5a);
    EXPECT_FALSE(calc.Reset());
    // A valid type afterwards works as new.
    ASSERT_TRUE(calc.Init(DT_MD5));
    ASSERT_TRUE(calc.Update("abc", 3));
    ASSERT_TRUE(calc.Final(out));
    EXPECT_EQ(Hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");
  }
  DigestCalc never;
  EXPECT_EQ(never.Type(), DT_NONE);
  EXPECT_FALSE(never.Update("a", 1));
}

TEST(DigestPieceLength, FollowsThePieceRule) {
  constexpr int64_t KiB = 1024, MiB = 1024 * 1024;
  struct Case {
    int64_t size;
    bool overlapped;
    int64_t readSize;
    int32_t ovlNum;
    int64_t ovlSize;
    int64_t piece;
  } cases[] = {
      {10 * MiB, true, 4 * MiB, 8, 4 * MiB, 1 * MiB},    // size / 8 = 1.25 MiB -> 1 MiB
      {1 * MiB, true, 4 * MiB, 8, 4 * MiB, 256 * KiB},   // size / 8 below 256 KiB
      {32 * MiB, true, 4 * MiB, 8, 4 * MiB, 4 * MiB},    // n full pieces: the read size
      {100 * MiB, true, 2 * MiB, 8, 16 * MiB, 8 * MiB},  // 12.5 MiB -> 8 MiB
      {39 * MiB, true, 2 * MiB, 30, 2 * MiB, 1 * MiB},   // n is at most 20
      {10 * MiB, false, 3 * MiB, 8, 4 * MiB, 3 * MiB},   // one read at a time: the read size
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DigestPieceLength(c.size, c.overlapped, c.readSize, c.ovlNum, c.ovlSize), c.piece)
        << c.size << " bytes";
  }
}

// --- MakeDigest on real files -----------------------------------------------------------------

// The two volumes: a private tmpfs (as root) or /dev/shm, and the root disk (/var/tmp).
class MakeDigestTest : public ::testing::Test {
 protected:
  static long FsType(const std::string& path) {
    struct statfs sfs;
    return statfs(path.c_str(), &sfs) == 0 ? static_cast<long>(sfs.f_type) : -1;
  }

  // A directory on tmpfs, or "" when none can be had.
  std::string TmpfsDir() {
    if (RunningAsRoot()) {
      tmpfsBase_ = std::make_unique<ScratchDir>();
      if (mount_.MountTmpfs(tmpfsBase_->Path() + "/mnt")) return mount_.Dir();
    }
    if (FsType("/dev/shm") == kTmpfsMagic) {
      shmDir_ = std::make_unique<ScratchDir>("/dev/shm");
      return shmDir_->Path();
    }
    return "";
  }

  // A directory on the disk holding the root file system, or "" when it is not a disk.
  std::string DiskDir() {
    if (FsType("/var/tmp") == kTmpfsMagic || FsType("/var/tmp") < 0) return "";
    diskDir_ = std::make_unique<ScratchDir>("/var/tmp");
    return diskDir_->Path();
  }

  bool Digest(const std::string& path, int64_t size, const MakeDigestOptions& options,
              MakeDigestResult* result, uint32_t attr = 0, uint32_t mode = 0100644) {
    MakeDigestFile file;
    file.fileSize = size;
    file.attr = attr;
    file.mode = mode;
    return MakeDigest(W(path).c_str(), file, &calc_, &calc_.readBuf, &abort_, options, result);
  }

  std::string Value() const { return Hex(calc_.value, calc_.Length()); }

  DigestCalc calc_;
  std::atomic<int> abort_{0};

 private:
  std::unique_ptr<ScratchDir> tmpfsBase_;
  ScopedMount mount_;  // unmounted before tmpfsBase_ is removed
  std::unique_ptr<ScratchDir> shmDir_;
  std::unique_ptr<ScratchDir> diskDir_;
};

TEST_F(MakeDigestTest, WholeFilesOnTmpfsAndTheRootDisk) {
  std::vector<std::pair<std::string, std::string>> volumes;
  const std::string tmpfs = TmpfsDir();
  if (!tmpfs.empty()) volumes.push_back({"tmpfs", tmpfs});
  const std::string disk = DiskDir();
  if (!disk.empty()) volumes.push_back({"disk", disk});
  if (volumes.empty()) GTEST_SKIP() << "neither a tmpfs nor a disk directory is available";

  // Sizes around the alignment and piece boundaries; none but 4096 and 2 MiB is a multiple of
  // the alignment.
  const int64_t sizes[] = {1, 511, 4095, 4096, 4097, 65536 + 1, (2 << 20), (3 << 20) + 123};
  struct Way {
    const char* name;
    MakeDigestOptions options;
  };
  std::vector<Way> ways;
  ways.push_back({"unbuffered", MakeDigestOptions{}});
  MakeDigestOptions small;
  small.maxDigestReadSize = 64 * 1024;  // many pieces, through every buffer slot
  small.maxOvlNum = 3;
  ways.push_back({"small pieces", small});
  MakeDigestOptions cached;
  cached.readOsCache = true;
  ways.push_back({"cached", cached});
  MakeDigestOptions parallel;
  parallel.overlapped = true;
  parallel.maxOvlSize = 4 << 20;
  parallel.maxDigestReadSize = 4 << 20;
  ways.push_back({"parallel pieces", parallel});

  for (const auto& [volName, dir] : volumes) {
    for (int64_t size : sizes) {
      const std::string data = Pattern(static_cast<size_t>(size));
      const std::string path = dir + "/f" + std::to_string(size);
      ASSERT_TRUE(treeutil::WriteFile(path, data));
      for (int32_t type : {DT_SHA256, DT_XXH3, DT_MD5}) {
        ASSERT_TRUE(calc_.Init(type));
        for (const Way& way : ways) {
          calc_.readBuf.FreeBuf();  // reserved afresh for this way's reads
          SCOPED_TRACE(volName + std::string(" ") + way.name + " size " + std::to_string(size) +
                       " " + std::to_string(type));
          MakeDigestResult result;
          ASSERT_TRUE(Digest(path, size, way.options, &result))
              << static_cast<int>(result.fail) << " " << plat::ErrorText(plat::LastError());
          EXPECT_EQ(Value(), DigestOf(type, data));
          EXPECT_EQ(result.bytesRead, size);
        }
      }
    }
  }
}

// Frees a reader blocked in the open of a FIFO (by opening its other end), so that a test that
// caught the fault still ends. No pass/fail decision rests on the wait before it.
void UnblockFifo(const std::string& fifo) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

TEST_F(MakeDigestTest, NeverOpensEmptyFilesLinksAndSpecials) {
  const std::string dir = TmpfsDir();
  if (dir.empty()) GTEST_SKIP() << "no tmpfs";
  ASSERT_TRUE(calc_.Init(DT_XXH3));
  const std::string xxh3Empty = "99aa06d3014798d86001c324468d497f";
  MakeDigestResult result;

  // An empty file, and a size-0 entry that is not there at all: nothing is opened.
  ASSERT_TRUE(treeutil::WriteFile(dir + "/empty", ""));
  EXPECT_TRUE(Digest(dir + "/empty", 0, {}, &result));
  EXPECT_EQ(Value(), xxh3Empty);
  EXPECT_TRUE(Digest(dir + "/gone", 0, {}, &result));
  EXPECT_EQ(Value(), xxh3Empty);

  // A link that the job does not follow: its target (absent here) is never looked at.
  ASSERT_EQ(symlink("nowhere", (dir + "/link").c_str()), 0);
  EXPECT_TRUE(Digest(dir + "/link", 7, {}, &result, plat::FILE_ATTRIBUTE_REPARSE_POINT, 0120777));
  EXPECT_EQ(Value(), xxh3Empty);
  // Followed, the link's target is digested.
  const std::string data = Pattern(10000);
  ASSERT_TRUE(treeutil::WriteFile(dir + "/target", data));
  ASSERT_EQ(symlink("target", (dir + "/link2").c_str()), 0);
  MakeDigestOptions follow;
  follow.followReparse = true;
  EXPECT_TRUE(
      Digest(dir + "/link2", 10000, follow, &result, plat::FILE_ATTRIBUTE_REPARSE_POINT, 0120777));
  EXPECT_EQ(Value(), DigestOf(DT_XXH3, data));

  // A FIFO with no writer would block an open for reading for ever; a device is never touched.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  plat::FileInfo info;
  ASSERT_TRUE(plat::GetFileInfo(W(fifo).c_str(), &info));
  auto run = std::async(std::launch::async, [&] {
    MakeDigestResult r;
    return Digest(fifo, 0, {}, &r, info.attributes, info.mode);
  });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    UnblockFifo(fifo);
    FAIL() << "MakeDigest opened the FIFO";
  }
  EXPECT_TRUE(run.get());
  EXPECT_EQ(Value(), xxh3Empty);
  ASSERT_TRUE(plat::GetFileInfo(L"/dev/null", &info));
  EXPECT_TRUE(Digest("/dev/null", 5, {}, &result, info.attributes, info.mode));
  EXPECT_EQ(Value(), xxh3Empty);
}

// The scan saw a file, but a FIFO stands there when the digest is taken: the open refuses it
// instead of blocking.
TEST_F(MakeDigestTest, AFileReplacedByAFifoFailsWithoutBlocking) {
  const std::string dir = TmpfsDir();
  if (dir.empty()) GTEST_SKIP() << "no tmpfs";
  ASSERT_TRUE(calc_.Init(DT_SHA1));
  const std::string fifo = dir + "/was-a-file";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto run = std::async(std::launch::async, [&] {
    MakeDigestResult r;
    const bool ok = Digest(fifo, 100, {}, &r);
    return std::make_pair(ok, r.fail);
  });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    UnblockFifo(fifo);
    FAIL() << "MakeDigest blocked on a FIFO";
  }
  const auto [ok, fail] = run.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(fail, MakeDigestFail::kOpen);
}

TEST_F(MakeDigestTest, FailuresLeaveNoStaleDigest) {
  const std::string dir = TmpfsDir();
  if (dir.empty()) GTEST_SKIP() << "no tmpfs";
  ASSERT_TRUE(calc_.Init(DT_SHA256));
  const std::string zero(64, '0');
  // Read one piece at a time, and in pieces of 64 KiB with four in flight.
  MakeDigestOptions parallel;
  parallel.overlapped = true;
  parallel.maxOvlNum = 4;
  parallel.maxOvlSize = 64 * 1024;
  parallel.maxDigestReadSize = 64 * 1024;
  const struct {
    const char* name;
    int64_t size;
    MakeDigestOptions options;
  } ways[] = {{"one piece at a time", 300000, {}}, {"pieces in flight", 1300001, parallel}};
  for (const auto& way : ways) {
    const std::string data = Pattern(static_cast<size_t>(way.size));
    const std::string path = dir + "/f";
    ASSERT_TRUE(treeutil::WriteFile(path, data));
    MakeDigestResult result;
    calc_.readBuf.FreeBuf();  // reserved afresh for this way's reads
    ASSERT_TRUE(Digest(path, way.size, way.options, &result));

    struct Case {
      const char* name;
      int64_t claimedSize;
      bool abort;
      std::string path;
      MakeDigestFail fail;
    } cases[] = {
        {"file grew since the scan", way.size - 1, false, path, MakeDigestFail::kSizeChanged},
        {"file shrank since the scan", way.size + 1, false, path, MakeDigestFail::kSizeChanged},
        {"missing", 10, false, dir + "/missing", MakeDigestFail::kOpen},
        {"a directory", 10, false, dir, MakeDigestFail::kOpen},
        {"aborted", way.size, true, path, MakeDigestFail::kAborted},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      ASSERT_TRUE(Digest(path, way.size, way.options, &result));  // a good digest stands in value
      abort_ = c.abort ? 1 : 0;
      EXPECT_FALSE(Digest(c.path, c.claimedSize, way.options, &result));
      abort_ = 0;
      EXPECT_EQ(result.fail, c.fail);
      EXPECT_EQ(Value(), zero);
    }
  }
  const std::string path = dir + "/f";
  MakeDigestResult result;
  EXPECT_FALSE(Digest(dir + "/missing", 10, {}, &result));
  EXPECT_TRUE(plat::Is(plat::LastError(), plat::ERROR_FILE_NOT_FOUND));

  // Without a type nothing is read.
  DigestCalc none;
  MakeDigestFile file;
  file.fileSize = 300000;
  EXPECT_FALSE(MakeDigest(W(path).c_str(), file, &none, &none.readBuf, nullptr, {}, &result));
  EXPECT_EQ(result.fail, MakeDigestFail::kDigest);
}

TEST_F(MakeDigestTest, ReadBufferReservation) {
  const std::string dir = TmpfsDir();
  if (dir.empty()) GTEST_SKIP() << "no tmpfs";
  ASSERT_TRUE(calc_.Init(DT_XXHASH));
  const int64_t size = 10 << 20;
  const std::string data = Pattern(static_cast<size_t>(size));
  const std::string path = dir + "/big";
  ASSERT_TRUE(treeutil::WriteFile(path, data));
  MakeDigestResult result;

  // The job reserved maxDigestReadSize x maxOvlNum; the parallel-piece rule asks for 2 MiB
  // pieces, which the reservation cannot hold four times: the pieces shrink to fit.
  MakeDigestOptions options;
  options.overlapped = true;
  options.maxDigestReadSize = 256 * 1024;
  options.maxOvlNum = 4;
  options.maxOvlSize = 4 << 20;
  ASSERT_TRUE(calc_.readBuf.AllocBuf(0, 4 * 256 * 1024));
  ASSERT_TRUE(Digest(path, size, options, &result)) << static_cast<int>(result.fail);
  EXPECT_EQ(Value(), DigestOf(DT_XXHASH, data));
  EXPECT_LE(calc_.readBuf.Size(), 4u * 256 * 1024);

  // A reservation smaller than maxOvlNum reads of maxDigestReadSize is refused.
  ASSERT_TRUE(calc_.readBuf.AllocBuf(0, 256 * 1024));
  EXPECT_FALSE(Digest(path, size, options, &result));
  EXPECT_EQ(result.fail, MakeDigestFail::kBuffer);
}

// --- Reading through the platform -------------------------------------------------------------

// On a disk the digest must describe what the disk holds: unbuffered reads leave no pages in
// the cache, and dropping the cache really empties it before a buffered re-read.
TEST_F(MakeDigestTest, DiskReadsBypassThePageCache) {
  const std::string dir = DiskDir();
  if (dir.empty()) GTEST_SKIP() << "the root file system is not on a disk";
  const std::string path = dir + "/f";
  const std::string data = Pattern((1 << 20) + 100);
  ASSERT_TRUE(treeutil::WriteFile(path, data));

  const plat::FileHandle h = plat::CreateFileW(W(path).c_str(), plat::GENERIC_READ, 0,
                                               plat::OPEN_EXISTING, plat::FILE_FLAG_NO_BUFFERING);
  ASSERT_NE(h, plat::INVALID_HANDLE_VALUE);
  plat::DirectIoInfo dio;
  ASSERT_TRUE(plat::GetDirectIoInfo(h, &dio));
  EXPECT_GE(dio.memAlign, 4096u);
  ASSERT_TRUE(plat::DropCachedPages(h));
  EXPECT_EQ(treeutil::CachedPages(path), 0);
  int64_t size = 0;
  ASSERT_TRUE(plat::GetFileSizeEx(h, &size));
  EXPECT_EQ(size, static_cast<int64_t>(data.size()));
  plat::CloseFileHandle(h);
  if (!dio.direct) GTEST_SKIP() << "the root file system refuses unbuffered reads";
  EXPECT_GT(dio.offsetAlign, 0u);

  ASSERT_TRUE(calc_.Init(DT_SHA256));
  MakeDigestResult result;
  ASSERT_TRUE(Digest(path, size, {}, &result));
  EXPECT_EQ(Value(), DigestOf(DT_SHA256, data));
  EXPECT_EQ(treeutil::CachedPages(path), 0);

  MakeDigestOptions cached;
  cached.readOsCache = true;
  ASSERT_TRUE(Digest(path, size, cached, &result));
  EXPECT_EQ(Value(), DigestOf(DT_SHA256, data));
  EXPECT_GT(treeutil::CachedPages(path), 0);
}

// Unbuffered reads of a size that is not a multiple of the alignment: the last full-length
// read returns the rest, and reads at and behind the end return nothing.
TEST(FileRead, ReadsToTheEndWithAlignedBuffers) {
  for (const char* where : {"/var/tmp", "/dev/shm"}) {
    ScratchDir scratch(where);
    const std::string path = scratch.Path() + "/f";
    const std::string data = Pattern(3 * 4096 + 5);
    ASSERT_TRUE(treeutil::WriteFile(path, data));
    const plat::FileHandle h = plat::CreateFileW(W(path).c_str(), plat::GENERIC_READ, 0,
                                                 plat::OPEN_EXISTING, plat::FILE_FLAG_NO_BUFFERING);
    ASSERT_NE(h, plat::INVALID_HANDLE_VALUE) << where;
    void* buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, 8 * 4096), 0);
    uint64_t got = 0;
    ASSERT_TRUE(plat::ReadFileAt(h, buf, 8 * 4096, 0, &got)) << where;
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(memcmp(buf, data.data(), data.size()), 0);
    ASSERT_TRUE(plat::ReadFileAt(h, buf, 4096, 2 * 4096, &got));
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(memcmp(buf, data.data() + 2 * 4096, 4096), 0);
    ASSERT_TRUE(plat::ReadFileAt(h, buf, 4096, 3 * 4096, &got));
    EXPECT_EQ(got, 5u);
    ASSERT_TRUE(plat::ReadFileAt(h, buf, 4096, 4 * 4096, &got));
    EXPECT_EQ(got, 0u);
    free(buf);
    plat::CloseFileHandle(h);
  }
}

TEST(FileRead, SpecialModes) {
  plat::FileInfo info;
  ASSERT_TRUE(plat::GetFileInfo(L"/dev/null", &info));
  EXPECT_TRUE(plat::IsSpecialFileMode(info.mode));
  treeutil::TempDir dir("digest-modes");
  ASSERT_TRUE(treeutil::WriteFile(dir.Sub("f"), "x"));
  ASSERT_TRUE(plat::GetFileInfo(dir.WSub("f").c_str(), &info));
  EXPECT_FALSE(plat::IsSpecialFileMode(info.mode));
  ASSERT_TRUE(plat::GetFileInfo(dir.wpath().c_str(), &info));
  EXPECT_FALSE(plat::IsSpecialFileMode(info.mode));
  ASSERT_EQ(mkfifo(dir.Sub("p").c_str(), 0600), 0);
  ASSERT_TRUE(plat::GetFileInfo(dir.WSub("p").c_str(), &info));
  EXPECT_TRUE(plat::IsSpecialFileMode(info.mode));
}

}  // namespace
