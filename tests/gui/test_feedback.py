#!/usr/bin/python3
"""Feedback during long work: the busy cursor and the reading's progress in the status line, then
its outcome.

The progress is set to show from the start (RURUZIV_PROGRESS_DELAY_MS=0), so that a model
that reads in a fraction of a second shows it too; the status line's texts are caught as the
accessibility events the window sends while its GUI thread is held.
"""
import os, select, sys, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guihelp import CursorWatch, isolate, wait_until
isolate()
os.environ["RURUZIV_PROGRESS_DELAY_MS"] = "0"
from viewer import Viewer
import pyatspi
from gi.repository import GLib

program = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp()

# About 20 MB of STL text on a grid, large enough to be read in windows on every core.
big = os.path.join(work, "big.stl")
with open(big, "w") as f:
    f.write("solid grid\n")
    n = 300
    rows = []
    for i in range(n):
        for j in range(n):
            for a, b, c in (((i, j), (i + 1, j), (i, j + 1)), ((i + 1, j), (i + 1, j + 1), (i, j + 1))):
                rows.append("facet normal 0 0 1\n outer loop\n" + "".join(f"  vertex {x} {y} 0\n" for x, y in (a, b, c))
                            + " endloop\nendfacet\n")
    f.write("".join(rows))
    f.write("endsolid grid\n")
bad = os.path.join(work, "bad.stl")
with open(bad, "w") as f:
    f.write("solid bad\nfacet\nvertex 1 2 3\n")

# The new names as the events carry them: asking the sender would wait for its GUI thread.
texts = []
pyatspi.Registry.registerEventListener(lambda e: texts.append(e.any_data), "object:property-change:accessible-name")


def pump_until(fn, timeout, what):
    """Waits for fn() while the accessibility events are delivered."""
    context = GLib.MainContext.default()
    def ready():
        while context.iteration(False):
            pass
        return fn()
    return wait_until(ready, timeout, what)


def rest_pointer(v, cursors):
    """Puts the pointer where the file dialogs do not come, and gives the cursor shown there.

    The dialogs come at the window's top left: with the window as large as the screen, its far
    corner stays uncovered, and the cursor shown there is the window's own."""
    v.d.run("xdotool", "windowsize", "--sync", v.app.win, "1280", "1024")
    v.d.run("xdotool", "mousemove", "1275", "1019")
    wait_until(lambda: cursors.changes() == [] and cursors.current(), 5, "the pointer at rest")
    return cursors.current()


v = Viewer(program, work)
cursors = CursorWatch(v.d)
try:
    plain = rest_pointer(v, cursors)
    summary = f"{(n + 1) * (n + 1)} vertices and {2 * n * n} faces loaded."
    v.key("o")
    # The dialog's own cursors (it shows one while it looks the folder up) are not seen here.
    def no_cursor_change():
        assert cursors.changes() == []
    v.choose(v.dialog("Open 3D model"), big, before_return=no_cursor_change)
    pump_until(lambda: v.status() == summary, 60, "the summary")
    pump_until(lambda: summary in texts, 10, "the summary's event")
    before = texts[:texts.index(summary)]
    assert any(t.startswith("Reading big.stl\u2026") for t in before), texts
    assert v.title() == "big.stl"
    # Another cursor while the file was read (the busy one), and the plain one again after.
    shown = cursors.changes()
    assert len(shown) >= 2 and shown[-1] == plain and any(c != plain for c in shown), (plain, shown)
    assert cursors.current() == plain

    # A failed open shows its message, and the status line is what it was.
    texts.clear()
    v.open_file(bad)
    _, box = v.message_box()
    assert "STL outer loop expected" in box, box
    pump_until(lambda: v.status() == summary, 10, "the summary again")
    assert any(t.startswith("Reading bad.stl\u2026") for t in texts), texts
    assert v.quit() == 0
finally:
    cursors.close()
    v.close()

# With no progress to paint for ten minutes, the busy cursor still reaches the screen while the
# GUI thread is held: here by a save into a FIFO that the test does not read yet.
os.environ["RURUZIV_PROGRESS_DELAY_MS"] = "600000"
held = os.path.join(work, "held.stl")
os.mkfifo(held)
v = Viewer(program, work)
cursors = CursorWatch(v.d)
try:
    plain = rest_pointer(v, cursors)
    v.open_file(big)
    v.wait_status(summary, 60)
    reader = os.open(held, os.O_RDONLY | os.O_NONBLOCK)
    v.key("s")
    v.choose(v.dialog("Save As STL"), held, save=True, wait=False)
    # The first bytes: the save now waits for the FIFO to be read. Nothing asks the window
    # meanwhile, since it could not answer before the save is let go.
    assert select.select([reader], [], [], 30)[0], "the save wrote nothing"
    wait_until(lambda: cursors.current() != plain, 5, "the busy cursor while the save is held")
    os.set_blocking(reader, True)
    text = b""
    while chunk := os.read(reader, 1 << 20):
        text += chunk
    os.close(reader)
    v.wait_status("File saved.", 30)
    assert text.startswith(b"solid ") and text.endswith(b"endsolid \n"), text[-40:]
    wait_until(lambda: cursors.current() == plain, 5, "the plain cursor again")
    assert v.quit() == 0
    print("feedback: ok")
finally:
    cursors.close()
    v.close()
