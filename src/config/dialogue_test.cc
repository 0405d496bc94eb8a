/*
 * Runs the whole dialogue against real files in a temporary directory and checks what it prints
 * and what it leaves on disk. The fixture feeds the answers through a pipe, collects the output in
 * a string stream and reads the saved file back byte for byte. Prompts appear in the expected text
 * even when the answers are bad, because validation comes after the last question. Failing runs
 * must also leave no configuration file behind.
 */
#include "config/dialogue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "testutil/temp_dir.h"

namespace velt::config {
namespace {

// The prompts run together without line breaks, since the answers come from the pipe and are not
// echoed into the output.
constexpr char kPrompts[] =
    "=== velt-connect configuration ===\n"
    "Tarvon WebAPI URL:API Key: Path to PDF directory (e.g. /home/pi/pdfs): "
    "Path to JSON directory (e.g. /home/pi/jsons): Path to quarantine "
    "directory (e.g. /home/pi/quarantine): ";

class DialogueTest : public ::testing::Test {
 protected:
  // Runs the dialogue with `input` on a pipe; returns what it printed.
  std::string run(const std::string& input) {
    int fds[2];
    EXPECT_EQ(0, pipe(fds));
    // A pipe holds a limited number of bytes, so a long input written on this thread could block
    // before RunConfig starts reading. The separate writer lets both ends make progress.
    std::thread writer([&] {
      EXPECT_EQ(static_cast<ssize_t>(input.size()),
                write(fds[1], input.data(), input.size()));
      // Closing the write end gives the reader its end of input. Without it, a dialogue with
      // missing answers would wait forever.
      close(fds[1]);
    });
    std::ostringstream out;
    RunConfig(fds[0], out, configPath);
    writer.join();
    close(fds[0]);
    return out.str();
  }

  // Gives an empty string when the file cannot be opened, so a missing file fails a content
  // comparison instead of stopping the test.
  std::string file() {
    std::ifstream in(configPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testutil::TempDir dir;
  std::string configPath = dir.Join("etc/velt.json");

  // The dialogue does not create the parent of its configuration file, so "etc" must exist before
  // a save can succeed.
  void SetUp() override { mkdir(dir.Join("etc").c_str(), 0755); }
};

TEST_F(DialogueTest, EmptyInput) {
  // Every answer is empty here, yet only the URL is reported: its normalisation fails before the
  // validation that would list the empty api_key.
  EXPECT_EQ(std::string(kPrompts) +
                "Configuration is invalid: api_url is invalid: scheme must be "
                "http or https\n",
            run(""));
  EXPECT_NE(0, access(configPath.c_str(), F_OK));
}

TEST_F(DialogueTest, WritesFirstWordOfEachLine) {
  // The answer typed below is this path followed by " pdfs", so only the part ending in "my" may
  // be used and created.
  const std::string pdf = dir.Join("my");
  const std::string input = "  https://Example.org:443/upload/  extra\n"
                            "\tsecret-key trailing words\r\n" +
                            pdf + " pdfs\n" + dir.Join("json") + "\n";
  // The last line (quarantine) is missing: its answer is empty.
  EXPECT_EQ(std::string(kPrompts) + "Configuration saved successfully at " +
                configPath + "\n",
            run(input));
  // The URL loses its path "/upload/" but keeps the letter case of its host and the explicit port
  // 443. The text ends at the closing brace, without a newline.
  EXPECT_EQ("{\n"
            "  \"api_key\": \"secret-key\",\n"
            "  \"api_url\": \"https://Example.org:443\",\n"
            "  \"pdf_dir\": \"" + pdf + "\",\n"
            "  \"json_dir\": \"" + dir.Join("json") + "\",\n"
            "  \"quarantine_dir\": \"\"\n"
            "}",
            file());
  struct stat st;
  ASSERT_EQ(0, stat(configPath.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ(0, access(pdf.c_str(), F_OK));
}

TEST_F(DialogueTest, ReplacesExistingFileWhole) {
  {
    // The unnamed stream is closed at the end of this statement, so the old content is on file
    // before the mode is widened to 0644.
    std::ofstream(configPath) << "{\"other\": 1, \"api_key\": \"old\"}";
    chmod(configPath.c_str(), 0644);
  }
  run("https://x\nk\n" + dir.Join("p") + "\n" + dir.Join("j") + "\n" +
      dir.Join("q") + "\n");
  EXPECT_EQ(std::string::npos, file().find("other"));
  EXPECT_NE(std::string::npos, file().find("\"api_key\": \"k\""));
  struct stat st;
  ASSERT_EQ(0, stat(configPath.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // Only the configuration file is in its directory: no temporary left.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Join("etc"))) {
    ++entries;
    EXPECT_EQ(configPath, e.path().string());
  }
  EXPECT_EQ(1, entries);
}

TEST_F(DialogueTest, Failures) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // The first case stops at the URL and reports nothing else. The second has a good URL and gets
  // as far as validation, which lists both remaining problems in one message.
  const Case kCases[] = {
      {"no scheme, other answers fine",
       "api.example.org\nk\n" + dir.Join("p") + "\n" + dir.Join("j") + "\n",
       "Configuration is invalid: api_url is invalid: scheme must be http or "
       "https\n"},
      {"validation", "https://x\n\n" + dir.Join("p") + "\n",
       "Configuration is invalid: invalid configuration: api_key must not be "
       "empty; json_dir must not be empty\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(kPrompts) + c.want, run(c.input));
    EXPECT_NE(0, access(configPath.c_str(), F_OK));
  }
  // Validation created the directory before it found the problem.
  EXPECT_EQ(0, access(dir.Join("p").c_str(), F_OK));

  // These answers are valid, so the run fails only at the save, where the parent directory
  // "missing" does not exist.
  configPath = dir.Join("missing/velt.json");
  EXPECT_EQ(std::string(kPrompts) +
                "Failed to save config (did you run with sudo?): open " +
                configPath + ": no such file or directory\n",
            run("https://x\nk\n" + dir.Join("p") + "\n" + dir.Join("j") + "\n"));
}

}  // namespace
}  // namespace velt::config
