#include "tools/gatewaysim-run/run/run_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "plumbing/json_text.h"
#include "tools/gatewaysim-run/files/output_file.h"
#include "tools/gatewaysim-run/files/path_walk.h"

namespace {

// The link is made only once the line is there, long after the outputs are: what would refuse
// it then refuses the run now, before any output is emptied.
bool LookAtLink(const std::string& path, Output& link, std::string& error) {
  if (!IsUtf8(path)) {
    error =
        "the --link path is not UTF-8, which the ready line's JSON cannot carry: name it in "
        "UTF-8";
    return false;
  }
  Walk walk = WalkTo(path, false);
  if (walk.refused) {
    error = WillNotFollow(path);
    return false;
  }
  struct stat there {};
  if (walk.code == 0 &&
      ::fstatat(walk.folder.Get(), walk.last.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    walk.code = EEXIST;
  }
  if (walk.code != 0) {
    error = "cannot make the link " + path + ": " + std::strerror(walk.code);
    return false;
  }
  link.option = "--link";
  link.path = path;
  link.folder = std::move(walk.folder);
  link.name = std::move(walk.last);
  return true;
}

// With --serve, standard output carries the answers: no output may be written there.
bool OffTheAnswers(const std::vector<Output>& looked, std::string& error) {
  Output out;
  out.fd.Reset(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  // A terminal is the one device of standard error too (--wire -), and of /dev/tty: there
  // what is written follows the answers in turn, for whoever reads them there. Only standard
  // output itself is then refused.
  struct stat status {};
  const bool device = out.fd.Valid() && ::fstat(out.fd.Get(), &status) == 0 &&
                      !S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode) &&
                      !S_ISSOCK(status.st_mode);
  for (const Output& output : looked) {
    if (device && !(output.callers && output.copied == STDOUT_FILENO)) continue;
    bool shared = false;
    if (out.fd.Valid() && output.fd.Valid() && SameFile(output, out, shared)) {
      error = std::string("with --serve, standard output carries the answers: ") + output.option +
              " " + output.path + " cannot be written there";
      return false;
    }
  }
  return true;
}

}  // namespace

bool OpenRunOutputs(const RunOptions& options, const CallerDescriptors& given, RunOutputs& outputs,
                    std::string& error) {
  struct Named {
    const char* option;
    const std::string* path;
    const char* what;
    bool readBack;
    bool mayShare;
    UniqueFd* into;
  };
  const Named named[] = {
      {"--log", &options.log, "the log", true, true, &outputs.log},
      {"--wire", &options.wire, "the wire log", false, true, &outputs.wire},
      {"--pcap", &options.pcap, "the capture", false, false, &outputs.pcap},
      {"--events", &options.events, "the event record", false, false, &outputs.events},
  };
  std::vector<Output> looked;
  std::vector<UniqueFd*> into;
  looked.reserve(std::size(named) + 2);
  for (const Named& one : named) {
    if (one.path->empty()) continue;
    Output& output = looked.emplace_back();
    output.option = one.option;
    output.path = *one.path;
    output.what = one.what;
    output.readBack = one.readBack;
    output.mayShare = one.mayShare;
    into.push_back(one.into);
    if (!LookAtOutput(output, given, error)) return false;
  }
  std::vector<const Output*> compared;
  for (const Output& output : looked) compared.push_back(&output);
  Output link;
  if (!options.link.empty()) {
    if (!LookAtLink(options.link, link, error)) return false;
    compared.push_back(&link);
  }
  if (error = SameFileTwice(compared); !error.empty()) return false;
  if (options.serve && !OffTheAnswers(looked, error)) return false;
  for (std::size_t i = 0; i < looked.size(); ++i) {
    into[i]->Reset(TakeOutput(looked[i], error));
    if (!into[i]->Valid()) return false;
  }
  return true;
}
