#include <filesystem>

#include "tests/peer_expected.h"

std::unique_ptr<ChildProcess> Peer(std::vector<std::string> arguments,
                                   const ChildOptions& options) {
  // Wine finds \\.\COM3 through the prefix's dosdevices/com3 link, read at each open.
  const std::filesystem::path link = std::filesystem::path(WINE_PREFIX) / "dosdevices" / "com3";
  for (std::string& argument : arguments) {
    if (argument.rfind("/dev/", 0) != 0) continue;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(argument, link);
    argument = "COM3";
  }
  arguments.insert(arguments.begin(), {WINE_LOADER, GATEWAYPEER_EXE});
  ChildOptions wine = options;
  wine.set["WINEPREFIX"] = WINE_PREFIX;
  wine.set["WINEDEBUG"] = "-all";
  auto process = std::make_unique<ChildProcess>(arguments, wine);
  // The Windows C runtime ends console lines with CR LF.
  process->TranslateCrLf();
  return process;
}

bool PeerIsWindows() {
  return true;
}
