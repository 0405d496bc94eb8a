#pragma once
// The systemd journal as the daemon's log destination. Under systemd a
// service's standard output reaches the journal as plain text at one
// priority; a record sent natively carries its own priority, so that
// `journalctl -p warning` finds the warnings and errors.

#include <string_view>

#include "base/log.h"

namespace velt::platform {

// Whether standard output is the journal's stream: JOURNAL_STREAM, which
// systemd sets for a service connected to the journal, names standard
// output's device and inode ("DEV:INODE").
bool StdoutIsJournal();

// The syslog priority of a record of `level`: ERROR 3, WARN 4, INFO 6,
// DEBUG 7.
int JournalPriority(base::Level level);

// Whether the journal's socket is there. The library drops a record sent
// while it is missing and reports success, so a sender looks first: once
// for the records it sends together.
bool JournalPresent();

// Sends one record to the journal as an entry of its own: MESSAGE is `line`
// without its final line feed, with PRIORITY from `level` and
// SYSLOG_IDENTIFIER velt-connect. Returns whether the journal took it, which
// only tells when JournalPresent() said yes just before. Not safe to call
// from two threads at once (the logger calls its sink from one at a time).
bool SendToJournal(base::Level level, std::string_view line);

}  // namespace velt::platform
