// The companion's convert when a step of its save really fails, the failure injected into the
// system call by strace: once the file has its new name it is saved, so a failed flush of its
// folder is a warning on standard error (a JSON object with --json) and the exit status is 0;
// a failure before leaves the old file and exits 1.
#include <gtest/gtest.h>

#include <linux/magic.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <utility>
#include <set>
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

  // No room for the new bytes: an OUT of two names is written in place, which makes room
  // first on every filesystem; a new file makes room first except on tmpfs, which takes its
  // pages as they are written.
  struct statfs kind {};
  ASSERT_EQ(::statfs(dir.c_str(), &kind), 0);
  const bool reservesForANewFile = kind.f_type != TMPFS_MAGIC;
  for (const bool twoNames : {true, false}) {
    if (!twoNames && !reservesForANewFile) continue;
    folder.write("out.stl", "old");
    const std::string secondName = dir + "/second-name.stl";
    ::unlink(secondName.c_str());
    if (twoNames) {
      ASSERT_EQ(::link(out.c_str(), secondName.c_str()), 0);
    }
    run = convert("-e trace=fallocate -e inject=fallocate:error=ENOSPC", "");
    EXPECT_EQ(run.status, 1) << twoNames;
    EXPECT_EQ(run.err, "cannot write " + out + ": No space left on device\n") << twoNames;
    EXPECT_EQ(test::readFile(out), "old") << twoNames;
    if (twoNames) {
      EXPECT_EQ(test::readFile(secondName), "old");
    }
  }
}

// A step that fails after the new file exists, on the renaming way and in place (OUT of two
// names), and for an OUT that was not there: exit 1 with the message, OUT as it was under
// every name, and no temporary left beside it.
TEST(CliSave, AFailureAfterTheNewFileExistsLeavesTheOldOne) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  enum Old { None, OneName, TwoNames };
  const struct {
    const char* what;
    std::string strace;  // OUT stands for the path written
    Old old;
    std::string reason;
  } rows[] = {
      {"linking the new file", "-e trace=linkat -e inject=linkat:error=EIO", OneName, "Input/output error"},
      {"the rename", "-e trace=rename -e inject=rename:error=EIO", OneName, "Input/output error"},
      {"the rename, OUT new", "-e trace=rename -e inject=rename:error=EIO", None, "Input/output error"},
      {"flushing the new file", "-e trace=fsync -e inject=fsync:error=EIO:when=1", OneName, "Input/output error"},
      {"flushing the new file, OUT new", "-e trace=fsync -e inject=fsync:error=EIO:when=1", None, "Input/output error"},
      {"writing the new file", "-e trace=write -e inject=write:error=ENOSPC:when=1", OneName,
       "No space left on device"},
      {"writing in place", "-P OUT -e trace=write -e inject=write:error=ENOSPC:when=1", TwoNames,
       "No space left on device"},
      {"flushing in place", "-P OUT -e trace=fsync -e inject=fsync:error=EIO:when=1", TwoNames, "Input/output error"},
  };
  test::TempFolder models;
  const std::string model = models.write("model.stl", test::readFile(kModel) + std::string(200000, ' '));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime makes the process's first write itself, and takes the fault.
    if (row.strace.find("write:error=ENOSPC:when=1") != std::string::npos && row.strace.find("-P") == std::string::npos)
      continue;
#endif
    test::TempFolder folder;
    const std::string dir = folder.path(), out = dir + "/out.stl", err = models.path() + "/err";
    std::set<std::string> names;
    if (row.old != None) {
      folder.write("out.stl", "the old bytes");
      names.insert("out.stl");
    }
    if (row.old == TwoNames) {
      ASSERT_EQ(link(out.c_str(), (dir + "/second.stl").c_str()), 0);
      names.insert("second.stl");
    }
    std::string strace = row.strace;
    if (const size_t at = strace.find("OUT"); at != std::string::npos) strace.replace(at, 3, out);
    const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -o /dev/null " +
                                strace + " " + kCli + " convert " + model + " " + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
    EXPECT_EQ(test::readFile(err), "cannot write " + out + ": " + row.reason + "\n");
    EXPECT_EQ(test::namesIn(dir), names);
    for (const std::string& name : names) EXPECT_EQ(test::readFile(dir + "/" + name), "the old bytes") << name;
  }
}

// Binary STL of `facets` facets, whose text is written in several stretches.
std::string binaryStl(int facets) {
  std::string out(80, ' ');
  const auto put = [&](const auto& value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put(static_cast<uint32_t>(facets));
  for (int f = 0; f < facets; ++f) {
    const float corners[12] = {0, 0, 1, float(f), 0, 0, 0, float(f + 1), 0, 0, 0, float(f + 2)};
    put(corners);
    put(uint16_t{0});
  }
  return out;
}

// Ctrl-C, a kill and a closed terminal while OUT (of two names) is overwritten in place: the
// signal comes (from strace) as the companion begins its second write into OUT, and a write
// that fails with it stands for a full disk. The companion ends by the signal only once OUT is
// whole again, new or old under both names, with no backup left.
TEST(CliSave, ASignalToEndWaitsUntilAFileOverwrittenInPlaceIsWhole) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  test::TempFolder models, outputs;
  const std::string model = models.write("model.stl", binaryStl(100000)), expected = outputs.path() + "/expected.stl";
  ASSERT_EQ(std::system((kCli + " convert " + model + " " + expected).c_str()), 0);
  const std::string newText = test::readFile(expected);
  ASSERT_GT(newText.size(), size_t{8} << 20);  // stretches of 1, 2 and 4 MiB first: several writes
  for (const char* signal : {"SIGINT", "SIGTERM", "SIGHUP"}) {
    for (const bool writeFails : {false, true}) {
      SCOPED_TRACE(std::string(signal) + (writeFails ? ", with a write that fails" : ""));
      test::TempFolder folder, state;
      const std::string dir = folder.path(), out = folder.write("out.stl", "the old bytes"), err = models.path() + "/err";
      ASSERT_EQ(link(out.c_str(), (dir + "/second.stl").c_str()), 0);
      const std::string command =
          "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" XDG_STATE_HOME=" + state.path() +
          " exec strace -f -qq -o /dev/null -P " + out + " -e trace=write -e inject=write:" +
          (writeFails ? "error=ENOSPC:" : "") + "signal=" + signal + ":when=2 " + kCli + " convert " + model + " " +
          out + " 2>" + err;
      const int raw = std::system(command.c_str());
      const int number = std::string(signal) == "SIGINT" ? SIGINT : std::string(signal) == "SIGTERM" ? SIGTERM : SIGHUP;
      EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == number) << "it ended otherwise: " << raw;
      const std::string& text = writeFails ? std::string("the old bytes") : newText;
      EXPECT_TRUE(test::readFile(out) == text);
      EXPECT_TRUE(test::readFile(dir + "/second.stl") == text);
      EXPECT_EQ(test::namesIn(dir), (std::set<std::string>{"out.stl", "second.stl"}));
      EXPECT_EQ(test::namesIn(state.path()), std::set<std::string>{});
    }
  }
}

// Outputs named by a descriptor (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) are
// written as streams into that descriptor, whatever it is open on: a pipe, or a file the shell
// opened. One that is not open cannot be opened; a file of procfs (no room to reserve, no
// blocks to count) is not taken for a full disk.
TEST(CliSave, AnOutputNamedByItsDescriptorIsWrittenIntoIt) {
  test::TempFolder folder, state;
  const std::string dir = folder.path(), expected = dir + "/expected.stl";
  ASSERT_EQ(std::system((kCli + " convert " + kModel + " " + expected).c_str()), 0);
  const std::string newText = test::readFile(expected);
  const std::string convert = "XDG_STATE_HOME=" + state.path() + " " + kCli + " convert --format stl " + kModel + " ";
  const struct {
    const char* what;
    std::string command;  // of `convert`; what it writes goes to OUT, its exit status to STATUS
    int status;
    std::string out, err;
  } rows[] = {
      {"/dev/stdout, a pipe", "{ CONVERT /dev/stdout 2>ERR; echo $? >STATUS; } | cat >OUT", 0, newText, ""},
      {"/dev/stderr, a pipe", "{ CONVERT /dev/stderr 2>&1 >/dev/null; echo $? >STATUS; } | cat >OUT", 0, newText, ""},
      {"/dev/fd/3, a pipe", "{ CONVERT /dev/fd/3 3>&1 >/dev/null 2>ERR; echo $? >STATUS; } | cat >OUT", 0, newText, ""},
      {"/proc/self/fd/3, a pipe", "{ CONVERT /proc/self/fd/3 3>&1 >/dev/null 2>ERR; echo $? >STATUS; } | cat >OUT", 0,
       newText, ""},
      {"/dev/stdout, a file the shell opened", "CONVERT /dev/stdout >OUT 2>ERR; echo $? >STATUS", 0, newText, ""},
      {"/dev/fd/9, not open", "CONVERT /dev/fd/9 >OUT 2>ERR; echo $? >STATUS", 1, "", "cannot open: /dev/fd/9\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::string command = row.command;
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"CONVERT", convert}, {"OUT", dir + "/out"},
                                      {"ERR", dir + "/err"}, {"STATUS", dir + "/status"}})
      for (size_t at; (at = command.find(name)) != std::string::npos;) command.replace(at, name.size(), value);
    ::unlink((dir + "/err").c_str());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(test::readFile(dir + "/status"), std::to_string(row.status) + "\n");
    EXPECT_TRUE(test::readFile(dir + "/out") == row.out) << test::readFile(dir + "/out").substr(0, 80);
    EXPECT_EQ(test::readFile(dir + "/err"), row.err);
  }
  const int raw = std::system((convert + "/proc/self/comm 2>" + dir + "/err").c_str());
  EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 1);
  const std::string told = test::readFile(dir + "/err");
  EXPECT_EQ(told.rfind("cannot write /proc/self/comm: ", 0), 0u) << told;
  EXPECT_EQ(told.find("No space left"), std::string::npos) << told;
}

}  // namespace
