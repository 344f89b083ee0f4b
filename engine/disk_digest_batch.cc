#include "engine/disk_digest_batch.h"

#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/memory.h"
#include "platform/source_read.h"

namespace {

// The read of a file of `size` bytes: one byte more than it should hold (whole pages, as direct
// reads need), so that a file that is longer than expected shows.
int64_t ReadLength(int64_t size) {
  return RoundUp(size + 1, static_cast<int64_t>(plat::kMemPageSize));
}

}  // namespace

void DiskDigestBatch::Run(std::vector<Entry>* entries, plat::AsyncIo* io, DigestCalc* calc,
                          const std::atomic<int>* abort) {
  struct Read {
    Entry* entry;
    plat::FileHandle handle;
    plat::AsyncOp op;
  };
  int64_t total = 0;
  for (const Entry& entry : *entries) total += ReadLength(entry.size);
  if (!buf_.Buf()) {
    buf_.SetExcludeFromDump(true);  // file contents have no place in a core dump
    const int64_t most =
        kMaxBytes + kMaxFile + static_cast<int64_t>(kMaxFiles * plat::kMemPageSize);
    if (!buf_.AllocBuf(0, static_cast<uint64_t>(most))) return;
  }
  if (buf_.Size() < static_cast<uint64_t>(total) &&
      !buf_.Grow(static_cast<uint64_t>(total) - buf_.Size())) {
    return;
  }
  std::vector<Read> reads;
  reads.reserve(entries->size());
  int64_t offset = 0;
  for (Entry& entry : *entries) {
    entry.digested = false;
    entry.error = 0;
    if (entry.size <= 0 || entry.size > kMaxFile) continue;
    const plat::FileHandle h = plat::ReopenForDirectRead(entry.file);
    if (h == plat::INVALID_HANDLE_VALUE) continue;  // the caller's own read decides
    Read read{&entry, h, {}};
    read.op.fd = static_cast<int>(h);
    read.op.buf = buf_.Buf() + offset;
    read.op.length = static_cast<uint32_t>(ReadLength(entry.size));
    read.op.direct = true;
    offset += read.op.length;
    reads.push_back(read);
  }
  std::vector<plat::AsyncOp*> ops;
  for (Read& read : reads) ops.push_back(&read.op);
  size_t started = 0;
  while (started < ops.size()) {
    const size_t n = io->SubmitAll(ops.data() + started, ops.size() - started);
    if (n == 0) break;
    started += n;
  }
  for (Read& read : reads) {
    if (!read.op.inFlight && !read.op.done) continue;
    if (!io->Wait(&read.op, true, abort)) continue;
    Entry& entry = *read.entry;
    // Refused alignment is no fault of the disk: the caller's own read decides.
    const bool refused = read.op.error != 0 && plat::Is(static_cast<plat::Error>(read.op.error),
                                                        plat::ERROR_INVALID_PARAMETER);
    entry.error = refused ? 0 : read.op.error;
    entry.digested = read.op.error == 0 &&
                     read.op.transferred == static_cast<uint32_t>(entry.size) && calc->Reset() &&
                     calc->Update(read.op.buf, read.op.transferred) && calc->Final(entry.digest);
  }
  // After an abort some reads may still be in flight: they end before their buffers go.
  for (Read& read : reads) {
    if (read.op.inFlight) {
      io->Cancel(&read.op);
      while (!io->Wait(&read.op, true)) {}
    }
    plat::CloseFileHandle(read.handle);
  }
}
