#include "tools/gatewaysim-run/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace {

// Whether `path`'s folder is one anyone may write to and only owners may remove from (/tmp),
// with its owner in `owner`.
bool InFolderOpenToAll(const std::string& path, uid_t& owner) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  const std::string folder = parent.empty() ? std::string(".") : parent;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return false;
  owner = status.st_uid;
  return (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
}

}  // namespace

int OpenOutputFile(const std::string& path, int access, const std::string& what,
                   std::string& error) {
  const std::string refusal =
      "will not follow " + path + ": a link of another user's in a folder anyone may write to";
  int flags = access | O_CREAT | O_TRUNC | O_CLOEXEC;
  uid_t folderOwner = 0;
  if (InFolderOpenToAll(path, folderOwner)) {
    struct stat link {};
    const bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (isLink && link.st_uid != ::geteuid() && link.st_uid != folderOwner) {
      error = refusal;
      return -1;
    }
    if (!isLink) flags |= O_NOFOLLOW;
  }
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    error = errno == ELOOP && (flags & O_NOFOLLOW) != 0
                ? refusal
                : "cannot open " + what + " " + path + ": " + std::strerror(errno);
  }
  return fd;
}
