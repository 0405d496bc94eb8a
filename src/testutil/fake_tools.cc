/*
 * Writes three shell scripts into a temporary directory and reads back the log they share. Each
 * script first appends its name and arguments to that log, then behaves as the environment or the
 * mirror directory tells it. Calls parses nothing: one line of the log is one call.
 */
#include "testutil/fake_tools.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace velt::testutil {
namespace {

void writeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

}  // namespace

FakeTools::FakeTools()
    : bin(dir.Join("bin")), mirror(dir.Join("mirror")), log(dir.Join("calls")) {
  mkdir(bin.c_str(), 0755);
  mkdir(mirror.c_str(), 0755);
  const std::string record = "echo \"$(basename \"$0\") $*\" >> '" + log + "'\n";
  // Without FAKE_SYSTEMCTL_FAIL the word defaults to $1 and matches itself, so the status applies
  // to every call. With it set to "start", a "stop" call does not match and exits 0 before the
  // status is read.
  writeScript(bin + "/systemctl",
              record +
                  "echo \"systemctl says $*\"\n"
                  "case \"${FAKE_SYSTEMCTL_FAIL:-$1}\" in \"$1\") ;; *) exit 0 ;; esac\n"
                  "status=\"${FAKE_SYSTEMCTL_STATUS:-0}\"\n"
                  "[ \"$status\" = 0 ] || echo \"systemctl cannot $1\" >&2\n"
                  "exit \"$status\"\n");
  writeScript(bin + "/journalctl", record +
                                       "echo 'journal entries'\n"
                                       "exit \"${FAKE_JOURNALCTL_STATUS:-0}\"\n");
  writeScript(bin + "/curl", record +
                                 "out=''; url=''\n"
                                 "while [ $# -gt 0 ]; do\n"
                                 "  case \"$1\" in\n"
                                 "    -o) out=\"$2\"; shift 2 ;;\n"
                                 "    -*) shift ;;\n"
                                 "    *) url=\"$1\"; shift ;;\n"
                                 "  esac\n"
                                 "done\n"
                                 "path=\"/${url#*://*/}\"\n"
                                 "src='" + mirror + "'\"$path\"\n"
                                 "[ -f \"$src\" ] || exit 22\n"
                                 "cp \"$src\" \"$out\" || exit 23\n");
}

std::string FakeTools::Path() const {
  const char* path = getenv("PATH");
  return bin + ":" + (path ? path : "/usr/bin:/bin");
}

std::vector<std::string> FakeTools::Calls() const {
  std::vector<std::string> calls;
  // Before the first call there is no log, the stream fails to open and the list stays empty.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

}  // namespace velt::testutil
