#include "config/dialogue.h"

#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"
#include "config/validate.h"
#include "platform/files.h"
#include "platform/terminal.h"

namespace velt::config {
namespace {

// Reads one answer per prompt from a descriptor: the first word of a line.
// End of input is not remembered: the next answer reads again, so that a
// terminal user who pressed Ctrl-D still gets the next prompt.
class AnswerReader {
 public:
  explicit AnswerReader(int fd) : fd(fd) {}

  std::string Next() {
    atEnd = false;
    // Skip white space up to the first character of a word; a line feed
    // first means an empty answer.
    for (;;) {
      const base::DecodedRune r = peek();
      if (atEnd) return "";
      consume(r);
      if (r.Rune == '\n') return "";
      if (!isSpace(r)) {
        std::string word = std::string(lastConsumed);
        return readRestOfWord(std::move(word));
      }
    }
  }

 private:
  std::string readRestOfWord(std::string word) {
    for (;;) {
      const base::DecodedRune r = peek();
      if (atEnd) return word;
      consume(r);
      if (r.Rune == '\n') return word;
      if (isSpace(r)) break;
      word += lastConsumed;
    }
    // The rest of the line, up to and including its line feed, is dropped.
    for (;;) {
      const base::DecodedRune r = peek();
      if (atEnd) return word;
      consume(r);
      if (r.Rune == '\n') return word;
    }
  }

  static bool isSpace(const base::DecodedRune& r) {
    return r.Valid && base::IsUnicodeSpace(r.Rune);
  }

  // The next character; sets atEnd instead when the input has ended. Reads
  // more only when the buffer cannot hold a whole character yet, and never
  // after the input has ended for this answer.
  base::DecodedRune peek() {
    while (!atEnd && incomplete()) {
      if (!fill()) {
        if (pos == buffer.size()) atEnd = true;
        break;
      }
    }
    if (atEnd) return {0, 0, false};
    return base::DecodeRune(buffer, pos);
  }

  // Whether the buffered bytes end before the character at `pos` does: none
  // left, or the start of a multi-byte sequence still missing bytes.
  bool incomplete() const {
    if (pos == buffer.size()) return true;
    const auto lead = static_cast<unsigned char>(buffer[pos]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    for (std::size_t i = 1; i < want; ++i) {
      if (pos + i == buffer.size()) return true;
      if ((static_cast<unsigned char>(buffer[pos + i]) & 0xC0) != 0x80) break;
    }
    return false;
  }

  void consume(const base::DecodedRune& r) {
    lastConsumed = std::string_view(buffer).substr(pos, r.Size);
    pos += r.Size;
  }

  bool fill() {
    buffer.erase(0, pos);
    pos = 0;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd;
  std::string buffer;
  std::size_t pos = 0;
  std::string_view lastConsumed;
  bool atEnd = false;
};

}  // namespace

bool RunConfig(int in, std::ostream& out, const std::string& configPath) {
  out << "=== velt-connect configuration ===\n";
  AnswerReader reader(in);
  auto ask = [&](const char* prompt) {
    out << prompt << std::flush;
    return reader.Next();
  };
  Config cfg;
  cfg.ApiUrl = ask("Tarvon WebAPI URL:");
  out << "API Key: " << std::flush;
  if (platform::IsTerminal(in)) {
    {
      platform::EchoOff echoOff(in);
      cfg.ApiKey = reader.Next();
    }
    // The terminal did not show the line feed that ended the key.
    out << "\n";
  } else {
    cfg.ApiKey = reader.Next();
  }
  cfg.PdfDir = ask("Path to PDF directory (e.g. /home/pi/pdfs): ");
  cfg.JsonDir = ask("Path to JSON directory (e.g. /home/pi/jsons): ");
  cfg.QuarantineDir =
      ask("Path to quarantine directory (e.g. /home/pi/quarantine): ");

  if (base::Error err = NormalizeConfig(cfg)) {
    out << "Configuration is invalid: " << err.Text() << "\n" << std::flush;
    return false;
  }
  if (base::Error err = ValidateConfig(cfg)) {
    out << "Configuration is invalid: " << err.Text() << "\n" << std::flush;
    return false;
  }
  if (base::Error err =
          platform::ReplaceFile(configPath, EncodeConfig(cfg), 0600)) {
    out << "Failed to save config (did you run with sudo?): " << err.Text()
        << "\n"
        << std::flush;
    return false;
  }
  // The directories exist after validation; this only repairs a race, and a
  // failure is left for the daemon to report when it watches them.
  (void)platform::MakeDirs(cfg.PdfDir, 0755);
  (void)platform::MakeDirs(cfg.JsonDir, 0755);
  if (!cfg.QuarantineDir.empty()) {
    (void)platform::MakeDirs(cfg.QuarantineDir, 0755);
  }
  out << "Configuration saved successfully at " << configPath << "\n"
      << std::flush;
  return true;
}

}  // namespace velt::config
