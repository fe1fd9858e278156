/*
 * Words Win32 error codes for a person, with the system's message table as the fallback, and picks
 * out the time-out code.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "serial/serial.h"

std::string DescribePortError(std::int32_t code) {
  std::string meaning;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      meaning = "no such device";
      break;
    // Windows reports access denied for a COM port that is already open, hence busy.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      meaning = "busy: another program holds it";
      break;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      meaning = "not a serial device";
      break;
    case ERROR_HANDLE_EOF:
    case ERROR_OPERATION_ABORTED:
      meaning = "the line hung up";
      break;
    default: {
      char text[256] = {};
      // No insert arguments are passed, so inserts must be ignored; a failure returns 0, which
      // leaves the text empty.
      const DWORD length =
          ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
      meaning.assign(text, length);
      // System messages usually end in ".\r\n", which would split the line before the error
      // number.
      while (!meaning.empty() && (meaning.back() == '\n' || meaning.back() == '\r' ||
                                  meaning.back() == '.' || meaning.back() == ' ')) {
        meaning.pop_back();
      }
      if (meaning.empty()) meaning = "unknown error";
    }
  }
  return meaning + " (error " + std::to_string(code) + ")";
}

bool IsTimeOut(std::int32_t code) {
  return code == ERROR_TIMEOUT;
}
