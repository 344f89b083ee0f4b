#include "engine/make_digest.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/hex.h"
#include "foundation/units.h"
#include "platform/async_io.h"
#include "platform/error.h"
#include "platform/file_ops.h"
#include "platform/file_read.h"
#include "platform/memory.h"

namespace {

constexpr int64_t kMinPiece = 262144;
constexpr int64_t kOverlapMinSize = 524288;  // smaller files are read one piece at a time
constexpr int kOpenAttempts = 5;

bool Aborted(const std::atomic<int>* abort) {
  return abort != nullptr && abort->load(std::memory_order_relaxed) != 0;
}

// Opens for reading; while another process holds the file in a way that refuses readers, waits
// 0, 10, 40, 90 ms between the five attempts.
plat::FileHandle OpenForDigest(const wchar_t* path, bool unbuffered, const std::atomic<int>* abort,
                               MakeDigestResult* result) {
  const uint32_t flags = unbuffered ? plat::FILE_FLAG_NO_BUFFERING : 0;
  for (int attempt = 0;; ++attempt) {
    const plat::FileHandle h =
        plat::CreateFileW(path, plat::GENERIC_READ, 0, plat::OPEN_EXISTING, flags);
    if (h != plat::INVALID_HANDLE_VALUE) return h;
    if (!plat::Is(plat::LastError(), plat::ERROR_SHARING_VIOLATION) ||
        attempt + 1 >= kOpenAttempts || Aborted(abort)) {
      return plat::INVALID_HANDLE_VALUE;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt * attempt * 10));
    result->openRetries++;
  }
}

// Closes the handle and keeps the error that made the caller give up.
bool CloseAndFail(plat::FileHandle h, MakeDigestResult* result, MakeDigestFail fail) {
  const plat::Error err = plat::LastError();
  plat::CloseFileHandle(h);
  plat::SetLastError(err);
  result->fail = fail;
  return false;
}

// Reads the file in pieces of `piece` bytes, up to `slots` of them in flight (slot i % slots of
// buf holds piece i), and digests them in order. The reads ask for whole pieces, so the first
// short one marks the end of the file, and a file longer than expected shows in *completed.
// Every read has ended when this returns.
bool ReadPieces(plat::FileHandle h, int64_t fileSize, int64_t piece, int32_t slots, bool direct,
                uint8_t* buf, DigestCalc* calc, const std::atomic<int>* abort,
                MakeDigestResult* result, int64_t* completed) {
  plat::AsyncIo& io = plat::AsyncIo::ForThread(static_cast<unsigned>(slots));
  std::vector<plat::AsyncOp> ops(static_cast<size_t>(slots));
  const int64_t pieces = (fileSize + piece - 1) / piece;
  // Alone, a piece is read at once: a round trip through the ring would cost more.
  const bool alone = slots == 1 || pieces == 1;
  int64_t submitted = 0, reaped = 0;  // pieces
  bool ok = true, atEnd = false;
  while (!atEnd && reaped < pieces) {
    if (Aborted(abort)) {
      result->fail = MakeDigestFail::kAborted;
      ok = false;
      break;
    }
    while (submitted < pieces && submitted - reaped < (alone ? 1 : slots)) {
      plat::AsyncOp& op = ops[static_cast<size_t>(submitted % slots)];
      op = plat::AsyncOp{};
      op.fd = static_cast<int>(h);
      op.buf = buf + (submitted % slots) * piece;
      op.length = static_cast<uint32_t>(piece);
      op.offset = submitted * piece;
      op.direct = direct;
      if (alone || (!io.Submit(&op) && submitted == reaped)) {
        io.RunSync(&op);  // nothing in flight to wait for instead
      } else if (!op.inFlight && !op.done) {
        break;  // the queue is full: the oldest read is waited for first
      }
      ++submitted;
    }
    plat::AsyncOp& op = ops[static_cast<size_t>(reaped % slots)];
    if (!op.done && !io.Wait(&op, true, abort)) continue;  // aborted: noticed above
    ++reaped;
    if (op.error != 0) {
      plat::SetLastError(static_cast<plat::Error>(op.error));
      result->fail = MakeDigestFail::kRead;
      ok = false;
      break;
    }
    if (op.transferred > 0 && !calc->Update(op.buf, op.transferred)) {
      result->fail = MakeDigestFail::kDigest;
      ok = false;
      break;
    }
    *completed += op.transferred;
    result->bytesRead += op.transferred;
    atEnd = op.transferred < static_cast<uint32_t>(piece);
  }
  // Reads still in flight end before their buffer may be used again.
  const plat::Error err = plat::LastError();
  for (int64_t i = reaped; i < submitted; ++i) {
    plat::AsyncOp& op = ops[static_cast<size_t>(i % slots)];
    if (op.inFlight) io.Cancel(&op);
    while (op.inFlight && !io.Wait(&op, true)) {}
  }
  plat::SetLastError(err);
  return ok;
}

}  // namespace

int64_t DigestPieceLength(int64_t fileSize, bool overlapped, int64_t maxDigestReadSize,
                          int32_t maxOvlNum, int64_t maxOvlSize) {
  int64_t piece = maxDigestReadSize;
  if (overlapped) {
    const int64_t n = std::clamp<int64_t>(maxOvlNum, 1, 20);
    if (fileSize < n * maxOvlSize) {
      piece = kMinPiece;
      if (fileSize / n > kMinPiece) {
        piece = std::min<int64_t>(
            static_cast<int64_t>(std::bit_floor(static_cast<uint64_t>(fileSize / n))), maxOvlSize);
      }
    }
  }
  return piece;
}

// Phases: the objects that are never opened get the empty digest at once; then the open (with
// retries while another process holds the file), the choice between unbuffered and buffered
// reads, the buffer, and the read loop. Reads are synchronous and full (the platform completes
// short reads), so a read that returns less than its piece has met the end of the file. The
// digest counts only when the bytes read are exactly the size the scan saw: a file that shrank
// ends early, one that grew delivers more than that.
bool MakeDigest(const wchar_t* path, const MakeDigestFile& file, DigestCalc* calc, VBuf* readBuf,
                const std::atomic<int>* abort, const MakeDigestOptions& options,
                MakeDigestResult* result) {
  *result = MakeDigestResult{};
  if (!calc->Reset()) {
    result->fail = MakeDigestFail::kDigest;
    return false;
  }
  const bool isLink = (file.attr & plat::FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (file.fileSize == 0 || (isLink && !options.followReparse) ||
      plat::IsSpecialFileMode(file.mode)) {
    calc->EmptyDigest(calc->value);
    return true;
  }
  memset(calc->value, 0, static_cast<size_t>(calc->Length()));
  if (Aborted(abort)) {
    result->fail = MakeDigestFail::kAborted;
    return false;
  }

  bool unbuffered = !options.readOsCache;
  plat::FileHandle h = OpenForDigest(path, unbuffered, abort, result);
  if (h == plat::INVALID_HANDLE_VALUE) {
    result->fail = Aborted(abort) ? MakeDigestFail::kAborted : MakeDigestFail::kOpen;
    return false;
  }

  const int32_t slots = std::max<int32_t>(options.maxOvlNum, 1);
  const int64_t readSize = std::max<int64_t>(options.maxDigestReadSize, plat::kMemPageSize);
  const bool overlapped = options.overlapped && file.fileSize >= kOverlapMinSize;
  int64_t piece = DigestPieceLength(file.fileSize, overlapped, readSize, slots,
                                    std::max<int64_t>(options.maxOvlSize, plat::kMemPageSize));
  // Slots start at multiples of the piece from the buffer's page-aligned base, so a piece
  // that is a multiple of the alignment unit keeps every slot and offset aligned.
  int64_t alignUnit = plat::kMemPageSize;

  if (unbuffered) {
    plat::DirectIoInfo dio;
    if (!plat::GetDirectIoInfo(h, &dio)) return CloseAndFail(h, result, MakeDigestFail::kOpen);
    if (dio.direct && dio.memAlign <= plat::kMemPageSize) {
      alignUnit = std::max<int64_t>({alignUnit, dio.offsetAlign, dio.memAlign});
    } else if (dio.direct) {
      // A buffer alignment beyond a page cannot be met by the read buffer: read buffered.
      plat::CloseFileHandle(h);
      h = OpenForDigest(path, false, abort, result);
      if (h == plat::INVALID_HANDLE_VALUE) {
        result->fail = Aborted(abort) ? MakeDigestFail::kAborted : MakeDigestFail::kOpen;
        return false;
      }
      unbuffered = false;
    } else {
      unbuffered = false;
    }
    // A buffered read would digest what memory remembers of the file; what the disk holds
    // is what counts. Failing to drop the pages only costs that certainty.
    if (!unbuffered) plat::DropCachedPages(h);
  }
  plat::AdviseSequential(h);

  piece = RoundUp(piece, alignUnit);
  if (readBuf->Buf() == nullptr) {
    readBuf->SetExcludeFromDump(true);  // file contents have no place in a core dump
    if (!readBuf->AllocBuf(0, static_cast<uint64_t>(slots) * std::max(readSize, piece))) {
      return CloseAndFail(h, result, MakeDigestFail::kBuffer);
    }
  }
  // The parallel-piece rule may choose pieces larger than the reads the buffer was reserved
  // for (when the job's read size was reduced); such pieces are cut to what the reservation
  // holds instead of failing every larger file.
  const int64_t fit = RoundDown(static_cast<int64_t>(readBuf->MaxSize()) / slots, alignUnit);
  piece = std::min(piece, fit);
  const uint64_t need =
      static_cast<uint64_t>(slots) * static_cast<uint64_t>(std::max(readSize, piece));
  if (piece <= 0) {
    plat::SetLastError(ENOMEM);
    return CloseAndFail(h, result, MakeDigestFail::kBuffer);
  }
  if (readBuf->Size() < need && !readBuf->Grow(need - readBuf->Size())) {
    return CloseAndFail(h, result, MakeDigestFail::kBuffer);
  }

  int64_t completed = 0;
  if (!ReadPieces(h, file.fileSize, piece, overlapped ? slots : 1, unbuffered, readBuf->Buf(), calc,
                  abort, result, &completed)) {
    return CloseAndFail(h, result, result->fail);
  }
  plat::CloseFileHandle(h);

  if (completed != file.fileSize) {
    result->fail = MakeDigestFail::kSizeChanged;
    return false;
  }
  if (!calc->Final(calc->value)) {
    result->fail = MakeDigestFail::kDigest;
    return false;
  }
  return true;
}

std::wstring VerifyErrText(const uint8_t* src, const uint8_t* dst, int length) {
  const auto hex = [length](const uint8_t* digest) {
    std::wstring text(static_cast<size_t>(length) * 2, L'0');
    HexEncodeW(digest, static_cast<size_t>(length), text.data());
    return text;
  };
  return L"Verify Error src:" + hex(src) + L" dst:" + hex(dst) + L" ";
}
