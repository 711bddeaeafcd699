"""The viewer under test: starting it, reading its window and driving its dialogs."""
import subprocess

from guihelp import PATIENCE, App, Display, wait_until

TITLE = "Ruruziv 3D"
BACKGROUND = bytes([47, 79, 79])              # the picture's background colour
BUTTONS = ["Open...", "Save...", "Export...", "Zoom In", "Zoom Out", "Left", "Down", "Up", "Right", "Reset"]


class Viewer:
    def __init__(self, program, cwd, env=None):
        """env: more environment for the program, such as a ReadHold's."""
        import pyatspi
        self.pyatspi = pyatspi
        self.d = Display()
        self.app = App(self.d, [program], cwd=cwd, env={**self.d.env, **(env or {})})
        self.app.focus()
        self.frame = self.app.toplevel("frame")
        self.status_label = wait_until(lambda: App.find(self.frame, "label"), what="status label")
        self.area = App.find(self.frame, "drawing area")
        # The window is painted whole or not at all: once the picture's corner has its
        # background, a screenshot shows the first picture.
        wait_until(lambda: self.picture()[:3] == BACKGROUND, what="the first picture")

    def close(self):
        self.app.kill()
        self.d.close()

    # ---- reading the window
    def title(self):
        return self.app.title()

    def status(self):
        return self.status_label.name

    def wait_status(self, text, timeout=PATIENCE):
        wait_until(lambda: self.status() == text, timeout, f"status {text!r} (is {self.status()!r})")

    def button_labels(self):
        return [b.name for b in self.pyatspi.findAllDescendants(self.frame, lambda a: a.getRoleName() == "push button")]

    def extents(self, widget):
        e = widget.queryComponent().getExtents(self.pyatspi.WINDOW_COORDS)
        return e.x, e.y, e.width, e.height

    def area_extents(self):
        return self.extents(self.area)

    def picture(self, extents=None):
        """The pixels of the drawing area (or of the window's part at `extents`) as raw RGB bytes,
        from a screenshot of the window: the X server's, whether or not the program answers."""
        x, y, w, h = extents or self.area_extents()
        return subprocess.run(["import", "-window", self.app.win, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "rgb:-"],
                              env=self.d.env, check=True, capture_output=True).stdout

    def wait_picture(self, expected, timeout=PATIENCE):
        wait_until(lambda: self.picture() == expected, timeout, "the expected picture")

    def wait_picture_change(self, before, timeout=PATIENCE):
        return wait_until(lambda: (lambda p: p if p != before else None)(self.picture()), timeout, "a new picture")

    # ---- keys, buttons, dialogs
    def key(self, *keys):
        self.d.key(*keys)

    def click(self, label):
        """A click with the pointer: a button that opens a modal dialog would block an AT-SPI action."""
        button = App.find(self.frame, "push button", label)
        e = button.queryComponent().getExtents(self.pyatspi.WINDOW_COORDS)
        self.d.run("xdotool", "mousemove", "--window", self.app.win, str(e.x + e.width // 2), str(e.y + e.height // 2),
                   "click", "1")

    def dialog(self, title):
        return self.app.toplevel("file chooser", title)

    def choose(self, dialog, path, save=False, wait=True):
        """Types a full path into a file dialog and confirms it.

        wait=False returns at once after Return, without asking the program anything (it may
        be held by the work the dialog started)."""
        if save:
            self.key("ctrl+a")
        # In an open dialog the first "/" brings up the name field: keys typed before it has the
        # focus go to the file list's search instead.
        self.d.type(path[0])
        self.app.wait_entry(dialog, path[0])
        self.d.type(path[1:])
        self.app.wait_entry(dialog, path)
        # Return presses the accept button, which GTK makes sensitive for a typed name only once
        # the name has rested for a moment (a timer that each key starts again): a Return before
        # that presses nothing.
        accept = "Save" if save else "Open"
        wait_until(lambda: App.find(dialog, "push button", accept).getState().contains(self.pyatspi.STATE_SENSITIVE),
                   what=f"the {accept} button")
        self.key("Return")
        if wait:
            self.app.gone(dialog)
            self.app.focus()

    def filters(self, dialog):
        """(the chosen filter, every filter's name) of a file dialog."""
        combo = wait_until(lambda: App.find(dialog, "combo box"), what="the filter list")
        items = self.pyatspi.findAllDescendants(combo, lambda a: a.getRoleName() == "menu item")
        return combo.name, [i.name for i in items]

    def cancel(self, dialog):
        self.key("Escape")
        self.app.gone(dialog)
        self.app.focus()

    def open_file(self, path, how=("o",)):
        self.key(*how)
        self.choose(self.dialog("Open 3D model"), path)

    def save_to(self, path, title="Save As STL", how=None):
        if how:
            how()
        dlg = self.dialog(title)
        self.choose(dlg, path, save=True)

    def message_box(self):
        """(title, texts) of the open message box, which is then closed with Return."""
        box = self.app.toplevel("alert")
        texts = App.texts(box)
        # The server may map the box's X window a moment after the accessibility bus shows it,
        # and unmap the file dialog just before it (the program's X requests go in order): wait
        # until the one window beside the main one is the box's, of the size the box says.
        extents = box.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        def others():
            windows = [w for w in self.app.windows() if w != self.app.win]
            if len(windows) == 1 and self.app.size(windows[0]) == (extents.width, extents.height):
                return [self.app.title(windows[0])]
        titles = wait_until(others, what=f"the box's window alone, {extents.width} × {extents.height}")
        self.key("Return")
        self.app.gone(box)
        self.app.focus()
        return titles, texts

    def quit(self):
        self.key("q")
        return self.app.wait_exit()
