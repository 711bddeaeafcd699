// Every branch of the open, save and export workflows through a scripted window.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "app/Workflows.h"
#include "files/io/FileSave.h"
#include "base/LargeBlocks.h"
#include "files/io/SaveCalls.h"
#include "model/Primitives.h"
#include "TempFolder.h"
#include "view/RecordingCanvas.h"

using namespace ruruziv;

namespace {

class ScriptedWindow : public WorkflowWindow {
 public:
  std::deque<std::string> paths;  // what the next dialogs return
  std::vector<std::string> messages;
  std::string status = "Ready", title = kAppTitle;
  int repaints = 0, busy = 0, busiest = 0, width = 640, height = 400;

  std::string runOpenDialog() override { return next(); }
  std::string runSaveDialog() override { return next(); }
  std::string runExportDialog() override { return next(); }
  void showMessage(const std::string& text) override { messages.push_back(text); }
  void setStatus(const std::string& text) override { status = text; }
  std::string statusText() const override { return status; }
  std::vector<std::string> progress;  // every text showProgress painted
  void showProgress(const std::string& text) override {
    progress.push_back(text);
    status = text;
  }
  void setTitle(const std::string& text) override { title = text; }
  void requestRepaint() override { ++repaints; }
  int drawingWidth() const override { return width; }
  int drawingHeight() const override { return height; }
  void setBusy(bool on) override {
    busy += on ? 1 : -1;
    busiest = std::max(busiest, busy);
  }
  std::function<void()> onDropInput = [] {};
  void dropQueuedInput() override { onDropInput(); }

 private:
  std::string next() {
    std::string p = paths.front();
    paths.pop_front();
    return p;
  }
};

class Workflows : public ::testing::Test {
 protected:
  void SetUp() override {
    replaceScene(state, defaultScene()->members);
    state.view.fitView(*state.scene);
  }

  std::string write(const std::string& name, const std::string& bytes) { return folder.write(name, bytes); }
  std::string fifo(const std::string& name) {
    mkfifo((dir + "/" + name).c_str(), 0644);
    return dir + "/" + name;
  }
  static std::string read(const std::string& path) { return test::readFile(path); }
  void expectUnchanged() {
    EXPECT_EQ(state.scene->vertexCount(), 137);
    EXPECT_EQ(state.scene->members.size(), 5u);
    EXPECT_EQ(window.title, kAppTitle);
    EXPECT_EQ(window.status, "Ready");
    EXPECT_EQ(state.view.eye.y, -15);
  }

  test::TempFolder folder;
  const std::string dir = folder.path();
  ScriptedWindow window;
  AppState state;
};

const char* const kTriangle =
    "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid t\n";

TEST_F(Workflows, OpenReplacesTheSceneAndFitsTheView) {
  window.paths = {write("Two.STL", std::string(kTriangle) + kTriangle)};
  state.view.turnLeft();
  openModel(window, state);
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(window.title, "Two.STL");
  EXPECT_EQ(window.status, "6 vertices and 2 faces loaded.");
  EXPECT_EQ(state.scene->members.size(), 2u);
  EXPECT_EQ(state.view.u, 0);
  EXPECT_EQ(state.view.eye.x, 0.5);
  EXPECT_EQ(window.busy, 0);
  EXPECT_EQ(window.busiest, 1);  // busy while the file was read, and no longer

  EXPECT_EQ(state.drawPath, DrawPath::TurnEachVertex);

  // The path is decided with the scene: a scene that shares a mesh takes the deep copy.
  auto mesh = std::static_pointer_cast<Mesh>(state.scene->members[0]);
  replaceScene(state, {mesh, mesh});
  EXPECT_EQ(state.drawPath, DrawPath::TurnDeepCopy);

  window.paths = {write("cube.Obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n"), write("empty.stl", "")};
  openModel(window, state);
  EXPECT_EQ(window.status, "3 vertices and 1 faces loaded.");
  openModel(window, state);
  EXPECT_EQ(window.status, "0 vertices and 0 faces loaded.");
  EXPECT_EQ(window.title, "empty.stl");
  EXPECT_EQ(state.drawPath, DrawPath::TurnEachVertex);
}

// Long work shows what it does while it runs (here from the start); at the end the status is
// the workflow's outcome, or what it was before a failure.
TEST_F(Workflows, ProgressShowsWhileWorkRunsThenTheOutcome) {
  setenv("RURUZIV_PROGRESS_DELAY_MS", "0", 1);
  window.paths = {write("t.stl", kTriangle)};
  openModel(window, state);
  ASSERT_FALSE(window.progress.empty());
  EXPECT_EQ(window.progress[0], "Reading t.stl…");  // before the file is open: no share yet
  EXPECT_EQ(window.status, "3 vertices and 1 faces loaded.");

  window.paths = {write("bad.stl", "solid b\nfacet\nvertex\n")};
  openModel(window, state);
  EXPECT_EQ(window.progress.back().rfind("Reading bad.stl…", 0), 0u);
  EXPECT_EQ(window.status, "3 vertices and 1 faces loaded.");

  window.paths = {dir + "/out.stl", dir + "/missing/out.stl"};
  saveModel(window, state);
  EXPECT_EQ(window.progress.back().rfind("Saving out.stl…", 0), 0u);  // with its share once written
  EXPECT_EQ(window.status, "File saved.");
  saveModel(window, state);
  EXPECT_EQ(window.status, "File saved.");

  window.paths = {dir + "/missing/picture.png"};
  exportScreenshot(window, state);
  EXPECT_EQ(window.progress.back(), "Exporting picture.png…");
  EXPECT_EQ(window.status, "File saved.");
  EXPECT_EQ(window.messages.size(), 3u);
  unsetenv("RURUZIV_PROGRESS_DELAY_MS");
}

// Work shows its progress from half a second on, unless the environment sets another delay,
// and then five times a second. The clock is stepped here: each wait for the work runs out at
// once, until three texts are shown, and the last one waits for the work to end.
TEST_F(Workflows, ProgressShowsFromHalfASecondOnThenFiveTimesASecond) {
  const ProgressClock::Time start = ProgressClock::Time() + std::chrono::hours(1);
  std::vector<int64_t> waits;  // until when each wait was, in milliseconds from the start
  std::vector<size_t> shown;   // the texts shown before each wait
  progressClock.now = [&] { return start; };
  progressClock.waitUntil = [&](std::future<void>& work, ProgressClock::Time until) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(until - start).count());
    shown.push_back(window.progress.size());
    if (shown.back() < 3) return false;
    work.wait();
    return true;
  };
  const struct {
    const char* delay;  // null: not set
    std::vector<int64_t> waits;
    std::vector<size_t> shown;
  } rows[] = {
      {nullptr, {500, 700, 900, 1100}, {0, 1, 2, 3}},
      {"", {500, 700, 900, 1100}, {0, 1, 2, 3}},
      {"1200", {1200, 1400, 1600, 1800}, {0, 1, 2, 3}},
      {"0", {0, 200, 400}, {1, 2, 3}},  // shown at once
  };
  const std::string model = write("t.stl", kTriangle);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.delay ? row.delay : "no delay set");
    if (row.delay) setenv("RURUZIV_PROGRESS_DELAY_MS", row.delay, 1);
    else unsetenv("RURUZIV_PROGRESS_DELAY_MS");
    waits.clear(), shown.clear(), window.progress.clear();
    window.paths = {model};
    openModel(window, state);
    EXPECT_EQ(window.status, "3 vertices and 1 faces loaded.");
    EXPECT_EQ(waits, row.waits);
    EXPECT_EQ(shown, row.shown);
  }
  unsetenv("RURUZIV_PROGRESS_DELAY_MS");
  progressClock = ProgressClock{};
}

// The whole status text while work runs: what is done, the file's name alone, "…", and the
// share once the total is known, as a whole percent that never passes 100.
TEST(ProgressText, IsTheWholeLine) {
  const struct {
    std::string doing;
    bool withProgress;
    uint64_t done, total;
    std::string text;
  } rows[] = {
      {"Exporting shot.png", false, 0, 0, "Exporting shot.png…"},
      {"Reading t.stl", true, 0, 0, "Reading t.stl…"},        // the file not yet open: no share
      {"Reading t.stl", true, 500, 0, "Reading t.stl…"},
      {"Reading t.stl", true, 0, 200, "Reading t.stl… 0%"},
      {"Reading t.stl", true, 80, 200, "Reading t.stl… 40%"},
      {"Reading t.stl", true, 199, 200, "Reading t.stl… 99%"},  // not rounded up to done
      {"Saving out.stl", true, 1, 3, "Saving out.stl… 33%"},
      {"Saving out.stl", true, 3, 3, "Saving out.stl… 100%"},
      {"Saving out.stl", true, 7, 3, "Saving out.stl… 100%"},  // counted twice, as a file read once more
      {"Reading big.stl", true, uint64_t{3} << 30, uint64_t{4} << 30, "Reading big.stl… 75%"},
      {"Reading a b.obj", true, 1, 2, "Reading a b.obj… 50%"},
  };
  for (const auto& row : rows) {
    Progress progress;
    progress.done = row.done;
    progress.total = row.total;
    EXPECT_EQ(progressText(row.doing, row.withProgress ? &progress : nullptr), row.text)
        << row.doing << " " << row.done << "/" << row.total;
  }
}

// Every text a long save shows is whole: first what it does, then with its share, rising to
// the end; the status line then shows the outcome. Each write here takes 64 KiB and a pause,
// so that the save runs long enough for several texts.
TEST_F(Workflows, ASlowSaveShowsItsWholeProgress) {
  std::vector<ShapePtr> boxes;
  for (int i = 0; i < 1000; ++i) boxes.push_back(box(1 + i, 2, 3));
  replaceScene(state, boxes);
  const size_t size = savedText(*state.scene).size();
  ASSERT_GT(size, 20u * 65536);  // at least 20 writes: half a second
  setenv("RURUZIV_PROGRESS_DELAY_MS", "0", 1);
  saveCalls.write = [](int fd, const void* from, size_t bytes) -> ssize_t {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) usleep(25000);
    return SaveCalls{}.write(fd, from, std::min<size_t>(bytes, 65536));
  };
  window.paths = {dir + "/big model.stl"};
  saveModel(window, state);
  saveCalls = SaveCalls{};
  unsetenv("RURUZIV_PROGRESS_DELAY_MS");
  EXPECT_EQ(window.status, "File saved.");
  ASSERT_GE(window.progress.size(), 2u);
  const std::regex whole("Saving big model\\.stl…( ([0-9]|[1-9][0-9]|100)%)?");
  int last = -1;
  for (const std::string& text : window.progress) {
    EXPECT_TRUE(std::regex_match(text, whole)) << text;
    const size_t space = text.rfind(' ');
    if (text.back() != '%') continue;
    const int percent = std::stoi(text.substr(space + 1));
    EXPECT_GE(percent, last) << text;
    last = percent;
  }
  EXPECT_GT(last, 0) << "no share shown";
}

// The keys and clicks that came while a workflow's work ran are dropped once it has ended,
// whether it worked or failed; a canceled dialog starts no work.
TEST_F(Workflows, InputThatCameDuringTheWorkIsDroppedWhenItEnds) {
  const std::string saved = dir + "/saved.stl";
  std::vector<std::string> savedAtEachDrop;
  window.onDropInput = [&] { savedAtEachDrop.push_back(read(saved)); };
  window.paths = {write("t.stl", kTriangle), write("bad.stl", "solid b\nfacet\n"), "", saved, dir + "/shot.png"};
  openModel(window, state);
  openModel(window, state);
  saveModel(window, state);
  saveModel(window, state);
  exportScreenshot(window, state);
  ASSERT_EQ(savedAtEachDrop.size(), 4u);
  EXPECT_EQ(savedAtEachDrop[1], "");
  EXPECT_EQ(savedAtEachDrop[2], std::string(viewOf(savedText(*state.scene))));
  EXPECT_EQ(window.messages.size(), 1u);
}

TEST_F(Workflows, FailedOpenChangesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {write("bad.stl", std::string(kTriangle) + "solid b\nfacet\nvertex\n"), "STL outer loop expected"},
      {write("bad.obj", "v 1 2 3\nv 1 2\n"), "OBJ vertex coordinates expected"},
      {write("range.obj", "v 1 2 3\nf 1 2 3\n"), "OBJ face index out of range: 2"},
      {dir + "/missing.stl", "cannot open: " + dir + "/missing.stl"},
      {dir + "/missing.obj", "cannot open: " + dir + "/missing.obj"},
      {write("model.stl.txt", kTriangle), "Only .stl and .obj files, please."},
      // Bytes of the file that are no UTF-8 or a control character reach the message as \xNN,
      // the rest as they are, a long field cut short.
      {write("utf.stl", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 1 2 \xff\xfe\n"), "invalid float: \\xFF\\xFE"},
      {write("utf.obj", "v 1 2 3\nv 1 2 3\nv 1 2 3\nf 1 2 \xc3\x28\n"), "invalid integer: \\xC3("},
      {write("escape.obj", "v 1 2 3\nv 1 2 \x1b[2J\xc3\xa9\n"), "invalid float: \\x1B[2J\xc3\xa9"},
      // A NUL in a number of a text past its solid and facet lines, in the binary header's
      // first 84 bytes: the number's message, the NUL shown.
      {write("nul.stl", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 1 2 3" + std::string(1, '\0') +
                            "\nvertex 4 5 6\nvertex 7 8 9\nendloop\nendfacet\nendsolid a\n"),
       "invalid float: 3\\x00"},
      {write("long.obj", "v 1 2 " + std::string(100000, '9') + "x\n"), "invalid float: " + std::string(60, '9') + "\xE2\x80\xA6"},
      {write("damaged.stl", std::string(80, '\0') + std::string("\xff\xff\xff\xff", 4) + std::string(100, '\0')),
       "binary STL: 4294967295 facets need 214748364834 bytes, the file has 184"},
      {fifo("pipe.stl"), "cannot open: " + dir + "/pipe.stl"},
  };
  for (const auto& [path, message] : cases) {
    window.messages.clear();
    window.paths = {path};
    openModel(window, state);
    ASSERT_EQ(window.messages.size(), 1u) << path;
    EXPECT_EQ(window.messages[0], message);
    expectUnchanged();
  }
  window.paths = {""};
  openModel(window, state);
  EXPECT_EQ(window.status, "Open canceled.");
}

TEST_F(Workflows, AModelTooLargeForTheMemoryIsRefused) {
  for (const char* name : {"huge.stl", "huge.obj"}) {
    const std::string path = dir + "/" + name;
    ASSERT_EQ(truncate(write(name, "").c_str(), off_t{1} << 42), 0);  // 4 TiB, sparse
    window.paths = {path};
    openModel(window, state);
    ASSERT_EQ(window.messages.size(), 1u);
    EXPECT_EQ(window.messages[0], "not enough memory to open: " + path);
    expectUnchanged();
    window.messages.clear();
  }
}

// A canvas that runs out of memory as soon as lines are drawn.
class NoMemoryCanvas : public RecordingCanvas {
 public:
  using RecordingCanvas::RecordingCanvas;
  void lines(const LineSegment*, size_t) override { throw std::bad_alloc(); }
};

TEST_F(Workflows, APictureWithoutMemoryStaysEmptyAndSaysSo) {
  NoMemoryCanvas canvas(640, 400);
  paintView(window, canvas, state);
  EXPECT_EQ(window.status, "not enough memory to draw");
  ASSERT_EQ(canvas.fills.size(), 2u);  // the picture's background, then again over what was drawn
  EXPECT_EQ(canvas.fills.back(), (std::array<int, 4>{0, 0, 640, 400}));
  EXPECT_EQ(canvas.areaColor, kBackgroundColor);

  // The next open works, and so does its picture.
  window.paths = {write("t.stl", kTriangle)};
  openModel(window, state);
  EXPECT_EQ(window.status, "3 vertices and 1 faces loaded.");
  RecordingCanvas fine(640, 400);
  paintView(window, fine, state);
  EXPECT_EQ(fine.lines.size(), 3u);
}

TEST_F(Workflows, SaveWritesTheSceneThatOpensAgain) {
  const std::string path = dir + "/scene";
  window.paths = {path, path};
  saveModel(window, state);
  EXPECT_EQ(window.title, "scene");
  EXPECT_EQ(window.status, "File saved.");
  const std::string text = read(path);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  std::rename(path.c_str(), (path + ".stl").c_str());
  window.paths = {path + ".stl"};
  openModel(window, state);
  EXPECT_EQ(window.status, "137 vertices and 136 faces loaded.");

  state.scene->members.clear();
  window.paths = {path};
  saveModel(window, state);
  EXPECT_EQ(read(path), "\n");
}

TEST_F(Workflows, FailedSaveLeavesTheOldFile) {
  const std::string old = write("old.stl", "precious");
  auto broken = newMesh("");
  broken->faces = {{0, 1, 2}};
  addMember(*state.scene, broken);
  window.paths = {old};
  saveModel(window, state);
  ASSERT_EQ(window.messages.size(), 1u);
  EXPECT_EQ(window.messages[0], "face index out of range");
  EXPECT_EQ(read(old), "precious");
  state.scene->members.pop_back();

  // A folder cannot be written: it stays, and no temporary file is left.
  mkdir((dir + "/folder.stl").c_str(), 0755);
  write("folder.stl/inside", "x");
  window.paths = {dir + "/folder.stl", dir + "/missing/x.stl", ""};
  saveModel(window, state);
  EXPECT_EQ(window.messages.back(), "cannot open: " + dir + "/folder.stl");
  EXPECT_EQ(read(dir + "/folder.stl/inside"), "x");
  saveModel(window, state);
  EXPECT_EQ(window.messages.back(), "cannot open: " + dir + "/missing/x.stl");
  EXPECT_EQ(window.title, kAppTitle);
  EXPECT_EQ(window.status, "Ready");
  saveModel(window, state);
  EXPECT_EQ(window.status, "Save canceled.");
  EXPECT_EQ(std::system(("test $(ls -A " + dir + " | wc -l) -eq 2").c_str()), 0);
}

// A file saved whose folder could not be flushed is saved: the box says what is missing, and
// the title and status are those of a save. A write that fails is a failed save.
TEST_F(Workflows, ASaveWithAWarningIsASaveAndAFailedWriteIsNot) {
  saveCalls.fsync = [](int fd) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) return errno = EIO, -1;
    return SaveCalls{}.fsync(fd);
  };
  const std::string path = dir + "/scene.stl", picture = dir + "/shot.png";
  window.paths = {path, picture};
  saveModel(window, state);
  EXPECT_EQ(window.title, "scene.stl");
  EXPECT_EQ(window.status, "File saved.");
  exportScreenshot(window, state);
  EXPECT_EQ(window.status, "Exported as " + picture);
  ASSERT_EQ(window.messages.size(), 2u);
  EXPECT_EQ(window.messages[0], "saved " + path + ", but flushing its folder failed: Input/output error");
  EXPECT_EQ(window.messages[1], "saved " + picture + ", but flushing its folder failed: Input/output error");
  EXPECT_TRUE(read(path) == std::string(viewOf(savedText(*state.scene))));
  EXPECT_FALSE(read(picture).empty());

  saveCalls = SaveCalls{};
  saveCalls.write = [](int, const void*, size_t) -> ssize_t { return errno = ENOSPC, -1; };
  window.title = kAppTitle;
  window.status = "Ready";
  window.paths = {path};
  saveModel(window, state);
  saveCalls = SaveCalls{};
  ASSERT_EQ(window.messages.size(), 3u);
  EXPECT_EQ(window.messages[2], "cannot write " + path + ": No space left on device");
  EXPECT_EQ(window.title, kAppTitle);
  EXPECT_EQ(window.status, "Ready");
  EXPECT_TRUE(read(path) == std::string(viewOf(savedText(*state.scene))));
}

// A fault for the saves below: the nth call of one kind fails. Counted in memory mapped shared,
// since the child that names or overwrites the file makes its calls too.
enum class SaveStep { Write, FlushFile, Link, Rename };
struct SaveFault {
  SaveStep step;
  int nth, error, calls;
};
SaveFault* const saveFault = static_cast<SaveFault*>(
    mmap(nullptr, sizeof(SaveFault), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

bool failsNow(SaveStep step) {
  if (saveFault->step != step || ++saveFault->calls != saveFault->nth) return false;
  errno = saveFault->error;
  return true;
}

bool isRegular(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Save and each kind of export, when a step fails once the new file exists, renamed over the
// old file and in place (the old file has a second name): the box tells what failed, the old
// file keeps its bytes under both names, nothing else is left in the folder, and the title and
// status are as they were. The steps that only renaming takes leave an in-place save done.
TEST_F(Workflows, ASaveOrExportThatFailsLeavesTheOldFile) {
  ASSERT_NE(saveFault, MAP_FAILED);
  test::TempFolder stateHome;  // where backups go that cannot be made beside a file
  setenv("XDG_STATE_HOME", stateHome.path().c_str(), 1);
  struct Restore {
    ~Restore() {
      saveCalls = SaveCalls{};
      unsetenv("XDG_STATE_HOME");
    }
  } restore;
  saveCalls.write = [](int fd, const void* from, size_t size) -> ssize_t {
    if (isRegular(fd) && failsNow(SaveStep::Write)) return -1;
    return SaveCalls{}.write(fd, from, std::min<size_t>(size, 4096));  // several writes for each file
  };
  saveCalls.fsync = [](int fd) { return isRegular(fd) && failsNow(SaveStep::FlushFile) ? -1 : SaveCalls{}.fsync(fd); };
  saveCalls.linkat = [](int fromFolder, const char* from, int toFolder, const char* to, int flags) {
    return failsNow(SaveStep::Link) ? -1 : SaveCalls{}.linkat(fromFolder, from, toFolder, to, flags);
  };
  saveCalls.rename = [](const char* from, const char* to) {
    return failsNow(SaveStep::Rename) ? -1 : SaveCalls{}.rename(from, to);
  };
  // In place the first file flushed and linked is the backup of the old bytes: where it cannot
  // be made beside the file, it is made in the user's folder for backups, and the save goes on.
  const struct {
    const char* what;
    SaveFault fault;
    int nthInPlace;  // 0: the step is not taken in place
    bool failsInPlace;
    std::string reason;
  } rows[] = {
      {"the first write", {SaveStep::Write, 1, ENOSPC, 0}, 1, true, "No space left on device"},
      {"a later write", {SaveStep::Write, 2, EIO, 0}, 2, true, "Input/output error"},
      {"flushing the file", {SaveStep::FlushFile, 1, EIO, 0}, 2, true, "Input/output error"},
      {"flushing the backup", {SaveStep::FlushFile, 1, EIO, 0}, 1, false, "Input/output error"},
      {"linking the new file", {SaveStep::Link, 1, EIO, 0}, 1, false, "Input/output error"},
      {"the rename", {SaveStep::Rename, 1, EROFS, 0}, 0, false, "Read-only file system"},
  };
  const std::string oldBytes = std::string(100000, 'o');
  for (const char* name : {"scene.stl", "shot.bmp", "shot.png", "shot.jpg"}) {
    const bool save = std::string(name) == "scene.stl";
    for (const bool inPlace : {false, true}) {
      for (const auto& row : rows) {
        SCOPED_TRACE(std::string(name) + (inPlace ? ", in place: " : ", renamed over: ") + row.what);
        test::TempFolder files;
        const std::string path = files.write(name, oldBytes), second = files.path() + "/second";
        std::set<std::string> names = {name};
        if (inPlace) {
          ASSERT_EQ(link(path.c_str(), second.c_str()), 0);
          names.insert("second");
        }
        *saveFault = row.fault;
        if (inPlace) saveFault->nth = row.nthInPlace ? row.nthInPlace : 1;
        window.messages.clear();
        window.title = kAppTitle;
        window.status = "Ready";
        window.paths = {path};
        save ? saveModel(window, state) : exportScreenshot(window, state);
        const bool failed = !inPlace || row.failsInPlace;
        EXPECT_EQ(saveFault->calls >= saveFault->nth, !inPlace || row.nthInPlace > 0) << "the fault acted, or did not";
        EXPECT_EQ(test::namesIn(files.path()), names);
        const std::string backups = stateHome.path() + "/ruruziv3d";
        EXPECT_TRUE(!std::filesystem::exists(backups) || test::namesIn(backups).empty()) << "a backup is left";
        if (!failed) {
          EXPECT_TRUE(window.messages.empty());
          EXPECT_NE(read(path), oldBytes);
          continue;
        }
        ASSERT_EQ(window.messages.size(), 1u);
        EXPECT_EQ(window.messages[0], "cannot write " + path + ": " + row.reason);
        EXPECT_TRUE(read(path) == oldBytes);
        if (inPlace) {
          EXPECT_TRUE(read(second) == oldBytes);
        }
        EXPECT_EQ(window.title, kAppTitle);
        EXPECT_EQ(window.status, "Ready");
      }
    }
  }
}

TEST_F(Workflows, ExportWritesTheFormatOfTheExtension) {
  for (const char* name : {"shot.PNG", "shot.bmp", "shot.jpeg", "shot.JPG"}) {
    window.paths = {dir + "/" + name};
    exportScreenshot(window, state);
    EXPECT_EQ(window.status, "Exported as " + dir + "/" + name);
    GdkPixbuf* back = gdk_pixbuf_new_from_file((dir + "/" + name).c_str(), nullptr);
    ASSERT_NE(back, nullptr) << name;
    EXPECT_EQ(gdk_pixbuf_get_width(back), 640);
    EXPECT_EQ(gdk_pixbuf_get_height(back), 400);
    // The picture itself: the background in a corner, nothing drawn there.
    const guchar* corner = gdk_pixbuf_get_pixels(back) + 390 * gdk_pixbuf_get_rowstride(back) +
                           630 * gdk_pixbuf_get_n_channels(back);
    EXPECT_NEAR(corner[0], 47, 12) << name;
    EXPECT_NEAR(corner[1], 79, 12) << name;
    g_object_unref(back);
  }
  window.status = "before";
  for (const char* name : {"shot.gif", "shot", "shot.png.txt"}) {
    window.paths = {dir + "/" + name};
    exportScreenshot(window, state);
    EXPECT_EQ(window.messages.back(), "Please save as BMP, PNG or JPG.");
    EXPECT_NE(access((dir + "/" + name).c_str(), F_OK), 0);
  }
  window.paths = {dir + "/missing/shot.png", ""};
  exportScreenshot(window, state);
  EXPECT_EQ(window.messages.back(), "cannot open: " + dir + "/missing/shot.png");
  EXPECT_EQ(window.status, "before");
  exportScreenshot(window, state);
  EXPECT_EQ(window.status, "Export canceled.");
  EXPECT_EQ(state.view.u, 0);
}

}  // namespace
