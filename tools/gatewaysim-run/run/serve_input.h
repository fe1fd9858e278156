// Where --serve reads its requests: our standard input, read without blocking and without
// changing how whoever shares it reads it. A pipe is opened anew for us alone, a socket read
// with MSG_DONTWAIT. A terminal or /dev/null is not read at all (it never ends, and what is
// typed there is not ours).
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "plumbing/unique_fd.h"

struct RequestInput {
  UniqueFd own;  // our own open of a pipe; not valid otherwise
  int fd = -1;   // what is read; -1 for nothing to read
  bool socket = false;
};

RequestInput OpenRequestInput();

// Bytes read, 0 at the input's end, -1 for nothing now.
ssize_t ReadRequestInput(const RequestInput& input, char* into, std::size_t size);
