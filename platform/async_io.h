// Asynchronous file I/O for the engine's read and write sides: several reads or writes of one
// file in flight at once.
//
// Each thread that does I/O has its own queue (AsyncIo::ForThread), backed by an io_uring when
// the kernel allows one and by plain pread/pwrite otherwise; the choice is made once per thread
// and can be asked for (UsesRing) and is written to the debug trace by the caller. An AsyncOp is
// used only by the thread whose queue submitted it. A thread may also keep a queue of its own
// making (the read side's read-ahead of small files), so that its operations stay apart.
//
// An operation moves: idle -> Submit -> in flight -> complete (done, result set). Submit on the
// fallback path completes at once. A short transfer is never reported as such while more can
// be moved: the remainder is submitted again, and the operation completes when everything was
// moved, at end of file (reads: ask only for what the file holds, or the end costs one more
// call), or on an error (result = -errno; bytes moved so far stay in
// `transferred`). A read on a direct-I/O descriptor that comes back short ends there: that is
// the end of the file, and continuing at an unaligned offset would be refused. A read-ahead
// operation (AsyncOp::readAhead) is the exception: it ends with its first result.
//
// The buffer must stay untouched until the operation is complete; Cancel asks for an early end,
// but the operation still has to be waited for, because started file I/O usually runs on.
#pragma once

#include <atomic>
#include <cstdint>

namespace plat {

struct AsyncOp {
  // Set by the caller before Submit.
  int fd = -1;
  uint8_t* buf = nullptr;
  uint32_t length = 0;
  int64_t offset = 0;
  bool isWrite = false;
  bool direct = false;  // the descriptor was opened for direct I/O
  // Only brings the file into the page cache: nobody looks at the outcome, so the fault rules
  // of the test seam pass it by (they stand for the reads whose bytes are used). It completes
  // with its first result, short or not, and is never sent again: the ring holds the file from
  // the submission on, so the caller may close the descriptor while it is in flight.
  bool readAhead = false;

  // Owned by the queue.
  bool inFlight = false;
  bool done = false;
  int32_t error = 0;         // errno of a failed operation, 0 on success
  uint32_t transferred = 0;  // bytes moved
};

class AsyncIo {
 public:
  // The calling thread's queue, made on first use with room for `depth` operations in flight.
  static AsyncIo& ForThread(unsigned depth);

  bool UsesRing() const { return ringReady_; }
  // Why the ring could not be made ("" when it was).
  const char* FallbackReason() const { return fallbackReason_; }

  // Starts op. False when it could not be submitted (op->error says why); then it is not in
  // flight.
  bool Submit(AsyncOp* op);

  // Starts ops[0..n) with one trip to the kernel where the queue has room for them (the
  // device is then told of them together). Returns how many were started, from the first on;
  // the others are not in flight.
  size_t SubmitAll(AsyncOp* const* ops, size_t n);

  // Whether everything submitted has reached the kernel (a failed trip leaves operations
  // queued in this process until the next one).
  bool AllSent() const;

  // Does op at once with plain pread/pwrite calls on the calling thread, with the same
  // completion rules; op is complete on return. For an operation the caller would wait for
  // right away (nothing else of its file in flight): a round trip through the ring costs more.
  void RunSync(AsyncOp* op);

  // Waits for op to complete: with `block`, in slices of 500 ms until done or *abort is set
  // (then false, op still in flight); without, only reaps what has completed already. True
  // when op is complete.
  bool Wait(AsyncOp* op, bool block, const std::atomic<int>* abort = nullptr);

  // Asks the kernel to end op early; the caller must still Wait for it.
  void Cancel(AsyncOp* op);

  // Operations still in flight on this queue.
  int InFlight() const { return inFlight_; }

  // A queue of its own; allowRing false forces the plain pread/pwrite path.
  explicit AsyncIo(unsigned depth, bool allowRing = true);
  ~AsyncIo();
  AsyncIo(const AsyncIo&) = delete;
  AsyncIo& operator=(const AsyncIo&) = delete;

 private:
  bool SubmitPiece(AsyncOp* op);
  // Puts op's next piece in the submission queue (sent with the next SubmitQueued).
  bool PrepPiece(AsyncOp* op);
  bool SubmitQueued();
  void RunNow(AsyncOp* op);
  // Handles one completion: finishes the op or submits its remainder.
  void Complete(AsyncOp* op, int res);
  // For an op that is not read-ahead: true when its remainder was submitted, else its outcome
  // is set.
  bool CompletePiece(AsyncOp* op, int res);
  // Reaps completions; waits up to waitMs (0 = don't wait). True when any was reaped.
  bool Reap(int waitMs);

  struct Ring;
  Ring* ring_ = nullptr;
  bool ringReady_ = false;
  const char* fallbackReason_ = "";
  int inFlight_ = 0;
  int lastSubmitError_ = 0;
};

}  // namespace plat
