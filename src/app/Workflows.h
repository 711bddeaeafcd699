// The open, save and export workflows. They reach the window only through WorkflowWindow,
// so that every branch runs without a display as well.
#pragma once

#include <string>

#include "model/Shape.h"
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

// What the workflows work on: the displayed scene and the one view.
struct ViewerState {
  GroupPtr scene;
  ViewState view;
};

void openModel(WorkflowWindow& window, ViewerState& state);
void saveModel(WorkflowWindow& window, const ViewerState& state);
void exportScreenshot(WorkflowWindow& window, ViewerState& state);

// "V vertices and F faces loaded."
std::string loadSummary(const Shape& scene);

// The part of a path after its last "/".
std::string fileName(const std::string& path);

}  // namespace ruruziv
