// A test engine whose read thread is the real read side and whose write thread is a stand-in
// consumer: it answers the destination-listing hand-off, takes every request in order, records
// commands, names, attributes and data bytes, and gives each request back at once. Jobs run
// end to end through RegisterJob/StartJob with a driver loop for the engine's notifications.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/notify_queue.h"
#include "engine/read_side.h"
#include "engine/tarnwick.h"
#include "foundation/path_array.h"
#include "foundation/utf.h"

struct SeenRequest {
  int cmd = 0;
  std::wstring name;  // the record's name (empty for commands without a record)
  std::wstring dir;   // destination-relative directory the consumer is in
  uint32_t attr = 0;
  uint32_t mode = 0;
  uint8_t flags = 0;
  uint8_t flag = 0;  // the request's own flag
  int64_t fileSize = 0;
  int32_t repSize = 0;  // link text carried in the data area
  uint64_t fileId = 0;
  std::string data;         // bytes of the data area
  std::wstring linkTarget;  // REQ_HARDLINK: what FindLinkTarget answered
  int32_t payload[2] = {0, 0};
};

class ReadTestEngine : public Tarnwick {
 public:
  ReadSide side{*this};
  std::vector<SeenRequest> seen;  // written by the write thread; read after the job
  bool readEndPassed = false;

  ~ReadTestEngine() override { EndJob(); }

  using Tarnwick::dstTraits;
  using Tarnwick::srcTraits;
  using Tarnwick::state;

  // Whole files as the request stream delivers them, by destination-relative path.
  std::map<std::wstring, std::string> Files() const {
    std::map<std::wstring, std::string> out;
    std::wstring cur;
    for (const SeenRequest& r : seen) {
      if (r.cmd == REQ_FILE || r.cmd == REQ_FILE_EXT) {
        cur = r.dir + r.name;
        out[cur] = r.data;
      } else if (r.cmd == REQ_DATA) {
        out[cur] += r.data;
      }
    }
    return out;
  }
  std::vector<int> Commands() const {
    std::vector<int> v;
    for (const SeenRequest& r : seen) v.push_back(r.cmd);
    return v;
  }
  const SeenRequest* Find(int cmd, const std::wstring& name) const {
    for (const SeenRequest& r : seen) {
      if (r.cmd == cmd && r.dir + r.name == name) return &r;
    }
    return nullptr;
  }
  int Count(int cmd) const {
    int n = 0;
    for (const SeenRequest& r : seen) n += r.cmd == cmd;
    return n;
  }

 protected:
  void MainBody() override {
    if (side.AllocBuffers()) side.Run();
  }

  void WriteBody() override {
    std::vector<std::wstring> dirs;  // destination directories entered
    reqCv.Lock();
    while (!state.Aborted()) {
      if (dstStatState == 1) {
        const int len = static_cast<int>(dstStatArg);
        reqCv.UnLock();
        const bool ok = side.ReadDstStat(len);
        reqCv.Lock();
        dstStatResult = ok;
        dstStatState = 0;
        reqCv.NotifyAll();
        continue;
      }
      if (writeList.Empty()) {
        reqCv.Wait();
        continue;
      }
      Request* req = FetchWriteReq();
      if (!req) break;
      SeenRequest s;
      s.cmd = req->cmd;
      std::wstring dir;
      for (const std::wstring& d : dirs) dir += d + L"/";
      s.dir = dir;
      if (req->cmd == REQ_SOURCE) {
        std::memcpy(s.payload, req->stat, sizeof(s.payload));
      } else if (req->reqSize > RequestSize(0)) {
        const FileStat* st = reinterpret_cast<const FileStat*>(req->stat);
        s.name = st->cFileName;
        s.attr = st->attr;
        s.mode = st->mode;
        s.flags = st->flags;
        s.fileSize = st->fileSize;
        s.fileId = st->fileId;
        s.repSize = st->repSize;
        if (req->cmd == REQ_HARDLINK) {
          reqCv.UnLock();
          side.FindLinkTarget(*st, &s.linkTarget);
          reqCv.Lock();
        }
      }
      s.flag = req->flag;
      if (req->buf && req->dataSize) {
        s.data.assign(reinterpret_cast<const char*>(req->buf), req->dataSize);
      }
      if (req->cmd == REQ_MKDIR || req->cmd == REQ_ENTERDIR) {
        // A link is made, not entered: it gets no REQ_RETURN_PARENT.
        if (s.repSize == 0) dirs.push_back(s.name);
      } else if (req->cmd == REQ_RETURN_PARENT && !dirs.empty()) {
        dirs.pop_back();
      }
      seen.push_back(std::move(s));
      const bool end = req->cmd == REQ_END;
      ReleaseReq(req);
      if (end) break;
    }
    reqCv.UnLock();
  }
};

// Runs one job to its end. Errors are ignored (recorded in the error text), never asked about.
struct ReadJob {
  std::atomic<int> ends{0};
  NotifyQueue queue{[this](const EngineEvent& event) {
    if (std::holds_alternative<JobEnded>(event)) ends++;
  }};
  ReadTestEngine engine;
  TransferStats stats{};
  std::wstring errors;
  bool started = false;

  static JobSpec DefaultSpec() {
    JobSpec js;
    js.mode = JOB_COPY;
    js.overwrite = OW_SIZE_DATE;
    js.flags = kDefaultCopyFlags;
    js.errorMode = EM_IGNORE_ERRORS;
    js.bufSize = 64 << 20;
    js.maxOvlNum = 8;
    js.maxOvlSize = 1 << 20;
    js.maxAttrSize = 64 << 20;
    js.maxDirSize = 64 << 20;
    js.linkHashSize = 1001;
    return js;
  }

  bool Run(const std::vector<std::wstring>& srcs, const std::wstring& dst, JobSpec js,
           const std::vector<std::wstring>& includes = {},
           const std::vector<std::wstring>& excludes = {}) {
    PathArray s, d, inc, exc;
    for (const std::wstring& p : srcs) s.AddPath(p.c_str());
    d.AddPath(dst.c_str());
    for (const std::wstring& p : includes) inc.AddPath(p.c_str());
    for (const std::wstring& p : excludes) exc.AddPath(p.c_str());
    js.notifyWnd = &queue;
    if (!engine.RegisterJob(js, s, d, inc, exc).accepted) return false;
    if (!engine.StartJob(&stats)) return false;
    started = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (ends == 0 && std::chrono::steady_clock::now() < deadline) {
      queue.Dispatch();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    engine.GetStats(&stats, false);
    {
      std::lock_guard<std::mutex> lock(*stats.errCs);
      errors.assign(reinterpret_cast<const wchar_t*>(stats.errBuf->Buf()),
                    stats.errBuf->UsedSize() / sizeof(wchar_t));
    }
    const bool ended = ends != 0;
    engine.EndJob();
    return ended;
  }
  const TransferCounters& C() const { return stats.counters; }
};
