// The write side, driven through the engine's request ring by a stand-in read side that builds
// requests from a real source tree; results are checked on real volumes (the root disk, where
// direct I/O works, and tmpfs), byte for byte and attribute for attribute.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/ext_data.h"
#include "engine/tarnwick.h"
#include "engine/write_side.h"
#include "foundation/file_time.h"
#include "foundation/utf.h"
#include "tests/support/coord_mounts.h"
#include "tests/support/tree_util.h"

namespace {

using treeutil::Item;
using treeutil::Kind;

std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (char& c : s) c = static_cast<char>(rng() | 1);  // no zero bytes: nothing is sparse
  return s;
}

// The parent directory of an absolute path as an O_PATH handle, walked component by component
// so that any depth works; *name receives the last component.
int OpenParent(const std::string& path, std::string* name) {
  size_t slash = path.rfind('/');
  *name = path.substr(slash + 1);
  if (slash == std::string::npos) return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t at = 1;
  while (fd >= 0 && at < slash) {
    size_t next = std::min(path.find('/', at), slash);
    std::string comp = path.substr(at, next - at);
    if (!comp.empty()) {
      int sub = openat(fd, comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = sub;
    }
    at = next + 1;
  }
  return fd;
}

// lstat (or stat, follow) at any depth.
bool StatDeep(const std::string& path, struct stat* sb, bool follow = false) {
  std::string name;
  int dir = OpenParent(path, &name);
  if (dir < 0) return false;
  bool ok = fstatat(dir, name.c_str(), sb, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  close(dir);
  return ok;
}

std::string ReadLinkDeep(const std::string& path) {
  std::string name;
  int dir = OpenParent(path, &name);
  char target[4096];
  ssize_t n = dir >= 0 ? readlinkat(dir, name.c_str(), target, sizeof target) : -1;
  if (dir >= 0) close(dir);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// A FileStat record built from lstat, as the read side makes it.
std::vector<uint64_t> MakeStat(const std::string& path, const std::string& name) {
  std::wstring wname = utf::Decode(name);
  int32_t size = MinStatSizeFor(wname.size());
  std::vector<uint64_t> rec((static_cast<size_t>(size) + 7) / 8, 0);
  FileStat* st = reinterpret_cast<FileStat*>(rec.data());
  struct stat sb;
  if (!StatDeep(path, &sb)) {
    ADD_FAILURE() << "lstat " << path;
    return rec;
  }
  st->hFile = st->hOvl = -1;
  uint32_t rem = 0;
  st->mtime = FileTimeFromUnix(sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec, &rem);
  st->mtimeNs = static_cast<uint8_t>(rem);
  st->atime = FileTimeFromUnix(sb.st_atim.tv_sec, sb.st_atim.tv_nsec, &rem);
  st->atimeNs = static_cast<uint8_t>(rem);
  st->ctime = st->mtime;
  st->mode = sb.st_mode;
  st->uid = sb.st_uid;
  st->gid = sb.st_gid;
  st->dev = sb.st_dev;
  st->ino = sb.st_ino;
  st->nlink = static_cast<uint32_t>(sb.st_nlink);
  st->fileSize = S_ISREG(sb.st_mode) ? sb.st_size : 0;
  if (S_ISLNK(sb.st_mode)) {
    st->attr = FA_REPARSE_POINT;
    st->reparseTag = kReparseTagSymlink;
    struct stat target;
    if (StatDeep(path, &target, true) && S_ISDIR(target.st_mode)) st->attr |= FA_DIRECTORY;
  } else if (S_ISDIR(sb.st_mode)) {
    st->attr = FA_DIRECTORY;
  } else {
    st->attr = (sb.st_mode & S_IWUSR) ? FA_NORMAL : FA_READONLY;
  }
  if (S_ISREG(sb.st_mode) && sb.st_blocks * 512 < sb.st_size) st->flags |= FS_SPARSE;
  st->minStatSize = st->statSize = size;
  static uint64_t nextId = 1;
  st->fileId = nextId++;
  std::memcpy(st->cFileName, wname.c_str(), (wname.size() + 1) * sizeof(wchar_t));
  return rec;
}

FileStat* StatOf(std::vector<uint64_t>& rec) { return reinterpret_cast<FileStat*>(rec.data()); }

// An engine whose read thread runs a test's producer and whose write thread runs WriteSide.
class WriteEngine : public Tarnwick {
 public:
  WriteSide side{*this};
  std::function<void(WriteEngine&)> produce;
  std::map<std::pair<uint64_t, uint64_t>, std::wstring> links;  // first copies, relative
  bool withStreams = false;

  void Prepare(const std::string& dst, uint64_t flags = 0) {
    state.job = JobSpec{};
    state.job.bufSize = 16 << 20;
    state.job.flags = flags;
    state.job.maxOvlNum = 8;
    state.job.maxOvlSize = 1 << 20;
    state.errorMode = EM_IGNORE_ERRORS;
    state.isListing = (flags & (JF_LISTING | JF_LISTING_ONLY)) != 0;
    state.isListingOnly = (flags & JF_LISTING_ONLY) != 0;
    std::wstring base = utf::Decode(dst) + L"/";
    wcscpy(dstPath.get(), base.c_str());
    dstBaseLen = static_cast<int>(base.size());
    dstPrefixLen = 0;
    dstTraits = srcTraits = VT_POSIX | VT_HARDLINK | VT_ACL | VT_STREAMS | VT_REPARSE;
    dstAllocUnit = ioAlignUnit = memAlign = 4096;
    nbMinSize = 64 * 1024;
    maxReadSize = 1 << 20;
    maxWriteSize = 1 << 20;
    overlapFlag = true;
    enableAcl = enableStream = true;
    side.takeHardLink = [this](const FileStat& st, std::wstring* rel) {
      auto it = links.find({st.dev, st.ino});
      if (it == links.end()) return false;
      *rel = it->second;
      return true;
    };
  }

  // Runs the job to its end and returns the error text.
  std::wstring RunJob() {
    EXPECT_TRUE(StartJob());
    while (state.endTick == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::wstring errors;
    {
      std::lock_guard<std::mutex> lock(reports.errCs);
      errors.assign(reinterpret_cast<const wchar_t*>(reports.errBuf.Buf()),
                    reports.errBuf.UsedSize() / sizeof(wchar_t));
    }
    {
      std::lock_guard<std::mutex> lock(reports.listCs);
      if (reports.listBuf.Buf())
        listing.assign(reinterpret_cast<const wchar_t*>(reports.listBuf.Buf()),
                       reports.listBuf.UsedSize() / sizeof(wchar_t));
    }
    EndJob();
    return errors;
  }

  std::wstring listing;  // the listing text at the end of the job
  const std::wstring& Listing() const { return listing; }

  const TransferCounters& Counters() const { return state.counters; }
  uint64_t abandonFileIdForTest() const { return abandonFileId; }
  void maxReadSizeForTest(int64_t n) { maxReadSize = n; }
  void SetMode(int32_t mode) { state.job.mode = mode; }

  // ---- The stand-in read side (runs on the read thread).

  // Sends one request; data (when given) fills its data area.
  Request* Send(int32_t cmd, std::vector<uint64_t>* stat, const void* data, size_t len,
                int64_t fileSize, uint8_t flag = 0) {
    CondVar::Guard lock(reqCv);
    int32_t payload = stat ? StatOf(*stat)->minStatSize : 8;
    Request* req = AllocReqBuf(RequestSize(payload), static_cast<int64_t>(len), fileSize, nullptr);
    if (!req) return nullptr;
    if (stat) std::memcpy(req->stat, stat->data(), static_cast<size_t>(payload));
    else std::memset(req->stat, 0, 8);
    size_t n = std::min<size_t>(len, req->bufSize);
    if (n && data) std::memcpy(req->buf, data, n);
    req->dataSize = static_cast<uint32_t>(n);
    req->flag = flag;
    SendRequest(cmd, req);
    return req;
  }
  void SendCmd(int32_t cmd) { Send(cmd, nullptr, nullptr, 0, 0); }

  // The read side's half of the destination-listing hand-off.
  void AskForDestinationListing(int64_t pathLen, bool* result) {
    CondVar::Guard lock(reqCv);
    dstStatArg = pathLen;
    dstStatState = 1;
    reqCv.NotifyAll();
    while (dstStatState != 0 && !state.Aborted()) reqCv.Wait();
    *result = dstStatResult;
  }

  // A file's content: the first request, then REQ_DATA until all is sent. `stopAfter` >= 0
  // sends REQ_READ_ERROR after that many bytes instead of the rest.
  void SendContent(int32_t cmd, std::vector<uint64_t>* stat, const std::string& data,
                   int64_t stopAfter = -1) {
    size_t at = 0;
    int32_t c = cmd;
    do {
      if (stopAfter >= 0 && static_cast<int64_t>(at) >= stopAfter && c == REQ_DATA) {
        Send(REQ_READ_ERROR, stat, nullptr, 0, 0);
        return;
      }
      Request* req =
          Send(c, stat, data.data() + at, data.size() - at, static_cast<int64_t>(data.size()));
      if (!req) return;
      at += req->dataSize;
      c = REQ_DATA;
    } while (at < data.size());
  }

  // One entry of the source tree at srcDir/name, relative path rel.
  void SendEntry(const std::string& srcDir, const std::string& name, const std::string& rel) {
    std::string path = srcDir + "/" + name;
    std::vector<uint64_t> stat = MakeStat(path, name);
    FileStat* st = StatOf(stat);
    struct stat sb;
    StatDeep(path, &sb);
    if (S_ISDIR(sb.st_mode)) {
      std::string block = SecurityBlock(path, st);
      st->aclSize = static_cast<int32_t>(block.size());
      st->acl = reinterpret_cast<uint8_t*>(8);  // present; the write side points it at its copy
      Send(REQ_MKDIR, &stat, block.data(), block.size(), 0);
      for (const std::string& child : Names(path)) SendEntry(path, child, rel + "/" + child);
      for (const auto& [attrName, value] : Streams(path)) SendStream(attrName, value);
      SendCmd(REQ_RETURN_PARENT);
      return;
    }
    if (S_ISLNK(sb.st_mode)) {
      std::string target = ReadLinkDeep(path);
      st->repSize = static_cast<int32_t>(target.size());
      st->rep = reinterpret_cast<uint8_t*>(8);
      Send(REQ_FILE, &stat, target.data(), target.size(), 0);
      return;
    }
    if (S_ISREG(sb.st_mode) && sb.st_nlink > 1) {
      auto key = std::make_pair(st->dev, st->ino);
      if (links.count(key)) {
        Send(REQ_HARDLINK, &stat, nullptr, 0, 0);
        return;
      }
      links[key] = utf::Decode(rel.substr(1));
    }
    std::string data;
    if (S_ISREG(sb.st_mode)) treeutil::ReadFile(path, &data);
    auto streams = Streams(path);
    if (!withStreams || (streams.empty() && !S_ISREG(sb.st_mode))) {
      SendContent(REQ_FILE, &stat, data);
      return;
    }
    SendContent(REQ_FILE_EXT, &stat, data);
    for (const auto& [attrName, value] : streams) SendStream(attrName, value);
    std::string block = SecurityBlock(path, st);
    std::vector<uint64_t> aclStat = stat;
    StatOf(aclStat)->aclSize = static_cast<int32_t>(block.size());
    Send(REQ_ACL, &aclStat, block.data(), block.size(), 0);
    SendCmd(REQ_EXT_END);
  }

  void SendStream(const std::string& attrName, const std::string& value) {
    std::vector<uint64_t> stat = MakeStat(".", attrName);
    FileStat* st = StatOf(stat);
    st->fileSize = static_cast<int64_t>(value.size());
    st->attr = FA_NORMAL;
    st->mode = 0100600;
    SendContent(REQ_ALTSTREAM, &stat, value);
  }

  std::string SecurityBlock(const std::string& path, FileStat* st) {
    SecurityData sec;
    sec.uid = st->uid;
    sec.gid = st->gid;
    const bool shortPath = path.size() < 4000;  // deep entries carry no lists in these tests
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
      if (!shortPath) break;
      char value[4096];
      ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
      if (n >= 0) sec.attrs.push_back({name, std::string(value, static_cast<size_t>(n))});
    }
    std::string block;
    EncodeSecurityData(sec, &block);
    return block;
  }

  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<treeutil::Entry> entries;
    treeutil::ReadOptions opt;
    opt.content = false;
    std::vector<std::string> names;
    treeutil::Read(dir, &entries, nullptr, opt);
    for (const auto& en : entries)
      if (!en.path.empty() && en.path.find('/') == std::string::npos) names.push_back(en.path);
    return names;
  }

  static std::vector<std::pair<std::string, std::string>> Streams(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    if (path.size() >= 4000) return out;  // deep entries carry no attributes in these tests
    char names[4096];
    ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1) {
      if (strncmp(names + i, "user.", 5) != 0) continue;
      char value[8192];
      ssize_t v = lgetxattr(path.c_str(), names + i, value, sizeof value);
      if (v >= 0) out.emplace_back(names + i, std::string(value, static_cast<size_t>(v)));
    }
    return out;
  }

  // The whole tree below srcRoot into the destination base.
  void SendTree(const std::string& srcRoot) {
    SendCmd(REQ_START);
    int32_t payload[2] = {0, 0};
    {
      CondVar::Guard lock(reqCv);
      Request* req = AllocReqBuf(RequestSize(8), 0, 0, nullptr);
      std::memcpy(req->stat, payload, 8);
      SendRequest(REQ_SOURCE, req);
    }
    for (const std::string& name : Names(srcRoot)) SendEntry(srcRoot, name, "/" + name);
    SendCmd(REQ_END);
  }

 protected:
  void MainBody() override { produce(*this); }
  void WriteBody() override { side.Run(); }
  bool AllocSideBuffers() override { return side.AllocBuffers(); }
  void FreeSideBuffers() override { side.FreeBuffers(); }
};

void SetTimesNs(const std::string& path, int64_t sec, long nsec) {
  timespec ts[2] = {{sec - 1000, nsec / 3}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat Lstat(const std::string& path) {
  struct stat sb {};
  lstat(path.c_str(), &sb);
  return sb;
}

// A POSIX access list in the kernel's form: owner rw, user `uid` r, group r, mask r, other r.
std::string PosixAcl(uint32_t uid) {
  std::string out;
  auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    out.append(reinterpret_cast<const char*>(&tag), 2);
    out.append(reinterpret_cast<const char*>(&perm), 2);
    put32(id);
  };
  put32(2);
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 4, uid);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 4, 0xFFFFFFFF);
  entry(0x20, 4, 0xFFFFFFFF);
  return out;
}

// A source tree with one of everything; times end in odd nanoseconds.
void BuildSource(const std::string& src) {
  std::vector<Item> items = {
      {"empty.txt", Kind::File, "", 0644},
      {"one.bin", Kind::File, "x", 0600},
      {"page.bin", Kind::File, Bytes(4096, 1), 0640},
      {"tail.bin", Kind::File, Bytes(65536 * 3 + 1, 2), 0644},   // direct, 1-byte tail
      {"big.bin", Kind::File, Bytes((3 << 20) + 123, 3), 0755},  // many requests in flight
      {"readonly.txt", Kind::File, "keep", 0444},
      {"sub", Kind::Dir, "", 0750},
      {"sub/inner.txt", Kind::File, "inner", 0644},
      {"sub/deeper", Kind::Dir, "", 0500},  // not writable: its entries still arrive
      {"sub/deeper/leaf.txt", Kind::File, "leaf", 0644},
      {"link-to-file", Kind::Symlink, "one.bin"},
      {"link-dangling", Kind::Symlink, "../nowhere/at/all"},
      {"link-to-dir", Kind::Symlink, "sub"},
      {"fifo", Kind::Fifo, "", 0640},
      {std::string("name-\xff\xfe-bytes"), Kind::File, "raw name", 0644},
  };
  std::string err;
  ASSERT_TRUE(treeutil::Build(src, items, &err)) << err;
  ASSERT_EQ(link((src + "/page.bin").c_str(), (src + "/page-link.bin").c_str()), 0);
  ASSERT_EQ(chmod((src + "/one.bin").c_str(), 04755), 0);  // set-uid stays only with its owner
  setxattr((src + "/one.bin").c_str(), "user.note", "hello", 5, 0);
  setxattr((src + "/sub").c_str(), "user.dirnote", "d", 1, 0);
  // An access list on a file and a default list on a directory; an owner other than the
  // copying user, with the set-group bit that goes with it.
  std::string acl = PosixAcl(1234);
  ASSERT_EQ(setxattr((src + "/sub/inner.txt").c_str(), "system.posix_acl_access", acl.data(),
                     acl.size(), 0),
            0);
  ASSERT_EQ(setxattr((src + "/sub").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0),
            0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown((src + "/sub/inner.txt").c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod((src + "/sub/inner.txt").c_str(), 02640), 0);
  }
  // Times last, deepest first, so that building does not change them.
  int64_t t = 1500000000;
  for (const char* rel : {"sub/deeper/leaf.txt", "sub/deeper", "sub/inner.txt", "sub", "empty.txt",
                          "one.bin", "page.bin", "tail.bin", "big.bin", "readonly.txt",
                          "link-to-file", "link-dangling", "link-to-dir", "fifo"}) {
    SetTimesNs(src + "/" + rel, t, 123456789 + (t % 7));
    t += 3601;
  }
}

class WriteSideVolumes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "tmpfs") {
      if (!RunningAsRoot()) GTEST_SKIP() << "mounting tmpfs needs root";
      ASSERT_TRUE(mount.MountTmpfs(scratch.Path() + "/vol"));
      dst = scratch.Path() + "/vol/dst";
    } else {
      dst = scratch.Path() + "/dst";  // the root disk: direct I/O works there
    }
    src = scratch.Path() + "/src";
  }
  ScratchDir scratch;
  ScopedMount mount;
  std::string src, dst;
};

TEST_P(WriteSideVolumes, CopiesEveryKindOfEntryExactly) {
  BuildSource(src);
  WriteEngine engine;
  engine.withStreams = true;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
  std::wstring errors = engine.RunJob();
  EXPECT_EQ(errors, L"");

  treeutil::CompareOptions opt;
  opt.content = opt.mode = opt.owner = opt.mtime = opt.xattrs = true;
  EXPECT_EQ(treeutil::CompareTrees(src, dst, opt), "");
  // Hard links are links again; the set-uid bit came with its owner (root restores owners).
  EXPECT_EQ(Lstat(dst + "/page.bin").st_ino, Lstat(dst + "/page-link.bin").st_ino);
  EXPECT_EQ(Lstat(dst + "/page.bin").st_nlink, 2u);
  EXPECT_TRUE(S_ISFIFO(Lstat(dst + "/fifo").st_mode));
  struct stat one = Lstat(dst + "/one.bin");
  if (geteuid() == 0) {
    EXPECT_EQ(one.st_mode & 07777, 04755u);
  }
  // Nanosecond times of links and of directories written into.
  EXPECT_EQ(Lstat(dst + "/link-to-dir").st_mtim.tv_nsec,
            Lstat(src + "/link-to-dir").st_mtim.tv_nsec);
  EXPECT_EQ(Lstat(dst + "/sub").st_mtim.tv_nsec, Lstat(src + "/sub").st_mtim.tv_nsec);
  // Access times too (of an entry nobody reads: reading the source moves its access time).
  EXPECT_EQ(Lstat(dst + "/fifo").st_atim.tv_sec, Lstat(src + "/fifo").st_atim.tv_sec);
  EXPECT_EQ(Lstat(dst + "/fifo").st_atim.tv_nsec, Lstat(src + "/fifo").st_atim.tv_nsec);
  if (geteuid() == 0) {
    struct stat inner = Lstat(dst + "/sub/inner.txt");
    EXPECT_EQ(inner.st_uid, 1234u);
    EXPECT_EQ(inner.st_gid, 5678u);
    EXPECT_EQ(inner.st_mode & 07777, 02640u);
  }
  auto aclOf = [](const std::string& path, const char* name) {
    char value[256];
    ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n > 0 ? std::string(value, static_cast<size_t>(n)) : std::string("(none)");
  };
  EXPECT_EQ(aclOf(dst + "/sub/inner.txt", "system.posix_acl_access"),
            aclOf(src + "/sub/inner.txt", "system.posix_acl_access"));
  EXPECT_EQ(aclOf(dst + "/sub", "system.posix_acl_default"), PosixAcl(1234));
  const TransferCounters& c = engine.Counters();
  EXPECT_EQ(c.linkFiles, 1);
  EXPECT_EQ(c.writeErrFiles, 0);
  EXPECT_EQ(c.writeDirs, 3);  // the base, sub, deeper
  EXPECT_EQ(c.writeStreams, 2);
}

INSTANTIATE_TEST_SUITE_P(Volumes, WriteSideVolumes, ::testing::Values("rootdisk", "tmpfs"));

// A file whose name is a link to a file outside the tree is replaced by a new file; a name
// that is the source itself (a hard link to it) fails and loses nothing.
TEST(WriteSide, NeverWritesThroughLinksOrOntoTheSource) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  std::string outside = scratch.Path() + "/outside.txt";
  ASSERT_TRUE(treeutil::Build(
      src, {{"a.txt", Kind::File, "new content"}, {"same.txt", Kind::File, "precious"}}));
  ASSERT_TRUE(treeutil::WriteFile(outside, "outside stays"));
  ASSERT_TRUE(treeutil::Build(dst, {{"a.txt", Kind::Symlink, outside}}));
  ASSERT_EQ(link((src + "/same.txt").c_str(), (dst + "/same.txt").c_str()), 0);

  WriteEngine engine;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
  std::wstring errors = engine.RunJob();

  std::string data;
  ASSERT_TRUE(treeutil::ReadFile(outside, &data));
  EXPECT_EQ(data, "outside stays");
  EXPECT_TRUE(S_ISREG(Lstat(dst + "/a.txt").st_mode));
  ASSERT_TRUE(treeutil::ReadFile(dst + "/a.txt", &data));
  EXPECT_EQ(data, "new content");
  ASSERT_TRUE(treeutil::ReadFile(src + "/same.txt", &data));
  EXPECT_EQ(data, "precious");
  EXPECT_NE(errors.find(L"Not copied: the destination is another name of the source file itself"),
            std::wstring::npos)
      << errors;
  EXPECT_NE(errors.find(L"same.txt"), std::wstring::npos) << errors;
  EXPECT_EQ(engine.Counters().writeErrFiles, 1);
}

// A file the read side gives up on is not left behind, and one that was to replace an existing
// file leaves the old copy as it was; the entries after it are written.
TEST(WriteSide, AbandonedFileLeavesNothingThatLooksComplete) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  std::string content = Bytes(3 << 20, 7);
  ASSERT_TRUE(treeutil::Build(src, {{"fresh.bin", Kind::File, content},
                                    {"replaced.bin", Kind::File, content},
                                    {"after.txt", Kind::File, "after"}}));
  ASSERT_TRUE(treeutil::Build(dst, {{"replaced.bin", Kind::File, "old version"}}));
  WriteEngine engine;
  engine.Prepare(dst);
  uint64_t abandoned = 0;
  engine.produce = [&](WriteEngine& e) {
    e.SendCmd(REQ_START);
    for (const char* name : {"fresh.bin", "replaced.bin"}) {
      auto stat = MakeStat(src + "/" + name, name);
      e.SendContent(REQ_FILE, &stat, content, 1 << 20);
    }
    auto after = MakeStat(src + "/after.txt", "after.txt");
    e.SendContent(REQ_FILE, &after, "after");
    e.SendCmd(REQ_END);
  };
  engine.RunJob();
  abandoned = engine.abandonFileIdForTest();
  EXPECT_FALSE(treeutil::Exists(dst + "/fresh.bin"));
  std::string old;
  EXPECT_TRUE(treeutil::ReadFile(dst + "/replaced.bin", &old));
  EXPECT_EQ(old, "old version");
  EXPECT_TRUE(treeutil::Exists(dst + "/after.txt"));
  EXPECT_NE(abandoned, 0u);
  // The read side counts the files it gave up on; the write side does not count them again.
  EXPECT_EQ(engine.Counters().writeErrFiles, 0);
  EXPECT_EQ(engine.Counters().writeFiles, 1);
}

// A sparse source stays sparse: all-zero pieces are not written, yet read back as zeros.
TEST(WriteSide, SparseSourceStaysSparse) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  std::string file = src + "/disk.img";
  int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  std::string data = Bytes(5000, 9);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), 1 << 20), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(pwrite(fd, "end", 3, (8 << 20) - 3), 3);
  close(fd);
  ASSERT_LT(Lstat(file).st_blocks * 512, Lstat(file).st_size) << "the scratch volume has no holes";

  WriteEngine engine;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
  EXPECT_EQ(engine.RunJob(), L"");
  struct stat out = Lstat(dst + "/disk.img");
  EXPECT_EQ(out.st_size, 8 << 20);
  EXPECT_LT(out.st_blocks * 512, 1 << 20) << "zeros were written";
  treeutil::CompareOptions opt;
  opt.mtime = true;
  EXPECT_EQ(treeutil::CompareTrees(src, dst, opt), "");
  EXPECT_EQ(engine.Counters().writeTrans, 8 << 20) << "skipped zeros count as written";
}

// Direct writes of a file whose end is not aligned, with the end written padded and cut, or
// through the cached handle; a piece of the end shorter than one unit too.
TEST(WriteSide, UnalignedEndsWithAndWithoutPadding) {
  for (uint64_t flags : {uint64_t{0}, uint64_t{JF_WRITE_TRUNCATE}}) {
    ScratchDir scratch;
    std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
    ASSERT_TRUE(treeutil::Build(src, {{"a.bin", Kind::File, Bytes((2 << 20) + 4097, 4)},
                                      {"b.bin", Kind::File, Bytes(70000, 5)},
                                      {"c.bin", Kind::File, Bytes((1 << 20) + 100, 6)}}));
    WriteEngine engine;
    engine.Prepare(dst, flags);
    engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
    EXPECT_EQ(engine.RunJob(), L"");
    EXPECT_EQ(treeutil::CompareTrees(src, dst), "") << "flags " << flags;
    EXPECT_EQ(engine.Counters().writeTrans, (2 << 20) + 4097 + 70000 + (1 << 20) + 100);
  }
}

// A full volume: the file is reported with the disk-full error, the job stops (the file is
// smaller than the allowance to go on), and no file of full size is left.
TEST(WriteSide, FullVolumeStopsAndLeavesNoCompleteLookingFile) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting tmpfs needs root";
  ScratchDir scratch;
  std::string vol = scratch.Path() + "/small";
  ASSERT_EQ(mkdir(vol.c_str(), 0755), 0);
  ASSERT_EQ(RunTool({"mount", "-t", "tmpfs", "-o", "size=1m", "twk-full", vol}), 0);
  struct Unmount {
    std::string dir;
    ~Unmount() { RunTool({"umount", "-l", dir}); }
  } unmount{vol};
  std::string src = scratch.Path() + "/src", dst = vol + "/dst";
  // One file larger than one request (sized up front), one that fits a request.
  for (int64_t size : {int64_t{3} << 20, int64_t{1536} << 10}) {
    treeutil::Remove(src);
    treeutil::Remove(dst);
    ASSERT_TRUE(treeutil::Build(src, {{"huge.bin", Kind::File, Bytes(size, 8)}}));
    WriteEngine engine;
    engine.Prepare(dst);
    engine.maxReadSizeForTest(size > (2 << 20) ? (1 << 20) : (2 << 20));
    engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
    std::wstring errors = engine.RunJob();
    EXPECT_NE(errors.find(L"No space left on device"), std::wstring::npos) << errors;
    EXPECT_FALSE(treeutil::Exists(dst + "/huge.bin")) << size;
    EXPECT_EQ(engine.Counters().writeErrFiles, 1);
  }
}

// Paths longer than one system call takes are created, written and finished.
TEST(WriteSide, TreesDeeperThanThePathLimit) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  std::string rel;
  for (int i = 0; i < 40; i++)
    rel += (i ? "/" : "") + std::string(150, static_cast<char>('a' + i % 26));
  ASSERT_GT(rel.size(), 4096u);
  ASSERT_TRUE(treeutil::Build(src, {{rel + "/deep.txt", Kind::File, "at the bottom"},
                                    {rel + "/deep-link", Kind::Symlink, "deep.txt"}}));
  WriteEngine engine;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
  EXPECT_EQ(engine.RunJob(), L"");
  treeutil::CompareOptions opt;
  opt.mtime = true;
  EXPECT_EQ(treeutil::CompareTrees(src, dst, opt), "");
}

// Sync's deletions of names (directories are the read side's): a file and a link that leads
// to a file outside the tree, which keeps its contents.
TEST(WriteSide, DeletesDestinationNamesWithoutFollowingLinks) {
  ScratchDir scratch;
  std::string dst = scratch.Path() + "/dst", outside = scratch.Path() + "/outside";
  ASSERT_TRUE(treeutil::Build(outside, {{"keep.txt", Kind::File, "keep"}}));
  ASSERT_TRUE(treeutil::Build(dst, {{"old.txt", Kind::File, "12345"},
                                    {"escape", Kind::Symlink, outside + "/keep.txt"},
                                    {"stay.txt", Kind::File, "stay"}}));
  WriteEngine engine;
  engine.Prepare(dst, JF_LISTING);
  engine.produce = [&](WriteEngine& e) {
    e.SendCmd(REQ_START);
    auto file = MakeStat(dst + "/old.txt", "old.txt");
    e.Send(REQ_DELETE, &file, nullptr, 0, 0);
    auto link = MakeStat(dst + "/escape", "escape");
    e.Send(REQ_DELETE, &link, nullptr, 0, 0);
    e.SendCmd(REQ_END);
  };
  EXPECT_EQ(engine.RunJob(), L"");
  EXPECT_FALSE(treeutil::Exists(dst + "/old.txt"));
  EXPECT_FALSE(treeutil::Exists(dst + "/escape"));
  EXPECT_TRUE(treeutil::Exists(dst + "/stay.txt"));
  std::string kept;
  ASSERT_TRUE(treeutil::ReadFile(outside + "/keep.txt", &kept));
  EXPECT_EQ(kept, "keep");
  const TransferCounters& c = engine.Counters();
  EXPECT_EQ(c.deleteFiles, 2);
  EXPECT_NE(engine.Listing().find(L"old.txt"), std::wstring::npos);
}

// Listing-only jobs write nothing and list what they would write.
TEST(WriteSide, ListingOnlyWritesNothing) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  ASSERT_TRUE(treeutil::Build(src, {{"d/f.txt", Kind::File, "abc"}}));
  WriteEngine engine;
  engine.Prepare(dst, JF_LISTING_ONLY);
  engine.produce = [&](WriteEngine& e) {
    e.SendCmd(REQ_START);
    auto dir = MakeStat(src + "/d", "d");
    e.Send(REQ_MKDIR, &dir, nullptr, 0, 0);
    auto file = MakeStat(src + "/d/f.txt", "f.txt");
    e.Send(REQ_FILE, &file, nullptr, 0, 0);
    e.SendCmd(REQ_RETURN_PARENT);
    e.SendCmd(REQ_END);
  };
  EXPECT_EQ(engine.RunJob(), L"");
  EXPECT_FALSE(treeutil::Exists(dst));
  std::wstring listing = engine.Listing();
  EXPECT_NE(listing.find(L"d/f.txt"), std::wstring::npos) << listing;
  EXPECT_EQ(engine.Counters().writeFiles, 1);
  EXPECT_EQ(engine.Counters().writeTrans, 3);
  EXPECT_EQ(engine.Counters().writeDirs, 2);
}

// Numbered names, an existing directory entered, and an unknown command.
TEST(WriteSide, NumberedNamesExistingDirectoriesAndIllegalRequests) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  ASSERT_TRUE(treeutil::Build(
      src,
      {{"report.txt", Kind::File, "r"}, {"data", Kind::File, "d"}, {"dir", Kind::Dir, "", 0700}}));
  ASSERT_TRUE(treeutil::Build(dst, {{"dir", Kind::Dir, "", 0500}}));
  SetTimesNs(src + "/dir", 1400000000, 5);
  WriteEngine engine;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) {
    e.SendCmd(REQ_START);
    auto dir = MakeStat(src + "/dir", "dir");
    e.Send(REQ_ENTERDIR, &dir, nullptr, 0, 0);
    auto report = MakeStat(src + "/report.txt", "report.txt");
    StatOf(report)->renameNum = 2;
    e.Send(REQ_FILE, &report, "r", 1, 1);
    auto data = MakeStat(src + "/data", "data");
    StatOf(data)->renameNum = 3;
    e.Send(REQ_FILE, &data, "d", 1, 1);
    e.SendCmd(REQ_RETURN_PARENT);
    auto same = MakeStat(src + "/report.txt", "report.txt");
    e.Send(REQ_FILE, &same, "r", 1, 1);
    e.Send(REQ_CASE_RENAME, &same, nullptr, 0, 0);  // spelled alike: nothing to change
    auto orphan = MakeStat(src + "/data", "orphan-link");
    e.Send(REQ_HARDLINK, &orphan, nullptr, 0, 0);  // no first copy known
    e.SendCmd(40);
    e.SendCmd(REQ_END);
  };
  std::wstring errors = engine.RunJob();
  EXPECT_TRUE(treeutil::Exists(dst + "/dir/report(2).txt"));
  EXPECT_TRUE(treeutil::Exists(dst + "/dir/data(3)"));
  EXPECT_EQ(Lstat(dst + "/dir").st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(Lstat(dst + "/dir").st_mode & 07777, 0700u);
  EXPECT_EQ(engine.Counters().writeDirs, 0) << "an existing directory is not counted";
  EXPECT_TRUE(treeutil::Exists(dst + "/report.txt"));
  EXPECT_NE(errors.find(L"Illegal Request (internal error)"), std::wstring::npos) << errors;
  EXPECT_NE(
      errors.find(L"HardLinkInfo is gone(internal error) : " + utf::Decode(dst) + L"/orphan-link"),
      std::wstring::npos)
      << errors;
  EXPECT_FALSE(treeutil::Exists(dst + "/orphan-link"));
}

// On a volume that matches names without regard to case, an entry whose name differs only in
// case gets the source's spelling: a rename request, and a file written over its counterpart.
TEST(WriteSide, CaseOnlyRenamesOnACaseInsensitiveVolume) {
  if (!RunningAsRoot()) GTEST_SKIP() << "loop mounts need root";
  ScratchDir scratch;
  ScopedMount vfat;
  if (!vfat.MountImage(scratch.Path() + "/fat.img", 16, "vfat", scratch.Path() + "/fat"))
    GTEST_SKIP() << "no vfat volume could be mounted (the kernel may lack vfat)";
  std::string src = scratch.Path() + "/src", dst = vfat.Dir() + "/dst";
  ASSERT_TRUE(treeutil::Build(
      src, {{"README.txt", Kind::File, "r"}, {"Data.TXT", Kind::File, "new data"}}));
  ASSERT_TRUE(
      treeutil::Build(dst, {{"readme.txt", Kind::File, "r"}, {"data.txt", Kind::File, "old"}}));
  WriteEngine engine;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) {
    e.SendCmd(REQ_START);
    auto readme = MakeStat(src + "/README.txt", "README.txt");
    e.Send(REQ_CASE_RENAME, &readme, nullptr, 0, 0);
    auto data = MakeStat(src + "/Data.TXT", "Data.TXT");
    StatOf(data)->flags |= FS_CASE_DIFFERS;
    e.Send(REQ_FILE, &data, "new data", 8, 8);
    e.SendCmd(REQ_END);
  };
  EXPECT_EQ(engine.RunJob(), L"");
  EXPECT_EQ(WriteEngine::Names(dst), (std::vector<std::string>{"Data.TXT", "README.txt"}));
  std::string content;
  ASSERT_TRUE(treeutil::ReadFile(dst + "/Data.TXT", &content));
  EXPECT_EQ(content, "new data");
}

// Pieces that a direct handle cannot take (handed over early, at unaligned lengths) still
// arrive whole, through the cached handle.
TEST(WriteSide, UnalignedMiddlePiecesGoThroughTheCache) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  std::string content = Bytes(300000, 11);
  ASSERT_TRUE(treeutil::Build(src, {{"odd.bin", Kind::File, content}}));
  WriteEngine engine;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) {
    e.SendCmd(REQ_START);
    auto stat = MakeStat(src + "/odd.bin", "odd.bin");
    size_t at = 0;
    for (size_t piece : {size_t{1000}, size_t{70001}, size_t{229000 - 1}}) {
      Request* req = e.Send(at == 0 ? REQ_FILE : REQ_DATA, &stat, content.data() + at, piece,
                            static_cast<int64_t>(content.size()));
      ASSERT_EQ(req->dataSize, piece);
      at += piece;
    }
    e.SendCmd(REQ_END);
  };
  EXPECT_EQ(engine.RunJob(), L"");
  EXPECT_EQ(treeutil::CompareTrees(src, dst), "");
}

// While the write side waits for requests, it lists a destination directory for the read side
// when asked (the two listings run side by side on different disks).
TEST(WriteSide, ListsTheDestinationForTheReadSideWhileIdle) {
  ScratchDir scratch;
  std::string dst = scratch.Path() + "/dst";
  WriteEngine engine;
  engine.Prepare(dst);
  std::atomic<int64_t> askedLen{-1};
  std::atomic<bool> onWriteThread{false};
  std::thread::id readThread;
  engine.side.listDestination = [&](int64_t len) {
    askedLen = len;
    onWriteThread = std::this_thread::get_id() != readThread;
    return true;
  };
  bool result = false;
  engine.produce = [&](WriteEngine& e) {
    readThread = std::this_thread::get_id();
    e.SendCmd(REQ_START);
    e.AskForDestinationListing(42, &result);
    e.SendCmd(REQ_END);
  };
  EXPECT_EQ(engine.RunJob(), L"");
  EXPECT_EQ(askedLen, 42);
  EXPECT_TRUE(onWriteThread);
  EXPECT_TRUE(result);
}

// A user who cannot give files away gets copies owned by itself: set-user and set-group bits
// are then dropped, never handed to the copying user.
TEST(WriteSide, SetIdBitsAreDroppedWhenTheOwnerCannotBeRestored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare files of another owner";
  ScratchDir scratch;
  ASSERT_EQ(chmod(scratch.Path().c_str(), 0755), 0);
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  ASSERT_TRUE(
      treeutil::Build(src, {{"tool", Kind::File, "#!", 04755}, {"grp", Kind::File, "g", 02755}}));
  ASSERT_EQ(chmod(src.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  ASSERT_EQ(chown(dst.c_str(), treeutil::kNobody, treeutil::kNobody), 0);
  int rc = treeutil::RunAs(treeutil::kNobody, treeutil::kNobody, [&] {
    WriteEngine engine;
    engine.Prepare(dst);
    engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
    return engine.RunJob().empty() ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Lstat(dst + "/tool").st_mode & 07777, 0755u);
  EXPECT_EQ(Lstat(dst + "/grp").st_mode & 07777, 0755u);
  EXPECT_EQ(Lstat(dst + "/tool").st_uid, treeutil::kNobody);
}

// A directory standing where the source has a file or a link gives way in a Sync (the
// destination mirrors the source), but a Copy never removes a directory tree.
TEST(WriteSide, DirectoriesInTheWayGiveWayOnlyInASync) {
  for (int32_t mode : {JOB_SYNC, JOB_COPY}) {
    ScratchDir scratch;
    std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
    ASSERT_TRUE(treeutil::Build(
        src,
        {{"x", Kind::File, "file now"}, {"target", Kind::Dir}, {"y", Kind::Symlink, "target"}}));
    ASSERT_TRUE(treeutil::Build(
        dst, {{"x/inside.txt", Kind::File, "old"}, {"y/inside.txt", Kind::File, "old"}}));
    WriteEngine engine;
    engine.Prepare(dst);
    engine.SetMode(mode);
    engine.produce = [&](WriteEngine& e) {
      e.SendCmd(REQ_START);
      auto x = MakeStat(src + "/x", "x");
      StatOf(x)->flags |= FS_DELETE_FIRST;
      e.Send(REQ_FILE, &x, "file now", 8, 8);
      auto y = MakeStat(src + "/y", "y");
      StatOf(y)->flags |= FS_DELETE_FIRST;
      StatOf(y)->repSize = 6;
      e.Send(REQ_MKDIR, &y, "target", 6, 0);
      e.SendCmd(REQ_END);
    };
    std::wstring errors = engine.RunJob();
    if (mode == JOB_SYNC) {
      EXPECT_EQ(errors, L"");
      EXPECT_TRUE(S_ISREG(Lstat(dst + "/x").st_mode));
      EXPECT_TRUE(S_ISLNK(Lstat(dst + "/y").st_mode));
      EXPECT_EQ(engine.Counters().deleteFiles, 2);
    } else {
      EXPECT_NE(errors.find(L"CreateFile("), std::wstring::npos) << errors;
      EXPECT_NE(errors.find(L"WriteReparsePoint(dir)("), std::wstring::npos) << errors;
      EXPECT_TRUE(treeutil::Exists(dst + "/x/inside.txt"));
      EXPECT_TRUE(treeutil::Exists(dst + "/y/inside.txt"));
      EXPECT_EQ(Lstat(dst + "/x").st_mode & 07777, 0755u) << "the directory's mode is untouched";
    }
  }
}

// Security data replaces what a new file inherits from its destination directory: a source
// without an access list gives a copy without one.
TEST(WriteSide, InheritedAccessListsDoNotStay) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  ASSERT_TRUE(treeutil::Build(src, {{"plain.txt", Kind::File, "p", 0640}}));
  ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
  std::string acl = PosixAcl(4321);
  ASSERT_EQ(setxattr(dst.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  WriteEngine engine;
  engine.withStreams = true;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) { e.SendTree(src); };
  EXPECT_EQ(engine.RunJob(), L"");
  char value[256];
  EXPECT_LT(getxattr((dst + "/plain.txt").c_str(), "system.posix_acl_access", value, sizeof value),
            0);
  EXPECT_EQ(Lstat(dst + "/plain.txt").st_mode & 07777, 0640u);
}

// Whether this process has a file open below dir (also one without a name).
bool HoldsFileBelow(const std::string& dir) {
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return false;
  bool found = false;
  while (const dirent* fd = readdir(fds)) {
    char target[4096];
    // Descriptors come and go while the list is read (other threads, the sanitizers' own).
    const ssize_t n = readlinkat(dirfd(fds), fd->d_name, target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) == 0) {
      found = true;
      break;
    }
  }
  closedir(fds);
  return found;
}

// An abort in the middle of a file leaves no part of it behind.
TEST(WriteSide, AbortedFileLeavesNothing) {
  ScratchDir scratch;
  std::string src = scratch.Path() + "/src", dst = scratch.Path() + "/dst";
  std::string content = Bytes(4 << 20, 12);
  ASSERT_TRUE(treeutil::Build(src, {{"big.bin", Kind::File, content}}));
  WriteEngine engine;
  engine.Prepare(dst);
  engine.produce = [&](WriteEngine& e) {
    e.SendCmd(REQ_START);
    auto stat = MakeStat(src + "/big.bin", "big.bin");
    e.Send(REQ_FILE, &stat, content.data(), 1 << 20, static_cast<int64_t>(content.size()));
    // Once the file is open the write side is inside it: stop the job there.
    while (!HoldsFileBelow(dst)) std::this_thread::yield();
    e.AbortJob(false);
  };
  engine.RunJob();
  std::vector<treeutil::Entry> left;
  ASSERT_TRUE(treeutil::Read(dst, &left));
  EXPECT_EQ(treeutil::Paths(left), std::vector<std::string>{}) << "nothing but the base";
}

}  // namespace
