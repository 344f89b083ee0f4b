#include "platform/debug_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/utf.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/process_info.h"

namespace {

constexpr int kNarrowLineBytes = 8192;
constexpr int kWideLineUnits = 4096;

// Both destinations are read with relaxed loads: each one is a self-contained value (a function
// with static lifetime, a standard stream), so a thread that sees a new value sees all it needs.
std::atomic<DebugSink> sink{nullptr};
std::atomic<plat::StreamHandle> echo{plat::kNoStream};

uint64_t StartTick() {
  static const uint64_t start = plat::TickCount64();
  return start;
}

// The zero point of the time stamps is taken while the program starts, not at the first line.
[[maybe_unused]] const uint64_t startAtLoad = StartTick();

bool AnyDestination() {
  return sink.load(std::memory_order_relaxed) != nullptr ||
         echo.load(std::memory_order_relaxed) != plat::kNoStream;
}

void Emit(const std::string& line) {
  if (DebugSink s = sink.load(std::memory_order_relaxed)) s(line.data(), line.size());
  plat::StreamHandle e = echo.load(std::memory_order_relaxed);
  if (e != plat::kNoStream) plat::WriteStream(e, line.data(), line.size());
}

// Formats a narrow line into a buffer of limit bytes; the message is cut to what fits.
std::string NarrowLine(const char* fmt, va_list ap, int limit) {
  std::string buf(static_cast<size_t>(limit), '\0');
  int n = FormatDebugPrefix(buf.data(), limit, plat::TickCount64() - StartTick(),
                            plat::CurrentThreadId());
  int m = StrFormatNV(buf.data() + n, limit - n, fmt, ap);
  if (m < 0) m = 0;
  buf.resize(static_cast<size_t>(n + m));
  return buf;
}

}  // namespace

int FormatDebugPrefix(char* buf, int size, uint64_t elapsedMs, uint32_t threadId) {
  return StrFormatN(buf, size, "%04d.%02d: [%4x]: ", static_cast<int>(elapsedMs / 1000),
                    static_cast<int>(elapsedMs % 1000 / 10), threadId);
}

void SetDebugSink(DebugSink s) { sink.store(s, std::memory_order_relaxed); }

void DebugSinkStderr(const char* line, size_t len) { plat::WriteStream(plat::kStdErr, line, len); }

void SetDebugEcho(plat::StreamHandle stream) { echo.store(stream, std::memory_order_relaxed); }

bool DebugEnabled() { return AnyDestination(); }

void DebugPrint(const char* fmt, ...) {
  if (!AnyDestination()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = NarrowLine(fmt, ap, kNarrowLineBytes);
  va_end(ap);
  Emit(DisplayUtf8(std::string_view(line)));
}

void DebugPrintU8(const char* fmt, ...) {
  if (!AnyDestination()) return;
  va_list ap;
  va_start(ap, fmt);
  // Formatted with the narrow limit, then cut to the wide one on a character boundary.
  std::string line = NarrowLine(fmt, ap, kNarrowLineBytes);
  va_end(ap);
  std::wstring wide = utf::Decode(line);
  if (wide.size() > kWideLineUnits - 1) wide.resize(kWideLineUnits - 1);
  Emit(DisplayUtf8(std::wstring_view(wide)));
}

void DebugPrintW(const wchar_t* fmt, ...) {
  if (!AnyDestination()) return;
  char prefix[64];
  int n = FormatDebugPrefix(prefix, sizeof prefix, plat::TickCount64() - StartTick(),
                            plat::CurrentThreadId());
  std::wstring buf(kWideLineUnits, L'\0');
  for (int i = 0; i < n; i++) buf[static_cast<size_t>(i)] = static_cast<unsigned char>(prefix[i]);
  va_list ap;
  va_start(ap, fmt);
  int m = StrFormatNWV(buf.data() + n, kWideLineUnits - n, fmt, ap);
  va_end(ap);
  if (m < 0) m = 0;
  buf.resize(static_cast<size_t>(n + m));
  Emit(DisplayUtf8(std::wstring_view(buf)));
}
