// Diagnostic lines, each starting with the prefix "%04d.%02d: [%4x]: " (seconds and
// hundredths of a second since the program started, and the calling thread's system id in
// hexadecimal), followed by the message, which supplies its own "\n".
//
// Lines go to two optional destinations, both off by default:
//   - the debug sink, a function that receives each whole line (the program points it at
//     standard error when asked to; tests point it at a collector);
//   - the console echo, a stream that ConsoleInit sets unless told not to.
// When both are off the print functions return before formatting anything, so a debug line
// in a hot path costs one relaxed atomic load.
//
// Every function may be called from any thread at any time; each line reaches each
// destination in one call (one write for a stream), so lines from different threads never mix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/text_format.h"
#include "platform/std_streams.h"

// Receives one whole line (UTF-8, not terminated). Must be safe to call from any thread.
using DebugSink = void (*)(const char* line, size_t len);

// Sets the sink (null turns it off). The function must stay valid for the rest of the run or
// until it is replaced.
void SetDebugSink(DebugSink sink);

// A sink that writes each line to standard error.
void DebugSinkStderr(const char* line, size_t len);

// Sets the stream that lines are echoed to (plat::kNoStream turns the echo off).
void SetDebugEcho(plat::StreamHandle stream);

// Whether any destination is on.
bool DebugEnabled();

// DebugPrint: narrow text, the line is cut to fit 8,192 bytes. DebugPrintW: wide format (%s
// takes a wide string), cut to fit 4,096 characters. DebugPrintU8: a narrow format whose text
// is UTF-8, cut to 4,096 characters like the wide form. Escaped bytes and invalid UTF-8 are
// shown as "\xNN" (see DisplayUtf8).
void DebugPrint(const char* fmt, ...) TWK_PRINTF(1, 2);
void DebugPrintW(const wchar_t* fmt, ...);
void DebugPrintU8(const char* fmt, ...) TWK_PRINTF(1, 2);

// The line prefix for a time since start and a thread id, into buf (size units); returns its
// length. 75,430 ms on thread 0x1a2c gives "0075.43: [1a2c]: ".
int FormatDebugPrefix(char* buf, int size, uint64_t elapsedMs, uint32_t threadId);
