// The few GTK pieces the viewer builds on: reusable file dialogs, message boxes, the
// custom-drawn picture area and the handler for errors that no workflow catches.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/Image.h"

namespace ruruziv {

// A file dialog made once and run many times; every run starts in the working folder of the
// moment it was declared, wherever an earlier run went. The GTK dialog itself is built on
// the first run: three file choosers would more than double the time to the first picture.
class FileDialog {
 public:
  // A filter: its name and the patterns it shows ("*.stl"), in any letter case.
  struct Filter {
    std::string name;
    std::vector<std::string> patterns;
  };
  // The first filter is the default; "All files" follows the given ones.
  FileDialog(Gtk::Window& parent, std::string title, Gtk::FileChooserAction action, std::vector<Filter> filters);
  // The chosen path, or an empty one on cancel.
  std::string run();

 private:
  Gtk::Window& parent_;
  std::string title_;
  Gtk::FileChooserAction action_;
  std::string startFolder_;
  std::vector<Filter> filters_;
  std::unique_ptr<Gtk::FileChooserDialog> dialog_;
};

// Monospace keeps the columns of a table made with spaces (the key help) aligned.
enum class MessageFont { Normal, Monospace };
void showMessageBox(Gtk::Window* parent, const std::string& title, const std::string& text,
                    MessageFont font = MessageFont::Normal);

// A drawing area whose draw event paints onto an off-screen image of its size, which then
// goes to the screen: the screen and an export show the same pixels. `noMemory` runs instead
// when there is no memory for the image.
class PictureArea : public Gtk::DrawingArea {
 public:
  PictureArea(std::function<void(Canvas&)> paint, std::function<void()> noMemory);

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::function<void(Canvas&)> paint_;
  std::function<void()> noMemory_;
  Image image_{0, 0};
};

// Errors that escape a handler: a box titled "Error", a line on standard output, exit 1.
void installUnhandledErrorHandler();

// The busy cursor on the window, shown at once; when it is set, the whole window is painted
// first.
void setBusyCursor(Gtk::Window& window, bool busy);

// Paints the widget now, outside the main loop, and no more than what shares its window.
void paintNow(Gtk::Widget& widget);

// Drops the key presses and releases and the clicks that the display sent so far and the main
// loop has not handled, as a busy program ignores what the user typed or clicked meanwhile;
// every other event is kept, in order.
void dropQueuedInput(Gtk::Window& window);

}  // namespace ruruziv
