// Console trace. Lines collect in standard output's buffer and go out with FlushTrace(), which
// the program calls before each wait (for the line, for the pause) and after each status line:
// a pipe or a log file shows every line as soon as it is complete, in program order, with one
// write for the lines that come together rather than one per line. The same explicit flushes
// work on Windows, whose C runtime has no line buffering to lean on.
#pragma once

#include <cstdio>

#if defined(__MINGW32__)
#define GATEWAYSIM_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define GATEWAYSIM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define GATEWAYSIM_PRINTF(f, a)
#endif

// printf to the trace's stream.
void Trace(const char* format, ...) GATEWAYSIM_PRINTF(1, 2);

// The trace goes to standard output unless it is pointed elsewhere (nullptr: back to standard
// output); the tests read it from a file of their own this way.
void SetTraceStream(std::FILE* stream);

// Writes out what has been traced so far.
void FlushTrace();

// Called once at start-up: standard output fully buffered, its buffer allocated now instead of
// on the first line, so the first trace of a run, which the host is waiting on, costs no
// allocation and no look at the stream. A terminal then gets the same writes as a pipe or a
// file: the flushes alone decide when text goes out.
void PrepareTrace();
