/*
 * Runs reads and writes through an io_uring ring, or one after another with plain positioned calls
 * when no ring could be set up. A caller hands an AsyncOp to Submit or SubmitAll and then calls
 * Wait, which drives Reap; Reap passes an operation's completion to Complete, which either sends
 * the rest of a partly done operation or marks it done. Without a ring the operation has already
 * finished when Submit returns. The ring holds pointers to the AsyncOp and its buffer, so both
 * must stay alive until done is set.
 */
#include "platform/async_io.h"

#include <errno.h>
#include <liburing.h>
#include <unistd.h>

#include <memory>

#include "platform/error.h"
#include "platform/posix/fault_points.h"

namespace plat {

struct AsyncIo::Ring {
  struct io_uring ring;
};

namespace {

constexpr unsigned kMaxDepth = 4096;
constexpr int kWaitSliceMs = 500;
constexpr int64_t kDirectAlign = 512;

// Rounds twice the depth up to a power of two, capped at kMaxDepth: depth 100 needs 200 and gives
// 256, depth 5000 gives 4096.
unsigned RingEntries(unsigned depth) {
  unsigned n = 1;
  while (n < 2 * depth && n < kMaxDepth) n <<= 1;
  return n;
}

}  // namespace

// The depth counts on a thread's first call; later calls get the same queue whatever they ask for.
AsyncIo& AsyncIo::ForThread(unsigned depth) {
  thread_local std::unique_ptr<AsyncIo> queue;
  if (!queue) queue.reset(new AsyncIo(depth));
  return *queue;
}

AsyncIo::AsyncIo(unsigned depth, bool allowRing) {
  if (!allowRing) {
    fallbackReason_ = "asked for the plain path";
    return;
  }
  ring_ = new Ring;
  int rc = io_uring_queue_init(RingEntries(depth == 0 ? 1 : depth), &ring_->ring, 0);
  if (rc == 0) {
    ringReady_ = true;
    return;
  }
  // A failed setup leaves ring_ null and operations take the plain path, so the reason is kept as
  // text and not reported as an error.
  fallbackReason_ = rc == -ENOSYS   ? "io_uring not in this kernel"
                    : rc == -EPERM  ? "io_uring not permitted"
                    : rc == -ENOMEM ? "io_uring out of locked memory"
                                    : "io_uring could not be set up";
  delete ring_;
  ring_ = nullptr;
}

AsyncIo::~AsyncIo() {
  if (!ring_) return;
  // Nothing may complete into freed memory: wait for every operation still in flight.
  while (inFlight_ > 0 && Reap(kWaitSliceMs)) {}
  io_uring_queue_exit(&ring_->ring);
  delete ring_;
}

namespace {

// An operation starts with no outcome; the queue fills it in.
void ClearOutcome(AsyncOp* op) {
  op->done = false;
  op->error = 0;
  op->transferred = 0;
}

}  // namespace

bool AsyncIo::Submit(AsyncOp* op) {
  ClearOutcome(op);
  if (!ringReady_) {
    RunNow(op);
    return true;
  }
  if (!SubmitPiece(op)) return false;
  op->inFlight = true;
  // Counts operations, not pieces: sending the rest of one leaves the count alone, and Complete
  // lowers it once.
  inFlight_++;
  return true;
}

// Queues the part not yet moved. With offset 4096, length 8192 and 4096 bytes transferred, the
// piece covers 4096 bytes at offset 8192.
bool AsyncIo::PrepPiece(AsyncOp* op) {
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (!sqe) {
    // The ring is full: make room by submitting what is queued, then try once more.
    io_uring_submit(&ring_->ring);
    sqe = io_uring_get_sqe(&ring_->ring);
    if (!sqe) {
      op->error = EAGAIN;
      return false;
    }
  }
  uint8_t* buf = op->buf + op->transferred;
  unsigned len = op->length - op->transferred;
  uint64_t off = static_cast<uint64_t>(op->offset) + op->transferred;
  if (op->isWrite) io_uring_prep_write(sqe, op->fd, buf, len, off);
  else io_uring_prep_read(sqe, op->fd, buf, len, off);
  io_uring_sqe_set_data(sqe, op);
  return true;
}

bool AsyncIo::SubmitQueued() {
  int rc;
  while ((rc = io_uring_submit(&ring_->ring)) == -EINTR) {}
  if (rc < 0) {
    lastSubmitError_ = -rc;
    return false;
  }
  return true;
}

bool AsyncIo::SubmitPiece(AsyncOp* op) {
  if (!PrepPiece(op)) return false;
  if (!SubmitQueued()) {
    op->error = lastSubmitError_;
    return false;
  }
  return true;
}

// Returns how many operations from the front were started. The first one refused has EAGAIN as its
// error, and those after it are untouched.
size_t AsyncIo::SubmitAll(AsyncOp* const* ops, size_t n) {
  size_t started = 0;
  for (; started < n; started++) {
    AsyncOp* op = ops[started];
    ClearOutcome(op);
    if (!ringReady_) {
      RunNow(op);
      continue;
    }
    if (!PrepPiece(op)) break;
    op->inFlight = true;
    inFlight_++;
  }
  // What the ring could not send now goes with its next trip to the kernel (every wait makes
  // one), so the operations stay in flight either way.
  if (ringReady_) SubmitQueued();
  return started;
}

void AsyncIo::RunSync(AsyncOp* op) {
  ClearOutcome(op);
  RunNow(op);
}

void AsyncIo::RunNow(AsyncOp* op) {
  while (op->transferred < op->length) {
    uint8_t* buf = op->buf + op->transferred;
    size_t len = op->length - op->transferred;
    off_t off = static_cast<off_t>(op->offset + op->transferred);
    ssize_t n =
        op->isWrite ? posix::Pwrite(op->fd, buf, len, off) : posix::Pread(op->fd, buf, len, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      op->error = errno;
      break;
    }
    // A read of zero bytes is the end of the file, not an error: the caller sees transferred below
    // length.
    if (n == 0) {
      if (op->isWrite) op->error = ENOSPC;
      break;
    }
    op->transferred += static_cast<uint32_t>(n);
    if (op->direct && !op->isWrite && static_cast<size_t>(n) < len) break;
  }
  op->done = true;
}

void AsyncIo::Complete(AsyncOp* op, int res) {
  if (op->readAhead) {
    if (res < 0) op->error = -res;
    else op->transferred = static_cast<uint32_t>(res);
  } else if (CompletePiece(op, res)) {
    return;
  }
  op->inFlight = false;
  op->done = true;
  inFlight_--;
}

bool AsyncIo::CompletePiece(AsyncOp* op, int res) {
  res = posix::CompletionByRule(op->isWrite, op->direct, op->fd,
                                static_cast<uint64_t>(op->offset) + op->transferred, res);
  // transferred has not moved, so the same piece goes out again. If that fails, the false result
  // makes Complete finish the operation with the error SubmitPiece stored.
  if (res == -EINTR || res == -EAGAIN) return SubmitPiece(op);
  if (res < 0) {
    op->error = -res;
  } else if (res == 0) {
    if (op->isWrite) op->error = ENOSPC;  // a write that moves nothing: the device is full
  } else {
    op->transferred += static_cast<uint32_t>(res);
    // A direct read that stops off a 512-byte boundary cannot be continued from there. From offset
    // 0 with length 4096, 1000 bytes end the operation, while 1024 bytes send a further piece of
    // 3072.
    bool shortDirectRead =
        op->direct && !op->isWrite && (op->offset + op->transferred) % kDirectAlign != 0;
    return op->transferred < op->length && !shortDirectRead && SubmitPiece(op);
  }
  return false;
}

bool AsyncIo::AllSent() const { return !ring_ || io_uring_sq_ready(&ring_->ring) == 0; }

bool AsyncIo::Reap(int waitMs) {
  struct io_uring_cqe* cqe = nullptr;
  int rc;
  // Operations queued by a SubmitAll whose trip to the kernel failed go now.
  if (io_uring_sq_ready(&ring_->ring) > 0) SubmitQueued();
  if (waitMs > 0) {
    struct __kernel_timespec ts = {waitMs / 1000, (waitMs % 1000) * 1000000LL};
    rc = io_uring_wait_cqe_timeout(&ring_->ring, &cqe, &ts);
  } else {
    rc = io_uring_peek_cqe(&ring_->ring, &cqe);
  }
  if (rc < 0 || !cqe) return false;
  bool any = false;
  unsigned head;
  unsigned seen = 0;
  io_uring_for_each_cqe(&ring_->ring, head, cqe) {
    seen++;
    auto* op = static_cast<AsyncOp*>(io_uring_cqe_get_data(cqe));
    if (op) {
      Complete(op, cqe->res);
      any = true;
    }
  }
  // The completion slots go back to the kernel together, after the loop has finished reading them.
  io_uring_cq_advance(&ring_->ring, seen);
  return any;
}

bool AsyncIo::Wait(AsyncOp* op, bool block, const std::atomic<int>* abort) {
  if (!ringReady_) return op->done;
  while (!op->done) {
    if (!block) {
      Reap(0);
      return op->done;
    }
    // Checked between waits, so an abort may be noticed up to kWaitSliceMs late. The operation is
    // still in flight after this return.
    if (abort && abort->load(std::memory_order_relaxed)) return false;
    Reap(kWaitSliceMs);
  }
  return true;
}

// Asks for an early end but does not wait for it: the operation still completes through Reap, and
// the caller must still wait for it.
void AsyncIo::Cancel(AsyncOp* op) {
  if (!ringReady_ || !op->inFlight) return;
  struct io_uring_sqe* sqe = io_uring_get_sqe(&ring_->ring);
  if (!sqe) return;
  io_uring_prep_cancel(sqe, op, 0);
  io_uring_sqe_set_data(sqe, nullptr);  // the cancel's own completion carries no operation
  io_uring_submit(&ring_->ring);
}

}  // namespace plat
