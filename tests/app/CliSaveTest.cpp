// The companion's convert when a step of its save really fails, the failure injected into the
// system call by strace: once the file has its new name it is saved, so a failed flush of its
// folder is a warning on standard error (a JSON object with --json) and the exit status is 0;
// a failure before leaves the old file and exits 1.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "TempFolder.h"

using namespace ruruziv;

namespace {

const std::string kCli = CLI_PATH;
const std::string kModel = std::string(FIXTURES_DIR) + "/numpy-stl_ascii_Cube.stl";

struct Finished {
  int status;
  std::string err;
};

TEST(CliSave, AFileSavedWithAWarningExitsZero) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  test::TempFolder folder, outputs;
  const std::string dir = folder.path(), out = dir + "/out.stl", err = outputs.path() + "/err";
  // `strace` options that fail a call, then convert with `options`.
  const auto convert = [&](const std::string& strace, const std::string& options) {
    // LeakSanitizer, where the companion has it, cannot run under a tracer.
    const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" " +
                                std::string("strace -f -qq -o /dev/null ") + strace + " " + kCli + " convert " +
                                options + " " + kModel + " " + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    return Finished{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test::readFile(err)};
  };
  const std::string expected = outputs.path() + "/expected.stl";
  ASSERT_EQ(std::system((kCli + " convert " + kModel + " " + expected).c_str()), 0);
  const std::string newText = test::readFile(expected);

  const std::string folderFlush = "-P " + dir + " -e trace=fsync -e inject=fsync:error=EIO";
  folder.write("out.stl", "old");
  Finished run = convert(folderFlush, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "saved " + out + ", but flushing its folder failed: Input/output error\n");
  EXPECT_EQ(test::readFile(out), newText);

  folder.write("out.stl", "old");
  run = convert(folderFlush, "--json");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err,
            "{\"warning\": \"saved " + out + ", but flushing its folder failed: Input/output error\", \"path\": \"" +
                out + "\"}\n");
  EXPECT_EQ(test::readFile(out), newText);

  folder.write("out.stl", "old");
  run = convert("-e trace=fallocate -e inject=fallocate:error=ENOSPC", "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cannot write " + out + ": No space left on device\n");
  EXPECT_EQ(test::readFile(out), "old");
}

}  // namespace
