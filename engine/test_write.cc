#include "engine/test_write.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/test_text.h"
#include "engine/write_side.h"
#include "foundation/file_time.h"
#include "platform/clock.h"
#include "platform/file_read.h"
#include "platform/process_info.h"
#include "platform/source_read.h"

namespace {

constexpr uint32_t kDirMode = 0040755;
constexpr uint32_t kFileMode = 0100644;

// One record for the ring, built in place: the fixed part and its name.
class Record {
 public:
  Record(const std::wstring& name, bool dir, int64_t now, uint64_t fileId, int64_t size)
      : words_((static_cast<size_t>(MinStatSizeFor(name.size())) + 7) / 8) {
    FileStat* st = Stat();
    st->hFile = st->hOvl = -1;
    st->ctime = st->atime = st->mtime = now;
    st->attr = dir ? FA_DIRECTORY : FA_NORMAL;
    st->mode = dir ? kDirMode : kFileMode;
    st->uid = plat::EffectiveUserId();
    st->nlink = 1;
    st->fileId = fileId;
    st->fileSize = dir ? 0 : size;
    st->statSize = st->minStatSize = MinStatSizeFor(name.size());
    wmemcpy(st->cFileName, name.c_str(), name.size() + 1);
  }
  FileStat* Stat() { return reinterpret_cast<FileStat*>(words_.data()); }

 private:
  std::vector<uint64_t> words_;
};

class TestWriteEngine final : public Tarnwick {
 public:
  TestWriteEngine() : write_(*this) {}
  ~TestWriteEngine() override { EndJob(); }

 protected:
  void MainBody() override;
  void WriteBody() override { write_.Run(); }
  bool AllocSideBuffers() override { return write_.AllocBuffers(); }
  void FreeSideBuffers() override { write_.FreeBuffers(); }

 private:
  void WriteFiles(const TestText& text);
  // The file's pieces, each in a request of its own: the first as REQ_FILE, later ones as
  // REQ_DATA. Stops early when the write side gives the file up.
  bool SendFile(FileStat* st, uint32_t opts);
  void ReadFiles(const TestText& text);
  // Reads one file a write test left, from the disk; false when it cannot be read whole.
  bool ReadTestFile(const std::wstring& path, uint32_t opts);
  uint64_t NewFileId() { return ++fileIds_; }

  WriteSide write_;
  uint64_t fileIds_ = 0;
};

void TestWriteEngine::MainBody() {
  TestText text;
  const wchar_t* given = srcList.Count() > 0 ? srcList.Path(0) : L"";
  if (!ParseTestText(given, &text)) {
    ConfirmErr(kTestFormatError, nullptr, CEF_STOP | CEF_NOSYSMSG);
    return;
  }
  fileIds_ = 0;
  write_.testOpts = text.opts;
  if (text.write) {
    WriteFiles(text);
  } else {
    ReadFiles(text);
  }
  if (!state.Aborted()) SendReq(REQ_END, nullptr, nullptr, 0);
}

void TestWriteEngine::WriteFiles(const TestText& text) {
  if (!SendReq(REQ_START, nullptr, nullptr, 0)) return;
  // Whole seconds, as the files' times.
  const int64_t now = plat::NowFileTime() / 10000000 * 10000000;
  for (int64_t pass = 0; pass < text.loop && !state.Aborted(); pass++) {
    for (int64_t d = 0; d < text.dirs && !state.Aborted(); d++) {
      Record dir(L"dname_" + std::to_wstring(d), true, now, NewFileId(), 0);
      if (!SendReq(REQ_MKDIR, nullptr, dir.Stat(), dir.Stat()->minStatSize)) return;
      for (int64_t f = 0; f < text.files && !state.Aborted(); f++) {
        Record file(L"fname_" + std::to_wstring(f), false, now, NewFileId(), text.size);
        if (!SendFile(file.Stat(), text.opts)) return;
      }
      if (!SendReq(REQ_RETURN_PARENT, nullptr, nullptr, 0)) return;
      if (text.opts & TO_DELETE_AFTER) {
        Record gone(L"dname_" + std::to_wstring(d), true, now, NewFileId(), 0);
        if (!SendReq(REQ_DELETE, nullptr, gone.Stat(), gone.Stat()->minStatSize)) return;
      }
    }
  }
}

bool TestWriteEngine::SendFile(FileStat* st, uint32_t opts) {
  const uint32_t statSize = static_cast<uint32_t>(st->minStatSize);
  if (!state.isExecPhase || st->fileSize == 0) return SendReq(REQ_FILE, nullptr, st, statSize);
  const bool pattern = !(opts & (TO_NO_PATTERN | TO_FIXED_BUFFER));
  int64_t sent = 0;
  int32_t cmd = REQ_FILE;
  while (sent < st->fileSize && !state.Aborted()) {
    Request* req = nullptr;
    {
      CondVar::Guard lock(reqCv);
      if (abandonFileId != 0 && abandonFileId == st->fileId) {
        abandonFileId = 0;
        return true;  // the write side gave it up (and said why): on with the next file
      }
      req = AllocReqBuf(RequestSize(statSize), st->fileSize - sent, st->fileSize, nullptr);
    }
    if (!req) return false;
    req->dataSize = static_cast<uint32_t>(std::min<int64_t>(req->bufSize, st->fileSize - sent));
    if (pattern) FillTestPattern(req->buf, req->dataSize, st->fileId, sent);
    sent += req->dataSize;
    if (!SendReq(cmd, req, st, statSize)) return false;
    cmd = REQ_DATA;
  }
  return !state.Aborted();
}

// A pass ends at the first directory that is not there; a directory at the first file that is
// not there or cannot be read whole.
void TestWriteEngine::ReadFiles(const TestText& text) {
  // Below the destination directory, where write tests put their directories.
  const std::wstring base(dstPath.get(), static_cast<size_t>(dstBaseLen));
  for (int64_t pass = 0; pass < text.loop && !state.Aborted(); pass++) {
    for (int64_t d = 0; !state.Aborted(); d++) {
      const std::wstring dir = base + L"dname_" + std::to_wstring(d);
      plat::FileInfo info;
      if (!plat::GetFileInfo(dir.c_str(), &info) ||
          !(info.attributes & plat::FILE_ATTRIBUTE_DIRECTORY)) {
        break;
      }
      for (int64_t f = 0; !state.Aborted(); f++) {
        if (!ReadTestFile(dir + L"/fname_" + std::to_wstring(f), text.opts)) break;
      }
    }
  }
}

bool TestWriteEngine::ReadTestFile(const std::wstring& path, uint32_t opts) {
  plat::SourceOpenResult how;
  const plat::FileHandle h = plat::OpenSourceFile(path.c_str(), false, true, &how);
  if (h == plat::INVALID_HANDLE_VALUE) return false;
  int64_t size = 0, sec = 0;
  uint32_t nsec = 0;
  if (!plat::SourceFileState(h, &size, &sec, &nsec)) {
    plat::CloseFileHandle(h);
    return false;
  }
  // Reads go into the ring's memory, which is aligned for direct reads; with a fixed buffer
  // always into its start, else on through it.
  const uint64_t piece = static_cast<uint64_t>(std::max<int64_t>(maxReadSize, 4096));
  const uint64_t room = std::max<uint64_t>(mainBuf.Size() / piece, 1);
  TransferCounters& c = state.Cur();
  int64_t done = 0;
  bool ok = true;
  for (uint64_t slot = 0; done < size && !state.Aborted(); slot++) {
    uint8_t* into = mainBuf.Buf() + ((opts & TO_FIXED_BUFFER) ? 0 : (slot % room) * piece);
    uint64_t got = 0;
    if (!plat::ReadFileAt(h, into, piece, static_cast<uint64_t>(done), &got) || got == 0) {
      ok = false;
      break;
    }
    done += static_cast<int64_t>(got);
    JobState::Count(c.readTrans, static_cast<int64_t>(got));
  }
  plat::CloseFileHandle(h);
  if (!state.Aborted()) JobState::Count(c.writeFiles);
  return ok && done == size;
}

}  // namespace

std::unique_ptr<Tarnwick> MakeTestWriteEngine() { return std::make_unique<TestWriteEngine>(); }
