#include "platform/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "foundation/utf.h"
#include "platform/debug_log.h"
#include "platform/std_streams.h"

namespace {

// Process-wide console state. The handle is read by any printing thread, so it is atomic; it
// only ever names one of the standard streams, which live as long as the process.
std::atomic<plat::StreamHandle> outHandle{plat::kNoStream};
std::atomic<bool> initialised{false};
bool statusShown = false;  // driver's thread only

plat::StreamHandle OutStream() {
  plat::StreamHandle h = outHandle.load(std::memory_order_relaxed);
  return h == plat::kNoStream ? plat::kStdOut : h;
}

// Appends "\xNN" to a narrow or a wide text.
template <class Text>
void AppendHexEscape(Text* out, unsigned byte) {
  static const char kHex[] = "0123456789abcdef";
  using Char = typename Text::value_type;
  out->push_back(static_cast<Char>('\\'));
  out->push_back(static_cast<Char>('x'));
  out->push_back(static_cast<Char>(kHex[(byte >> 4) & 0xF]));
  out->push_back(static_cast<Char>(kHex[byte & 0xF]));
}

bool IsEscapedInName(wchar_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == L'\\' || utf::IsEscapedByte(c);
}

int WriteText(plat::StreamHandle stream, const std::string& utf8) {
  std::string text = CrLfToLf(utf8);
  if (!plat::WriteStream(stream, text.data(), text.size())) return -1;
  return static_cast<int>(text.size());
}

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

std::wstring ShownName(std::wstring_view name) {
  std::wstring out;
  out.reserve(name.size());
  char bytes[4];
  for (wchar_t c : name) {
    if (!IsEscapedInName(c)) {
      out.push_back(c);
      continue;
    }
    // An escaped byte encodes back to its one byte; a control character to its UTF-8 form.
    const int n = utf::EncodeOne(c, bytes);
    for (int i = 0; i < n; i++) AppendHexEscape(&out, static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

std::string DisplayUtf8(std::wstring_view text, bool asName) {
  if (asName) return DisplayUtf8(std::wstring_view(ShownName(text)));
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  char tmp[4];
  for (wchar_t c : text) {
    if (utf::IsEscapedByte(c)) {
      AppendHexEscape(&out, static_cast<unsigned>(c - utf::kEscapeBase + 0x80));
    } else {
      out.append(tmp, static_cast<size_t>(utf::EncodeOne(c, tmp)));
    }
  }
  return out;
}

std::string DisplayUtf8(std::string_view text, bool asName) {
  if (asName) return DisplayUtf8(std::wstring_view(ShownName(utf::Decode(text))));
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    wchar_t c = utf::DecodeOne(text.data(), text.size(), &pos);
    if (utf::IsEscapedByte(c)) {
      AppendHexEscape(&out, static_cast<unsigned char>(text[start]));
    } else {
      out.append(text.data() + start, pos - start);
    }
  }
  return out;
}

std::string CrLfToLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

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
  if (statusShown) out = "\033[1K\033[G";
  out += line;
  statusShown = hasText;
  if (!out.empty()) plat::WriteStream(plat::kStdErr, out.data(), out.size());
}
