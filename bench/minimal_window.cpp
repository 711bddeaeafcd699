// The start-up anchor: a gtkmm window with a drawing area that paints one colour.
#include <gtkmm.h>

int main(int argc, char** argv) {
  auto app = Gtk::Application::create(argc, argv, "org.ruruziv.MinimalWindow", Gio::APPLICATION_NON_UNIQUE);
  Gtk::Window window;
  window.set_default_size(854, 480);
  Gtk::DrawingArea area;
  area.signal_draw().connect([](const Cairo::RefPtr<Cairo::Context>& cr) {
    cr->set_source_rgb(0.18, 0.31, 0.31);
    cr->paint();
    return true;
  });
  window.add(area);
  window.show_all();
  return app->run(window);
}
