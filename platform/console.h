// Console output: formatted text on standard output and standard error, and the transient
// status line. The escapes that keep names printable and harmless (ShownName, DisplayUtf8) are
// in foundation/display_text.h, which comes with this header.
//
// Every text leaves the program as UTF-8 with LF line ends, whether the stream is a terminal,
// a pipe or a file: a CR LF in a text becomes LF. Names are bytes here, and a name byte that is
// not part of valid UTF-8 (an escaped byte U+DC80..U+DCFF in wide text, or a stray byte in
// narrow text) is shown as "\xNN", so the output stays valid UTF-8. A name shown as a name
// (ShownName) has its control characters and backslashes escaped the same way.
//
// There is no console to attach to or allocate: ConsoleInit and ConsoleTerm only record which
// streams are in use. The console is always "shared" (the program never waits for a key).
//
// The console state is process-wide; printing is meant for the driver's thread. The status line
// is for that thread only.
#pragma once

#include "foundation/display_text.h"
#include "foundation/text_format.h"

// Takes standard output as the output stream and, without noDebugEcho, standard error as the
// echo of debug lines. Does nothing when already done. kind (attach, allocate) has no meaning
// here. Returns true.
bool ConsoleInit(int kind, bool noDebugEcho);

// Forgets the streams (debug echo off) until the next ConsoleInit.
void ConsoleTerm();

// Formats and writes to standard output. ConsolePrint's text is taken as UTF-8; ConsolePrintW's
// format is wide (%s takes a wide string). Returns the bytes written, -1 on a format error or
// a failed write.
int ConsolePrint(const char* fmt, ...) TWK_PRINTF(1, 2);
int ConsolePrintW(const wchar_t* fmt, ...);

// The same on standard error (messages, prompts).
int ConsolePrintErr(const char* fmt, ...) TWK_PRINTF(1, 2);
int ConsolePrintErrW(const wchar_t* fmt, ...);

// Whether standard output goes to a file, or (with includePipes) to a pipe or socket.
bool IsOutputRedirected(bool includePipes);

// Always true: the program never holds a window open with a key-press prompt.
bool IsSharedConsole();

// Whether standard error is a terminal (where the status line is drawn in place).
bool IsStatusTerminal();

// The transient status line on standard error. On a terminal, a shown line is erased with
// "\033[1K\033[G" (erase to the start of the line, cursor to column 1) and a non-empty text is
// written without a line end and remembered as shown. Elsewhere (a file or pipe) a non-empty
// text is written with a line end and nothing is ever erased, so no control sequence ends up
// in a log. An empty text only erases.
void ConsoleStatusLine(const wchar_t* text);
