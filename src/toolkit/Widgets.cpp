#include "toolkit/Widgets.h"

#include <gdk/gdkx.h>
#include <glibmm/miscutils.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>

#include "files/Errors.h"

namespace ruruziv {

FileDialog::FileDialog(Gtk::Window& parent, std::string title, Gtk::FileChooserAction action, std::vector<Filter> filters)
    : parent_(parent),
      title_(std::move(title)),
      action_(action),
      startFolder_(Glib::get_current_dir()),
      filters_(std::move(filters)) {
  filters_.push_back({"All files", {"*"}});
}

namespace {

// GTK matches patterns by letter case: "*.stl" becomes "*.[sS][tT][lL]".
std::string anyCase(const std::string& pattern) {
  std::string out;
  for (char c : pattern) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (lower == upper) out += c;
    else out += std::string("[") + lower + upper + "]";
  }
  return out;
}

// A button activated by a key (Return in the dialog's name field) shows itself pressed for a
// quarter of a second before it clicks, and a file chooser activates its accept button twice
// for a typed name: once to look the name up, once to accept it. This one clicks at once, so
// that the dialog goes away as soon as the name is known.
class AcceptButton : public Gtk::Button {
 public:
  explicit AcceptButton(const Glib::ustring& label) : Gtk::Button(label, true) { set_can_default(true); }

 protected:
  void on_activate() override { clicked(); }
};

}  // namespace

std::string FileDialog::run() {
  if (!dialog_) {
    dialog_ = std::make_unique<Gtk::FileChooserDialog>(parent_, title_, action_);
    dialog_->add_button("_Cancel", Gtk::RESPONSE_CANCEL);
    auto* accept = Gtk::make_managed<AcceptButton>(action_ == Gtk::FILE_CHOOSER_ACTION_OPEN ? "_Open" : "_Save");
    dialog_->add_action_widget(*accept, Gtk::RESPONSE_ACCEPT);
    accept->show();
    dialog_->set_default_response(Gtk::RESPONSE_ACCEPT);
    dialog_->set_modal(true);
    for (const Filter& f : filters_) {
      auto filter = Gtk::FileFilter::create();
      filter->set_name(f.name);
      for (const std::string& pattern : f.patterns) filter->add_pattern(anyCase(pattern));
      dialog_->add_filter(filter);
    }
  }
  dialog_->set_current_folder(startFolder_);
  dialog_->set_filter(dialog_->list_filters().front());
  // Reused, the dialog would offer the name typed in its last run: every run starts blank.
  if (action_ == Gtk::FILE_CHOOSER_ACTION_SAVE) dialog_->set_current_name("");
  else dialog_->unselect_all();
  const int response = dialog_->run();
  dialog_->hide();
  return response == Gtk::RESPONSE_ACCEPT ? dialog_->get_filename() : std::string();
}

void showMessageBox(Gtk::Window* parent, const std::string& title, const std::string& text, MessageFont font) {
  const bool mono = font == MessageFont::Monospace;
  const std::string plain = validUtf8(text);
  const std::string shown = mono ? "<tt>" + std::string(Glib::Markup::escape_text(plain)) + "</tt>" : plain;
  std::unique_ptr<Gtk::MessageDialog> box =
      parent ? std::make_unique<Gtk::MessageDialog>(*parent, shown, mono, Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true)
             : std::make_unique<Gtk::MessageDialog>(shown, mono, Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, true);
  box->set_title(validUtf8(title));
  box->run();
}

PictureArea::PictureArea(std::function<void(Canvas&)> paint, std::function<void()> noMemory)
    : paint_(std::move(paint)), noMemory_(std::move(noMemory)) {}

bool PictureArea::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  try {
    image_.resize(get_allocated_width(), get_allocated_height());
  } catch (const std::bad_alloc&) {
    noMemory_();
    return true;  // nothing drawn, and the program goes on
  }
  paint_(image_);
  cairo_set_source_surface(cr->cobj(), image_.surface(), 0, 0);
  cairo_paint(cr->cobj());
  return true;
}

namespace {

void reportUnhandled(const std::string& message) {
  const std::string text = message + "\n\nNo stack traceback available";
  showMessageBox(nullptr, "Error", text);
  std::cout << "Error: unhandled exception: " << text << std::endl;
  std::_Exit(1);  // a crash must not report success
}

void onUnhandledError() {
  try {
    throw;
  } catch (const std::exception& e) {
    reportUnhandled(e.what());
  } catch (const Glib::Exception& e) {
    reportUnhandled(e.what());
  } catch (...) {
    reportUnhandled("unknown error");
  }
}

}  // namespace

void installUnhandledErrorHandler() { Glib::add_exception_handler(&onUnhandledError); }

namespace {

// Runs the pending repaints of `gdkWindow` (and its children's, when asked) now, outside the
// main loop: GTK 3 has no other way to paint while the GUI thread is held.
void processUpdates(const Glib::RefPtr<Gdk::Window>& gdkWindow, bool children) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(gdkWindow->gobj(), children);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

namespace {

// Shows `cursor` (none: the parent's) on the window's X window itself. GDK changes the cursor
// on the screen only for the window it knows to be under the pointer, and it learns that from
// events that wait while the GUI thread is held: after a dialog closes over the window, the
// pointer's new window is not known until the work is done.
void defineXCursor(const Glib::RefPtr<Gdk::Window>& gdkWindow, const Glib::RefPtr<Gdk::Cursor>& cursor) {
  GdkWindow* native = gdkWindow->gobj();
  if (!GDK_IS_X11_WINDOW(native)) return;
  Display* xDisplay = GDK_WINDOW_XDISPLAY(native);
  const Window xWindow = GDK_WINDOW_XID(native);
  if (cursor) XDefineCursor(xDisplay, xWindow, gdk_x11_cursor_get_xcursor(cursor->gobj()));
  else XUndefineCursor(xDisplay, xWindow);
}

}  // namespace

void setBusyCursor(Gtk::Window& window, bool busy) {
  auto gdkWindow = window.get_window();
  if (!gdkWindow) return;
  const auto cursor = busy ? Gdk::Cursor::create(window.get_display(), "wait") : Glib::RefPtr<Gdk::Cursor>();
  gdkWindow->set_cursor(cursor);
  // The window's children have no X windows of their own: over the buttons, the picture and
  // the status line alike, the screen shows the top-level window's cursor.
  defineXCursor(gdkWindow, cursor);
  if (busy) {
    // What a closed dialog covered is painted before the work holds the GUI thread.
    window.queue_draw();
    processUpdates(gdkWindow, true);
  }
  window.get_display()->sync();
}

void paintNow(Gtk::Widget& widget) {
  auto gdkWindow = widget.get_window();
  if (!gdkWindow) return;
  widget.queue_draw();
  processUpdates(gdkWindow, false);
  widget.get_display()->flush();
}

namespace {

bool isInput(const GdkEvent* event) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: return true;
    default: return false;
  }
}

}  // namespace

void dropQueuedInput(Gtk::Window& window) {
  GdkDisplay* display = window.get_display()->gobj();
  // After the round trip, every event the server sent before it is in the queue.
  gdk_display_sync(display);
  std::vector<GdkEvent*> kept;
  while (GdkEvent* event = gdk_display_get_event(display)) {
    if (isInput(event)) gdk_event_free(event);
    else kept.push_back(event);
  }
  for (GdkEvent* event : kept) {
    gdk_display_put_event(display, event);  // a copy goes to the queue's end
    gdk_event_free(event);
  }
}

}  // namespace ruruziv
