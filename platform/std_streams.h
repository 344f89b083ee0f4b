// The standard streams as the console code sees them: what kind of object each one is, and
// complete writes to them.
//
// Safe from any thread; a write of one buffer is one or more write calls on the stream, never
// interleaved by this layer with itself but possibly with other writers of the same stream.
#pragma once

#include <cstddef>

namespace plat {

using StreamHandle = int;
constexpr StreamHandle kNoStream = -1;
constexpr StreamHandle kStdOut = 1;
constexpr StreamHandle kStdErr = 2;

enum class StreamKind {
  Disk,      // a regular file
  Pipe,      // a pipe or a socket
  Terminal,  // a terminal (a console window, ssh session, pseudo-terminal)
  Other,     // another character device (/dev/null) or anything else
  Closed,    // not open
};

StreamKind GetStreamKind(StreamHandle stream);

// Writes all len bytes, continuing after interruptions, short writes and a stream that was
// left non-blocking by whoever opened it. False with the last error set when the stream
// refuses (a closed pipe, a full disk).
bool WriteStream(StreamHandle stream, const void* data, size_t len);

}  // namespace plat
