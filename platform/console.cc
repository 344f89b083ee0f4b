/*
 * Formats text and writes it to the standard streams, and draws a status line that replaces itself
 * on a terminal. The print functions pass their arguments to PrintNarrow or PrintWide, which
 * format into a buffer of exact size, make the result displayable and hand it to WriteText. The
 * status line bypasses that path and keeps its own flag for whether a text is on screen.
 * ConsoleInit and ConsoleTerm switch the output stream and the debug echo.
 */
#include "platform/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "platform/debug_log.h"
#include "platform/std_streams.h"

namespace {

// Process-wide console state. The handle is read by any printing thread, so it is atomic; it
// only ever names one of the standard streams, which live as long as the process.
std::atomic<plat::StreamHandle> outHandle{plat::kNoStream};
std::atomic<bool> initialised{false};
bool statusShown = false;  // driver's thread only

// Falls back to standard output while no stream is recorded, so printing also works before
// ConsoleInit and after ConsoleTerm.
plat::StreamHandle OutStream() {
  plat::StreamHandle h = outHandle.load(std::memory_order_relaxed);
  return h == plat::kNoStream ? plat::kStdOut : h;
}

// The count returned is taken after line ends are folded: "a\r\n" counts as 2.
int WriteText(plat::StreamHandle stream, const std::string& utf8) {
  std::string text = CrLfToLf(utf8);
  if (!plat::WriteStream(stream, text.data(), text.size())) return -1;
  return static_cast<int>(text.size());
}

// Formats twice: the first pass, with a null buffer, only measures. It needs its own copy of the
// argument list, because walking a va_list uses it up and the second pass must start from the
// first argument again.
int PrintNarrow(plat::StreamHandle stream, const char* fmt, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  int need = StrFormatNV(nullptr, 0, fmt, measure);
  va_end(measure);
  if (need < 0) return -1;
  std::unique_ptr<char[]> buf(new char[static_cast<size_t>(need) + 1]);
  int len = StrFormatNV(buf.get(), need + 1, fmt, ap);
  if (len < 0) return -1;
  return WriteText(stream, DisplayUtf8(std::string_view(buf.get(), static_cast<size_t>(len))));
}

int PrintWide(plat::StreamHandle stream, const wchar_t* fmt, va_list ap) {
  va_list measure;
  va_copy(measure, ap);
  int need = StrFormatNWV(nullptr, 0, fmt, measure);
  va_end(measure);
  if (need < 0) return -1;
  std::unique_ptr<wchar_t[]> buf(new wchar_t[static_cast<size_t>(need) + 1]);
  int len = StrFormatNWV(buf.get(), need + 1, fmt, ap);
  if (len < 0) return -1;
  return WriteText(stream, DisplayUtf8(std::wstring_view(buf.get(), static_cast<size_t>(len))));
}

}  // namespace

// The exchange lets only the first call since the start or the last ConsoleTerm do the setup. The
// echo goes to standard error, but only when standard output is not closed.
bool ConsoleInit(int /*kind*/, bool noDebugEcho) {
  if (initialised.exchange(true)) return true;
  outHandle = plat::kStdOut;
  bool outValid = plat::GetStreamKind(plat::kStdOut) != plat::StreamKind::Closed;
  SetDebugEcho(!noDebugEcho && outValid ? plat::kStdErr : plat::kNoStream);
  return true;
}

void ConsoleTerm() {
  outHandle = plat::kNoStream;
  SetDebugEcho(plat::kNoStream);
  initialised = false;
}

int ConsolePrint(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = PrintNarrow(OutStream(), fmt, ap);
  va_end(ap);
  return n;
}

int ConsolePrintW(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = PrintWide(OutStream(), fmt, ap);
  va_end(ap);
  return n;
}

int ConsolePrintErr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = PrintNarrow(plat::kStdErr, fmt, ap);
  va_end(ap);
  return n;
}

int ConsolePrintErrW(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = PrintWide(plat::kStdErr, fmt, ap);
  va_end(ap);
  return n;
}

// A terminal or a closed stream counts as not redirected.
bool IsOutputRedirected(bool includePipes) {
  plat::StreamKind kind = plat::GetStreamKind(OutStream());
  return kind == plat::StreamKind::Disk || (includePipes && kind == plat::StreamKind::Pipe);
}

bool IsSharedConsole() { return true; }

bool IsStatusTerminal() { return plat::GetStreamKind(plat::kStdErr) == plat::StreamKind::Terminal; }

void ConsoleStatusLine(const wchar_t* text) {
  bool hasText = text && *text;
  std::string line = hasText ? CrLfToLf(DisplayUtf8(std::wstring_view(text))) : std::string();
  if (!IsStatusTerminal()) {
    if (hasText) {
      line += '\n';
      plat::WriteStream(plat::kStdErr, line.data(), line.size());
    }
    return;
  }
  // One write per update, so that the erase and the new text reach the terminal together.
  std::string out;
  // The cursor still stands behind the old text, since that was written without a line end, so
  // erasing back to the line start removes it. After "50%", an empty text sends just the erase
  // sequence, and a second empty text sends nothing.
  if (statusShown) out = "\033[1K\033[G";
  out += line;
  statusShown = hasText;
  if (!out.empty()) plat::WriteStream(plat::kStdErr, out.data(), out.size());
}
