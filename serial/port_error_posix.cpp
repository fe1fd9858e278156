/*
 * Words errno values for a person, with the system's own text as the fallback, and picks out the
 * time-out code.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "serial/serial.h"

std::string DescribePortError(std::int32_t code) {
  std::string meaning;
  switch (code) {
    case ENOENT:
      meaning = "no such device";
      break;
    case EBUSY:
      meaning = "busy: another program holds it";
      break;
    case ENOTTY:
      meaning = "not a serial device";
      break;
    case EACCES:
      meaning = "permission denied";
      break;
    case EIO:
      meaning = "the line hung up";
      break;
    default:
      // strerror may reuse its buffer on a later call, so the text is copied at once.
      meaning = std::strerror(code);
  }
  return meaning + " (error " + std::to_string(code) + ")";
}

bool IsTimeOut(std::int32_t code) {
  return code == ETIMEDOUT;
}
