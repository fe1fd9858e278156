// Console trace. Every line is flushed as it ends, so a pipe or a log file shows it as it happens
// and all of standard output keeps program order. (The Windows C runtime has no line buffering
// to lean on: there _IOLBF means full buffering.)
#pragma once

#if defined(__MINGW32__)
#define GATEWAYSIM_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define GATEWAYSIM_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define GATEWAYSIM_PRINTF(f, a)
#endif

// printf to standard output; flushes when `format` ends a line.
void Trace(const char* format, ...) GATEWAYSIM_PRINTF(1, 2);
