#include <unistd.h>

#include <filesystem>

#include "tests/launch.h"

std::unique_ptr<ChildProcess> LaunchGatewaySim(const std::string& device, ChildOptions options) {
  // Wine finds \\.\COM2 through the prefix's dosdevices/com2 link; it is read at each open.
  const std::filesystem::path link = std::filesystem::path(WINE_PREFIX) / "dosdevices" / "com2";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(device, link);
  options.set["WINEPREFIX"] = WINE_PREFIX;
  options.set["WINEDEBUG"] = "-all";
  options.unset.push_back("COM2");
  auto process = std::make_unique<ChildProcess>(
      std::vector<std::string>{WINE_LOADER, GATEWAYSIM_EXE}, options);
  // The Windows C runtime ends console lines with CR LF.
  process->TranslateCrLf();
  return process;
}

// GetLastError(): ERROR_FILE_NOT_FOUND, ERROR_INVALID_HANDLE. Wine does not keep a second
// process off a serial device (Windows' own driver does), so there is no busy code to expect.
PlatformCodes ExpectedCodes() {
  return PlatformCodes{2, 6, 0};
}
