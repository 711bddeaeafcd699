// The viewer: the main window with its button row, picture and status line, wired to the
// view's navigation and to the open, save and export workflows.
#include <gtkmm.h>
#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/Commands.h"
#include "app/Workflows.h"
#include "files/Errors.h"
#include "files/ModelFile.h"
#include "files/io/SystemMemory.h"
#include "model/Primitives.h"
#include "toolkit/Widgets.h"
#include "view/Render.h"

namespace ruruziv {

namespace {

class MainWindow : public Gtk::Window, public WorkflowWindow {
 public:
  MainWindow();

  std::string runOpenDialog() override { return openDialog_.run(); }
  std::string runSaveDialog() override { return saveDialog_.run(); }
  std::string runExportDialog() override { return exportDialog_.run(); }
  void showMessage(const std::string& text) override { showMessageBox(this, kAppTitle, text); }
  void setStatus(const std::string& text) override { statusLabel_.set_text(validUtf8(text)); }
  void setTitle(const std::string& text) override { set_title(validUtf8(text)); }
  void requestRepaint() override { drawingArea_.queue_draw(); }
  int drawingWidth() const override { return drawingArea_.get_allocated_width(); }
  int drawingHeight() const override { return drawingArea_.get_allocated_height(); }
  void setBusy(bool busy) override { setBusyCursor(*this, busy); }
  std::string statusText() const override { return statusLabel_.get_text(); }
  void showProgress(const std::string& text) override {
    setStatus(text);
    paintNow(statusLabel_);
  }
  void dropQueuedInput() override { ruruziv::dropQueuedInput(*this); }

 private:
  void run(Command command);
  bool handleKeyDown(GdkEventKey* event);
  void addButton(const char* label, Command command);

  AppState state_;
  Gtk::Box mainColumn_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Box toolbar_{Gtk::ORIENTATION_HORIZONTAL, 4};
  PictureArea drawingArea_;
  Gtk::Label statusLabel_{"Ready"};
  // The filters show what the workflows take; they still check the extension themselves.
  FileDialog openDialog_{*this, "Open 3D model", Gtk::FILE_CHOOSER_ACTION_OPEN,
                         {{"3D models (*.stl, *.obj)", {"*.stl", "*.obj"}}}};
  FileDialog saveDialog_{*this, "Save As STL", Gtk::FILE_CHOOSER_ACTION_SAVE, {{"STL files (*.stl)", {"*.stl"}}}};
  FileDialog exportDialog_{*this, "Export as image", Gtk::FILE_CHOOSER_ACTION_SAVE,
                           {{"Images (*.png, *.bmp, *.jpg, *.jpeg)", {"*.png", "*.bmp", "*.jpg", "*.jpeg"}}}};
};

MainWindow::MainWindow()
    : drawingArea_([this](Canvas& canvas) { paintView(*this, canvas, state_); },
                   [this] { setStatus(kNoMemoryToDraw); }) {
  set_title(kAppTitle);
  set_default_size(854, 480);
  mainColumn_.set_border_width(2);
  toolbar_.set_border_width(2);

  addButton("Open...", Command::Open);
  addButton("Save...", Command::Save);
  addButton("Export...", Command::Export);
  addButton("Zoom In", Command::ZoomIn);
  addButton("Zoom Out", Command::ZoomOut);
  addButton("Left", Command::TurnLeft);
  addButton("Down", Command::TiltDown);
  addButton("Up", Command::TiltUp);
  addButton("Right", Command::TurnRight);
  addButton("Reset", Command::Reset);

  drawingArea_.set_hexpand(true);
  drawingArea_.set_vexpand(true);
  // The line takes the window's whole width whatever its text: a text set while the GUI
  // thread is held is painted in the room laid out for the text before it.
  statusLabel_.set_halign(Gtk::ALIGN_FILL);
  statusLabel_.set_xalign(0);
  statusLabel_.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);  // a long path must not widen the window
  mainColumn_.pack_start(toolbar_, Gtk::PACK_SHRINK);
  mainColumn_.pack_start(drawingArea_, Gtk::PACK_EXPAND_WIDGET);
  mainColumn_.pack_start(statusLabel_, Gtk::PACK_SHRINK);
  add(mainColumn_);

  replaceScene(state_, defaultScene()->members);
  state_.view.fitView(*state_.scene);
  state_.view.requestRepaint = [this] { requestRepaint(); };

  // Before the default handlers, so that a focused button does not take the arrow keys.
  signal_key_press_event().connect(sigc::mem_fun(*this, &MainWindow::handleKeyDown), false);
  show_all_children();
}

void MainWindow::addButton(const char* label, Command command) {
  auto* button = Gtk::make_managed<Gtk::Button>(label);
  button->set_can_focus(false);
  button->signal_clicked().connect([this, command] { run(command); });
  toolbar_.pack_start(*button, Gtk::PACK_SHRINK);
}

bool MainWindow::handleKeyDown(GdkEventKey* event) {
  const Command command = commandForKey(event->keyval);
  if (command == Command::None) return false;
  run(command);
  return true;
}

void MainWindow::run(Command command) {
  ViewState& view = state_.view;
  switch (command) {
    case Command::Open: openModel(*this, state_); break;
    case Command::Save: saveModel(*this, state_); break;
    case Command::Export: exportScreenshot(*this, state_); break;
    case Command::ZoomIn: view.zoomIn(); break;
    case Command::ZoomOut: view.zoomOut(); break;
    case Command::TurnLeft: view.turnLeft(); break;
    case Command::TurnRight: view.turnRight(); break;
    case Command::TiltUp: view.tiltUp(); break;
    case Command::TiltDown: view.tiltDown(); break;
    case Command::Reset: view.resetView(); break;
    case Command::Help: showMessageBox(this, kAppTitle, kHelpText, MessageFont::Monospace); break;
    case Command::Quit: hide(); break;
    case Command::None: break;
  }
}

// Address space the viewer need not take, kept free before the toolkit starts. It paints into
// images and needs no GL, whose drivers take 400 MiB of address space and 50 MiB of memory
// once GDK looks for GL visuals. Under a limit on address space or data, the C library's
// allocator keeps to two arenas: each new one takes 64 MiB of address space.
void spareAddressSpace() {
  ::setenv("GDK_GL", "disable", 0);
  const ProcessLimits limits = processLimits();
  if (limits.addressSpace != MemoryBudget::kUnlimited || limits.data != MemoryBudget::kUnlimited) ::mallopt(M_ARENA_MAX, 2);
}

int runViewer() {
  spareAddressSpace();
  // Command-line arguments are ignored: the viewer always starts with the built-in scene.
  int argc = 1;
  char name[] = "ruruziv3d";
  char* args[] = {name, nullptr};
  char** argv = args;
  auto app = Gtk::Application::create(argc, argv, "org.ruruziv.Viewer3D", Gio::APPLICATION_NON_UNIQUE);
  installUnhandledErrorHandler();
  MainWindow window;
  return app->run(window);
}

}  // namespace

}  // namespace ruruziv

extern "C" __attribute__((visibility("default"))) int ruruziv_viewer_main(int, char**) {
  try {
    ruruziv::runViewer();
    return 0;
  } catch (const std::exception& e) {
    std::cout << "Error: unhandled exception: " << e.what() << std::endl;
    return 1;
  }
}
