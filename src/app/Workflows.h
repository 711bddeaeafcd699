// The open, save and export workflows. They reach the window only through WorkflowWindow,
// so that every branch runs without a display as well.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "files/io/FileSave.h"
#include "files/io/SystemMemory.h"
#include "files/ModelFile.h"
#include "model/Shape.h"
#include "toolkit/Image.h"
#include "view/Render.h"
#include "view/ViewState.h"

namespace ruruziv {

inline constexpr const char* kAppTitle = "Ruruziv 3D";

class WorkflowWindow {
 public:
  virtual ~WorkflowWindow() = default;
  // Each runs its dialog and returns the chosen path, or an empty one on cancel.
  virtual std::string runOpenDialog() = 0;
  virtual std::string runSaveDialog() = 0;
  virtual std::string runExportDialog() = 0;
  // A modal box over the main window, titled "Ruruziv 3D".
  virtual void showMessage(const std::string& text) = 0;
  virtual void setStatus(const std::string& text) = 0;
  virtual void setTitle(const std::string& text) = 0;
  virtual void requestRepaint() = 0;
  virtual int drawingWidth() const = 0;
  virtual int drawingHeight() const = 0;
  // The busy cursor while a file is read or written; shown at once, with the window painted
  // again where a closed dialog was.
  virtual void setBusy(bool busy) = 0;
  virtual std::string statusText() const = 0;
  // Shows `text` in the status line at once, while a workflow holds the GUI thread: the line
  // alone is painted, and no input event is handled.
  virtual void showProgress(const std::string& text) { setStatus(text); }
  // Drops the keys and clicks that came while a workflow held the GUI thread, so that they
  // are not handled once it is free.
  virtual void dropQueuedInput() {}
};

// What the workflows work on: the displayed scene, how it is drawn, and the one view; and
// what the file the scene was read from said of itself (none for the built-in scene).
struct AppState {
  GroupPtr scene = newGroup({});
  DrawPath drawPath = DrawPath::TurnEachVertex;
  ViewState view;
  std::optional<ModelSource> source;
};

// Puts `members` into the scene in place of its members and decides how the new tree is drawn.
// The view is not fitted.
void replaceScene(AppState& state, std::vector<ShapePtr> members);

// The picture of the scene as the view sees it.
void paintScene(Canvas& canvas, AppState& state);

inline constexpr const char* kNoMemoryToDraw = "not enough memory to draw";

// paintScene for the window: without the memory to draw, the picture is left empty (the
// background alone) and the status says so; the program goes on.
void paintView(WorkflowWindow& window, Canvas& canvas, AppState& state);

inline constexpr const char* kOnlyModelFiles = "Only .stl and .obj files, please.";
inline constexpr const char* kOnlyImageFiles = "Please save as BMP, PNG or JPG.";

// The steps of the workflows that need no window, shared with the command-line companion.
// Reads the model at `path` into the scene and fits the view, all or nothing: FormatError
// kOnlyModelFiles for another extension (notAModelMessage when the content is asked too and
// names no reader), and the readers' errors, leave the state as it was. It is read within
// `budget`, as readModelFile reads; the state's source gets the file's format and names.
void loadModel(AppState& state, const std::string& path, ReaderChoice choice = ReaderChoice::ByName,
               const MemoryBudget& budget = modelBudget(systemAvailableMemory));
// Puts the meshes read from a file that said `source` into the scene in place of its members
// and fits the view.
void showModel(AppState& state, std::vector<MeshPtr> meshes, ModelSource source);
// What Save writes: the scene's STL text and a line feed.
StlText savedText(const Shape& scene);
// The same bytes, made a part at a time as they are written (saveFile).
std::unique_ptr<BytesInParts> savedTextInParts(const Shape& scene);
// The picture of the state at width × height, in the format of the path's extension;
// FormatError kOnlyImageFiles for another.
void writePicture(AppState& state, const std::string& path, int width, int height);
std::optional<ImageFormat> imageFormatFor(const std::string& path);

void openModel(WorkflowWindow& window, AppState& state);
void saveModel(WorkflowWindow& window, const AppState& state);
void exportScreenshot(WorkflowWindow& window, AppState& state);

// The clock that the progress of work follows: the time now, and a wait for the work until a
// time, true when it is done by then. They are the steady clock's and the work's own, and
// nothing in the program changes them: tests replace them to step the time, and put
// `ProgressClock{}` back.
struct ProgressClock {
  using Time = std::chrono::steady_clock::time_point;
  std::function<Time()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<bool(std::future<void>& work, Time until)> waitUntil = [](std::future<void>& work, Time until) {
    return work.wait_until(until) == std::future_status::ready;
  };
};
extern ProgressClock progressClock;

// What the status line shows while work runs: "DOING…" ("Reading NAME…"), and once
// `progress` knows its total, the share done: "Reading NAME… 40%".
std::string progressText(const std::string& doing, const Progress* progress);

// "V vertices and F faces loaded."
std::string loadSummary(const Shape& scene);

// The part of a path after its last "/".
std::string fileName(const std::string& path);

}  // namespace ruruziv
