// Asynchronous reads and writes with several operations in flight, on the ring and on the plain
// path, checked byte for byte.
#include "platform/async_io.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/tree_util.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns a block aligned to 4096 bytes, because O_DIRECT transfers need an aligned address. The size
// itself need not be a multiple of 4096. The destructor frees the block, so an instance must not
// be copied and must outlive every operation that uses data.
struct AlignedBuf {
  explicit AlignedBuf(size_t n) : size(n) {
    void* p = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(posix_memalign(&p, 4096, n), 0);
    data = static_cast<uint8_t*>(p);
  }
  ~AlignedBuf() { free(data); }
  uint8_t* data;
  size_t size;
};

// Xorshift generator that keeps the low byte of each state, so the same seed gives the same bytes.
// The + 1 matters for seed 0, which the loops over files use: a state of zero would stay zero and
// fill the buffer with zeros.
void Fill(uint8_t* p, size_t n, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    p[i] = static_cast<uint8_t>(x);
  }
}

// mkdtemp rewrites the X's inside templ and returns a pointer into it, so the result is copied out
// on return. A failure gives an empty string.
std::string TempDirOn(const char* base) {
  std::string templ = std::string(base) + "/twk-aio-XXXXXX";
  char* d = mkdtemp(templ.data());
  return d ? d : "";
}

struct Mode {
  const char* name;
  bool ring;
  const char* base;
  bool direct;
};

class AsyncIoTest : public ::testing::TestWithParam<Mode> {
 protected:
  // A ring row skips when the object fell back to the plain path; otherwise it would pass without
  // having tested the ring.
  void SetUp() override {
    dir = TempDirOn(GetParam().base);
    ASSERT_FALSE(dir.empty());
    io = std::make_unique<plat::AsyncIo>(8, GetParam().ring);
    if (GetParam().ring && !io->UsesRing()) GTEST_SKIP() << "no io_uring: " << io->FallbackReason();
  }
  // Also runs after a skip or a failed assertion in SetUp. With dir still empty the command
  // becomes rm -rf '', which removes nothing.
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  // Returns the descriptor, -1 for an ordinary failure, or -2 when the file system refuses
  // O_DIRECT with EINVAL, which the callers turn into a skip.
  int Open(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | (GetParam().direct ? O_DIRECT : 0), 0600);
    if (fd < 0 && GetParam().direct && errno == EINVAL) return -2;
    return fd;
  }
  std::string dir;
  std::unique_ptr<plat::AsyncIo> io;
};

TEST_P(AsyncIoTest, ManyOperationsInFlightMoveEveryByte) {
  // Eight pieces match the depth of 8 given in SetUp. Addresses, lengths and offsets are all
  // multiples of 1 MiB, which also satisfies direct I/O.
  constexpr size_t kPiece = 1 << 20, kPieces = 8;
  AlignedBuf out(kPiece * kPieces), in(kPiece * kPieces);
  Fill(out.data, out.size, 7);
  std::string path = dir + "/f";
  int fd = Open(path, O_WRONLY | O_CREAT);
  if (fd == -2) GTEST_SKIP() << "no direct I/O on " << GetParam().base;
  ASSERT_GE(fd, 0);
  // Sized once and never grown: Submit and Wait are given the address of each element, so the
  // elements must not move while in flight.
  std::vector<plat::AsyncOp> ops(kPieces);
  for (size_t i = 0; i < kPieces; i++) {
    ops[i] = plat::AsyncOp{fd,   out.data + i * kPiece, kPiece, static_cast<int64_t>(i * kPiece),
                           true, GetParam().direct};
    ASSERT_TRUE(io->Submit(&ops[i]));
  }
  for (auto& op : ops) {
    ASSERT_TRUE(io->Wait(&op, true));
    EXPECT_EQ(op.error, 0);
    EXPECT_EQ(op.transferred, kPiece);
  }
  EXPECT_EQ(io->InFlight(), 0);
  close(fd);

  fd = Open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  // Read in the reverse order, to show completions are matched to their operations.
  for (size_t i = kPieces; i-- > 0;) {
    ops[i] = plat::AsyncOp{fd,    in.data + i * kPiece, kPiece, static_cast<int64_t>(i * kPiece),
                           false, GetParam().direct};
    ASSERT_TRUE(io->Submit(&ops[i]));
  }
  // Waits run from piece 0 up although piece 7 was submitted first. The memcmp below covers all 8
  // MiB, so a short or misplaced read shows there.
  for (auto& op : ops) ASSERT_TRUE(io->Wait(&op, true));
  close(fd);
  EXPECT_EQ(memcmp(in.data, out.data, out.size), 0);
}

TEST_P(AsyncIoTest, ReadsSentTogetherBeyondTheQueuesRoomAllArrive) {
  // Small files, as a batch of copies read back: more reads than the queue (depth 8) holds.
  constexpr size_t kFiles = 100, kRoom = 8192;
  // Each file gets its own slot of two 4096-byte blocks, which keeps every buffer address and
  // length aligned for direct reads.
  AlignedBuf in(kFiles * kRoom);
  std::vector<std::string> contents(kFiles);
  std::vector<int> fds(kFiles);
  std::vector<plat::AsyncOp> ops(kFiles);
  std::vector<plat::AsyncOp*> all;
  for (size_t i = 0; i < kFiles; i++) {
    // Sizes run from 100 to 100 + 99 * 37 = 3763 bytes, so every read of 8192 bytes comes back
    // short.
    contents[i].resize(100 + i * 37);
    Fill(reinterpret_cast<uint8_t*>(contents[i].data()), contents[i].size(), i);
    const std::string path = dir + "/f" + std::to_string(i);
    // Written without O_DIRECT, since these lengths are not multiples of a block; only the reads
    // go through Open.
    int w = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(w, contents[i].data(), contents[i].size()),
              static_cast<ssize_t>(contents[i].size()));
    close(w);
    fds[i] = Open(path, O_RDONLY);
    if (fds[i] == -2) GTEST_SKIP() << "no direct I/O on " << GetParam().base;
    ASSERT_GE(fds[i], 0);
    ops[i] = plat::AsyncOp{fds[i], in.data + i * kRoom, kRoom, 0, false, GetParam().direct};
    all.push_back(&ops[i]);
  }
  size_t started = 0;
  while (started < kFiles) {
    // SubmitAll may take only the front part of the list and returns how many it took, so the next
    // round passes the rest. A result of 0 would loop forever, hence the assertion.
    const size_t n = io->SubmitAll(all.data() + started, kFiles - started);
    ASSERT_GT(n, 0u);
    started += n;
  }
  for (size_t i = 0; i < kFiles; i++) {
    ASSERT_TRUE(io->Wait(&ops[i], true));
    EXPECT_EQ(ops[i].error, 0);
    ASSERT_EQ(ops[i].transferred, contents[i].size());
    EXPECT_EQ(memcmp(ops[i].buf, contents[i].data(), contents[i].size()), 0) << i;
    close(fds[i]);
  }
  EXPECT_EQ(io->InFlight(), 0);
}

TEST_P(AsyncIoTest, ReadsEndAtTheEndOfTheFile) {
  std::string path = dir + "/tail";
  AlignedBuf data(12345 + 4096);
  Fill(data.data, 12345, 3);
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(write(fd, data.data, 12345), 12345);
    close(fd);
  }
  int fd = Open(path, O_RDONLY);
  if (fd == -2) GTEST_SKIP() << "no direct I/O on " << GetParam().base;
  ASSERT_GE(fd, 0);
  AlignedBuf in(16384);
  // From an aligned offset past the middle: only the tail comes back.
  plat::AsyncOp op{fd, in.data, 16384, 8192, false, GetParam().direct};
  ASSERT_TRUE(io->Submit(&op));
  ASSERT_TRUE(io->Wait(&op, true));
  EXPECT_EQ(op.error, 0);
  // 4153 bytes, which is one block of 4096 and 57 more, so the data ends inside a block even for a
  // direct read.
  EXPECT_EQ(op.transferred, 12345u - 8192u);
  EXPECT_EQ(memcmp(in.data, data.data + 8192, 12345 - 8192), 0);
  // Wholly past the end: nothing, and no error.
  op = plat::AsyncOp{fd, in.data, 4096, 16384, false, GetParam().direct};
  ASSERT_TRUE(io->Submit(&op));
  ASSERT_TRUE(io->Wait(&op, true));
  EXPECT_EQ(op.error, 0);
  EXPECT_EQ(op.transferred, 0u);
  // Done at once on the calling thread, the same reads end the same way.
  std::memset(in.data, 0, in.size);
  // The buffer was zeroed first, so bytes left by the earlier read cannot satisfy the comparison.
  op = plat::AsyncOp{fd, in.data, 16384, 8192, false, GetParam().direct};
  // No Wait follows: the result is already in done, error and transferred when RunSync returns.
  io->RunSync(&op);
  EXPECT_TRUE(op.done);
  EXPECT_EQ(op.error, 0);
  EXPECT_EQ(op.transferred, 12345u - 8192u);
  EXPECT_EQ(memcmp(in.data, data.data + 8192, 12345 - 8192), 0);
  op = plat::AsyncOp{fd, in.data, 4096, 16384, false, GetParam().direct};
  io->RunSync(&op);
  EXPECT_TRUE(op.done);
  EXPECT_EQ(op.error, 0);
  EXPECT_EQ(op.transferred, 0u);
  EXPECT_EQ(io->InFlight(), 0);
  close(fd);
}

TEST_P(AsyncIoTest, ErrorsAreReportedWithTheirCode) {
  AlignedBuf buf(4096);
  plat::AsyncOp op{-1, buf.data, 4096, 0, false, false};
  // A bad descriptor does not make Submit or Wait return false; the errno value arrives in
  // op.error.
  ASSERT_TRUE(io->Submit(&op));
  ASSERT_TRUE(io->Wait(&op, true));
  EXPECT_EQ(op.error, EBADF);
  // Cancelling an operation still lets it be waited for.
  int fd = open((dir + "/c").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  op = plat::AsyncOp{fd, buf.data, 4096, 0, true, false};
  ASSERT_TRUE(io->Submit(&op));
  io->Cancel(&op);
  // The result is left unchecked, since the write may finish before the cancel reaches it. The
  // wait is still needed, because op and buf are locals that must outlive the operation.
  ASSERT_TRUE(io->Wait(&op, true));
  EXPECT_EQ(io->InFlight(), 0);
  close(fd);
}

// The name field becomes the suffix of each test's name, so it must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Paths, AsyncIoTest,
                         ::testing::Values(Mode{"RingTmp", true, "/dev/shm", false},
                                           Mode{"PlainTmp", false, "/dev/shm", false},
                                           Mode{"RingDisk", true, "/var/tmp", false},
                                           Mode{"RingDiskDirect", true, "/var/tmp", true},
                                           Mode{"PlainDiskDirect", false, "/var/tmp", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// A full volume: the write ends with "no space" and says how much it did move.
TEST(AsyncIoFull, WriteToAFullVolumeEndsWithNoSpace) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  std::string dir = TempDirOn("/tmp");
  // 256 KiB against a write of 1 MiB: a first part fits and the rest cannot, so error and a
  // nonzero transferred are expected together.
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k"), 0);
  for (bool ring : {true, false}) {
    plat::AsyncIo io(4, ring);
    AlignedBuf buf(1 << 20);
    int fd = open((dir + "/big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    plat::AsyncOp op{fd, buf.data, 1 << 20, 0, true, false};
    ASSERT_TRUE(io.Submit(&op));
    ASSERT_TRUE(io.Wait(&op, true));
    EXPECT_EQ(op.error, ENOSPC) << (ring ? "ring" : "plain");
    EXPECT_GT(op.transferred, 0u);
    EXPECT_LT(op.transferred, 1u << 20);
    close(fd);
    // Gives the space back, so the plain round also starts on an empty volume.
    unlink((dir + "/big").c_str());
  }
  // Must come before rmdir, which fails on a directory that is still a mount point.
  umount(dir.c_str());
  rmdir(dir.c_str());
}

// Read-ahead: files brought into the page cache by reads whose bytes are dropped into one sink,
// their descriptors closed right after the submission (the copy that uses the pages closes
// them). Each read asks for more than its file holds: the short result must end it, where a
// second trip would name a closed descriptor.
TEST(AsyncIoReadAhead, FilesComeIntoTheCacheWhileTheirDescriptorsAreClosed) {
  plat::AsyncIo io(64);
  if (!io.UsesRing()) GTEST_SKIP() << "no io_uring: " << io.FallbackReason();
  const std::string dir = TempDirOn("/var/tmp");
  ASSERT_FALSE(dir.empty());
  constexpr size_t kFiles = 40;
  std::vector<size_t> sizes;
  std::vector<int> fds;
  for (size_t i = 0; i < kFiles; i++) {
    // Sizes run from 1 to 1 + 39 * 1499 = 58462 bytes. With the extra 4096 the longest request is
    // 62558, which still fits the sink of 65536.
    sizes.push_back(1 + i * 1499);
    std::string data(sizes[i], 'x');
    Fill(reinterpret_cast<uint8_t*>(data.data()), data.size(), i);
    const std::string path = dir + "/f" + std::to_string(i);
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Dirty pages are not dropped by POSIX_FADV_DONTNEED, so the data must reach the disk first.
    // The check for 0 cached pages then ensures that pages found later came from the reads.
    ASSERT_EQ(fsync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(treeutil::CachedPages(path), 0) << path;
    fds.push_back(fd);
  }
  AlignedBuf sink(64 * 1024);
  std::vector<plat::AsyncOp> ops(kFiles);
  std::vector<plat::AsyncOp*> all;
  for (size_t i = 0; i < kFiles; i++) {
    ops[i].fd = fds[i];
    ops[i].buf = sink.data;
    ops[i].length = static_cast<uint32_t>(sizes[i] + 4096);
    ops[i].readAhead = true;
    all.push_back(&ops[i]);
  }
  ASSERT_EQ(io.SubmitAll(all.data(), all.size()), kFiles);
  // The descriptors may be closed only after every read has been handed to the kernel, which then
  // holds its own reference to each file.
  EXPECT_TRUE(io.AllSent());
  for (int fd : fds) close(fd);
  for (size_t i = 0; i < kFiles; i++) {
    ASSERT_TRUE(io.Wait(&ops[i], true));
    EXPECT_EQ(ops[i].error, 0) << i;
    EXPECT_EQ(ops[i].transferred, sizes[i]) << i;
    // Rounds up to whole pages: 1 byte gives 1 page, 4498 bytes give 2.
    const int64_t pages = static_cast<int64_t>((sizes[i] + 4095) / 4096);
    EXPECT_EQ(treeutil::CachedPages(dir + "/f" + std::to_string(i)), pages) << i;
  }
  EXPECT_EQ(io.InFlight(), 0);
  std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

}  // namespace
