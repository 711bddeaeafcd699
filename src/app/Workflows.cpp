#include "app/Workflows.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "files/Errors.h"
#include "files/io/FileSave.h"
#include "base/LargeBlocks.h"
#include "files/ModelFile.h"
#include "files/Progress.h"
#include "files/write/StlInParts.h"
#include "toolkit/Image.h"
#include "view/Render.h"

namespace ruruziv {

namespace {

// Shows the busy cursor for as long as it lives.
class BusyCursor {
 public:
  explicit BusyCursor(WorkflowWindow& window) : window_(window) { window_.setBusy(true); }
  ~BusyCursor() { window_.setBusy(false); }

 private:
  WorkflowWindow& window_;
};

}  // namespace

std::optional<ImageFormat> imageFormatFor(const std::string& path) {
  if (endsWithIgnoringCase(path, ".bmp")) return ImageFormat::Bmp;
  if (endsWithIgnoringCase(path, ".png")) return ImageFormat::Png;
  if (endsWithIgnoringCase(path, ".jpg") || endsWithIgnoringCase(path, ".jpeg")) return ImageFormat::Jpeg;
  return std::nullopt;
}

ProgressClock progressClock;

std::string progressText(const std::string& doing, const Progress* progress) {
  const bool known = progress && progress->total > 0;
  return doing + "…" + (known ? " " + std::to_string(progress->percent()) + "%" : "");
}

namespace {

// How long a reading or writing runs before its progress shows: the environment's
// RURUZIV_PROGRESS_DELAY_MS (milliseconds), else half a second.
int progressDelayMs() {
  const char* set = std::getenv("RURUZIV_PROGRESS_DELAY_MS");
  return set && *set ? std::max(0, std::atoi(set)) : 500;
}

// Runs `work` on a thread of its own and waits for it, showing "DOING…" and, when `progress`
// knows the total, the share done, from progressDelayMs() on and then five times a second.
// The work must change nothing the window reads: the window still paints its status line.
// The keys and clicks that came meanwhile are dropped. The work's error comes out here.
template <class Work>
void runShowingProgress(WorkflowWindow& window, const std::string& doing, const Progress* progress, Work work) {
  using namespace std::chrono;
  const auto show = [&] { window.showProgress(progressText(doing, progress)); };
  const int delay = progressDelayMs();
  if (delay == 0) show();
  std::future<void> done = std::async(std::launch::async, work);
  for (auto next = progressClock.now() + milliseconds(delay);; next += milliseconds(200)) {
    if (progressClock.waitUntil(done, next)) break;
    show();
  }
  window.dropQueuedInput();
  done.get();
}

// Runs `work` under the busy cursor. The errors a workflow expects end it with a message
// box, as messageForUser (Errors.h) words them with what was being done (`doing`, as in
// "open") and the path; then the status line shows again what it showed before. Other errors
// pass on. True when `work` ran through, and when a file was saved with a warning, which the
// box shows: the workflow then ends as after any save.
template <class Work>
bool runReported(WorkflowWindow& window, const char* doing, const std::string& path, Work work) {
  const std::string before = window.statusText();  // the work may show its progress there
  try {
    BusyCursor busy(window);
    work();
    return true;
  } catch (const SavedWithWarning& e) {
    window.showMessage(e.what());
    return true;
  } catch (const std::exception&) {
    window.showMessage(messageForUser(doing, path).text);
  }
  window.setStatus(before);
  return false;
}

}  // namespace

void replaceScene(AppState& state, std::vector<ShapePtr> members) {
  state.scene->members = std::move(members);
  state.drawPath = drawPathFor(*state.scene);
}

void paintScene(Canvas& canvas, AppState& state) { renderView(canvas, state.scene, state.view, state.drawPath); }

void paintView(WorkflowWindow& window, Canvas& canvas, AppState& state) {
  try {
    paintScene(canvas, state);
  } catch (const std::bad_alloc&) {
    canvas.setAreaColor(kBackgroundColor);
    canvas.fill(0, 0, canvas.width(), canvas.height());
    window.setStatus(kNoMemoryToDraw);
  }
}

std::string fileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string loadSummary(const Shape& scene) {
  return std::to_string(scene.vertexCount()) + " vertices and " + std::to_string(scene.faceCount()) +
         " faces loaded.";
}

namespace {

std::vector<MeshPtr> readModel(const std::string& path, Progress* progress, ModelSource& source,
                               ReaderChoice choice = ReaderChoice::ByName,
                               const MemoryBudget& budget = modelBudget(systemAvailableMemory)) {
  try {
    return readModelFile(path, budget, progress, choice, &source);
  } catch (const NoReader&) {
    if (choice == ReaderChoice::ByName) throw FormatError(kOnlyModelFiles);  // the viewer's Open
    throw;
  }
}

}  // namespace

void showModel(AppState& state, std::vector<MeshPtr> meshes, ModelSource source) {
  // Moved, so that the scene holds the only references when its drawing path is decided.
  replaceScene(state, std::vector<ShapePtr>(std::make_move_iterator(meshes.begin()), std::make_move_iterator(meshes.end())));
  state.source = std::move(source);
  state.view.fitView(*state.scene);
}

void loadModel(AppState& state, const std::string& path, ReaderChoice choice, const MemoryBudget& budget) {
  ModelSource source;
  std::vector<MeshPtr> meshes = readModel(path, nullptr, source, choice, budget);
  showModel(state, std::move(meshes), std::move(source));
}

StlText savedText(const Shape& scene) {
  StlText text = scene.toStl();
  text += '\n';
  return text;
}

std::unique_ptr<BytesInParts> savedTextInParts(const Shape& scene) { return stlInParts(scene, "\n"); }

void writePicture(AppState& state, const std::string& path, int width, int height) {
  const std::optional<ImageFormat> format = imageFormatFor(path);
  if (!format) throw FormatError(kOnlyImageFiles);
  Image image(width, height);
  paintScene(image, state);
  image.save(path, *format);
}

// All or nothing: the whole file is read and checked before the scene changes.
void openModel(WorkflowWindow& window, AppState& state) {
  const std::string path = window.runOpenDialog();
  if (path.empty()) {
    window.setStatus("Open canceled.");
    return;
  }
  const bool opened = runReported(window, "open", path, [&] {
    // Read on a thread of its own; the scene changes only here, once the reading is done.
    Progress progress;
    std::vector<MeshPtr> meshes;
    ModelSource source;
    runShowingProgress(window, "Reading " + fileName(path), &progress, [&] { meshes = readModel(path, &progress, source); });
    showModel(state, std::move(meshes), std::move(source));
  });
  if (!opened) return;
  window.setTitle(fileName(path));
  window.setStatus(loadSummary(*state.scene));
  window.requestRepaint();
}

// The text replaces the chosen file in one piece: the file holds the old bytes or the new.
void saveModel(WorkflowWindow& window, const AppState& state) {
  const std::string path = window.runSaveDialog();
  if (path.empty()) {
    window.setStatus("Save canceled.");
    return;
  }
  const bool saved = runReported(window, "save", path, [&] {
    // The share shows once the text's size is known; each part of the text is then made
    // while the one before is written.
    Progress progress;
    runShowingProgress(window, "Saving " + fileName(path), &progress, [&] {
      const std::unique_ptr<BytesInParts> text = savedTextInParts(*state.scene);
      progress.total = text->size();
      saveFile(path, *text, &progress);
    });
  });
  if (!saved) return;
  window.setTitle(fileName(path));
  window.setStatus("File saved.");
}

void exportScreenshot(WorkflowWindow& window, AppState& state) {
  const std::string path = window.runExportDialog();
  if (path.empty()) {
    window.setStatus("Export canceled.");
    return;
  }
  if (!imageFormatFor(path)) {
    window.showMessage(kOnlyImageFiles);
    return;
  }
  const int width = window.drawingWidth(), height = window.drawingHeight();
  const bool exported = runReported(window, "export", path, [&] {
    runShowingProgress(window, "Exporting " + fileName(path), nullptr, [&] { writePicture(state, path, width, height); });
  });
  if (!exported) return;
  window.setStatus("Exported as " + path);
}

}  // namespace ruruziv
