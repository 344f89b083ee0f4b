// DigestCalc: one running digest of a file's content, of any of the engine's algorithms.
//
// Init chooses the algorithm and makes its running state; Update feeds bytes; Final writes the
// digest once. Reset starts a new digest of the same algorithm, and only does work when the
// object was used since. Init with another algorithm frees the old state and makes a new one,
// so one object can digest files of a job and then be switched to the algorithm that a stored
// record names.
//
// Digest bytes: MD5, SHA-1, SHA-256 and SHA-512 in their standard order; xxHash64 (seed 0) as
// its 64-bit result big-endian; XXH3 128-bit (seed 0) as the high 64 bits and then the low 64
// bits, each big-endian. These are the canonical forms that the checksum tools print, so a
// digest in a listing can be compared with theirs. Wherever a digest is copied or compared,
// exactly Length() bytes count.
//
// `value` holds the digest written by the engine's Final calls, `readBuf` the read buffer that
// MakeDigest reads the file into (reserved by the job's buffer set-up, or by MakeDigest on first
// use). Neither is touched by Init or Reset.
//
// Threads: an object belongs to one thread at a time (the thread that digests with it); it
// does not lock. Different objects may be used on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/digest_type.h"
#include "platform/vbuf.h"

// The longest digest of any type (SHA-512).
constexpr int kMaxDigestLength = 64;

class DigestCalc {
 public:
  DigestCalc() = default;
  ~DigestCalc();
  DigestCalc(const DigestCalc&) = delete;
  DigestCalc& operator=(const DigestCalc&) = delete;

  // Starts a digest of `type`. The state of an earlier different type is freed first; the same
  // type reuses its state. Clears updated and finalized. False for an unknown type (the object
  // then has no type: Update and Final fail until the next successful Init) or when the state
  // cannot be made.
  bool Init(int32_t type);

  // Starts a new digest of the current type; nothing to do (true) while the object is unused
  // since its last Init or Reset. False without a type.
  bool Reset();

  // Feeds len bytes. False without a type, after Final (Reset first), or when the library
  // refuses. len 0 succeeds.
  bool Update(const void* data, size_t len);

  // Writes the digest (Length() bytes) to out. False, with nothing written, when the digest was
  // already finalised since the last Init or Reset, or without a type.
  bool Final(uint8_t* out);

  // Writes the digest of empty input of the current type (Length() bytes; nothing without a
  // type) without touching the running state.
  void EmptyDigest(uint8_t* out) const;

  // The current type (DT_NONE while none is set) and its digest length in bytes (0 for none).
  int32_t Type() const { return type; }
  int Length() const { return DigestLength(type); }
  bool Updated() const { return updated != 0; }
  bool Finalized() const { return finalized != 0; }

  uint8_t value[kMaxDigestLength] = {};
  VBuf readBuf;

 private:
  void FreeState();

  void* state = nullptr;  // EVP_MD_CTX, XXH64_state_t or XXH3_state_t, by type
  uint8_t updated = 0;
  uint8_t finalized = 0;
  int32_t type = DT_NONE;
};
