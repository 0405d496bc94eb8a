/*
 * Tells whether the systemd journal is reachable and whether standard output feeds it, and sends
 * it records as sets of fields. Each check looks afresh at the file system or environment, as no
 * answer is kept here.
 */
#include "platform/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
// Records carry no CODE_FILE/CODE_LINE/CODE_FUNC of this sender.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace velt::platform {
namespace {

constexpr char kJournalSocket[] = "/run/systemd/journal/socket";

}  // namespace

bool JournalPresent() {
  struct stat st;
  return stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool StdoutIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st;
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  // systemd writes both numbers in decimal.
  const std::string own =
      std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
      std::to_string(static_cast<unsigned long long>(st.st_ino));
  // Device 8 and inode 1234 give "8:1234". An inherited variable stops matching once standard
  // output is redirected elsewhere.
  return own == stream;
}

int JournalPriority(base::Level level) {
  switch (level) {
    case base::Level::Error:
      return 3;
    case base::Level::Warn:
      return 4;
    case base::Level::Info:
      return 6;
    case base::Level::Debug:
      return 7;
  }
  // A value that no case names ranks as Info.
  return 6;
}

bool SendToJournal(base::Level level, std::string_view line) {
  // Only one line feed goes: "a\n\n" keeps its first.
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::string message = "MESSAGE=";
  message += line;
  std::string priority = "PRIORITY=" + std::to_string(JournalPriority(level));
  static constexpr char kIdentifier[] = "SYSLOG_IDENTIFIER=velt-connect";
  // These entries point into the strings above, which must stay unchanged until the send returns.
  iovec fields[] = {
      {message.data(), message.size()},
      {priority.data(), priority.size()},
      {const_cast<char*>(kIdentifier), sizeof kIdentifier - 1},
  };
  return sd_journal_sendv(fields, 3) >= 0;
}

}  // namespace velt::platform
