// Collects what the code under test traces, in a scratch file of its own, for as long as the
// object lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "trace/trace.h"

class TraceCapture {
 public:
  TraceCapture() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("tmpfile failed");
    SetTraceStream(file_);
  }
  ~TraceCapture() {
    SetTraceStream(nullptr);
    std::fclose(file_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Everything traced since the last call, flushed or not.
  std::string Take() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
      text.append(buffer, got);
    }
    std::rewind(file_);
    if (ftruncate(fileno(file_), 0) != 0) throw std::runtime_error("ftruncate failed");
    return text;
  }

 private:
  std::FILE* file_;
};
