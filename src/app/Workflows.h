// The open, save and export workflows. They reach the window only through WorkflowWindow,
// so that every branch runs without a display as well.
#pragma once

#include <string>

#include "model/Shape.h"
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
  // The busy cursor while a file is read or written.
  virtual void setBusy(bool busy) = 0;
};

// What the workflows work on: the displayed scene, how it is drawn, and the one view.
struct AppState {
  GroupPtr scene = newGroup({});
  DrawPath drawPath = DrawPath::TurnEachVertex;
  ViewState view;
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

void openModel(WorkflowWindow& window, AppState& state);
void saveModel(WorkflowWindow& window, const AppState& state);
void exportScreenshot(WorkflowWindow& window, AppState& state);

// "V vertices and F faces loaded."
std::string loadSummary(const Shape& scene);

// The part of a path after its last "/".
std::string fileName(const std::string& path);

}  // namespace ruruziv
