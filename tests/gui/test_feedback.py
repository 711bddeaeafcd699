#!/usr/bin/python3
"""Feedback during long work: the busy cursor and the reading's progress in the status line, then
its outcome.

The progress is set to show from the start (RURUZIV_PROGRESS_DELAY_MS=0), so that a model
that reads in a fraction of a second shows it too; the status line's texts are caught as the
accessibility events the window sends while its GUI thread is held. The viewer runs on one
core, so that a read lasts as long on a large machine as on a small one.
"""
import os, re, select, shutil, sys, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guihelp import CursorWatch, isolate, wait_until
isolate()
os.environ["RURUZIV_PROGRESS_DELAY_MS"] = "0"
from viewer import Viewer
import pyatspi
from gi.repository import GLib

program = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp()
ONE_CORE = ("taskset", "-c", str(min(os.sched_getaffinity(0))))


def grid_stl(path, n):
    """2 n² facets of STL text on an n × n grid: about 210 MB at n = 1000."""
    rows = [[f"  vertex {i} {j} 0\n" for j in range(n + 1)] for i in range(n + 1)]
    with open(path, "w") as f:
        f.write("solid grid\n")
        for i in range(n):
            a, b = rows[i], rows[i + 1]
            f.write("".join("facet normal 0 0 1\n outer loop\n" + a[j] + b[j] + a[j + 1] + " endloop\nendfacet\n"
                            "facet normal 0 0 1\n outer loop\n" + b[j] + b[j + 1] + a[j + 1] + " endloop\nendfacet\n"
                            for j in range(n)))
        f.write("endsolid grid\n")
    return f"{(n + 1) * (n + 1)} vertices and {2 * n * n} faces loaded."


# About a second to read on one core, in windows.
big = os.path.join(work, "big.stl")
summary = grid_stl(big, 1000)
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


def whole_progress(name, shown):
    """The texts of reading `name` among the status texts `shown`, each checked whole: "Reading
    NAME…" until the share is known, then "Reading NAME… N%", N a whole percent that rises to at
    most 100. A text cut short or with more after it fails."""
    texts = [t for t in shown if t.startswith("Reading " + name)]
    form = re.compile(re.escape(f"Reading {name}\u2026") + r"( (0|[1-9][0-9]?|100)%)?")
    last = -1
    for t in texts:
        assert form.fullmatch(t), (t, texts)
        if t.endswith("%"):
            share = int(t[t.rindex(" ") + 1:-1])
            assert share >= last, ("the share went back", texts)
            last = share
    return texts


def text_width(picture, width):
    """How many pixel columns the text of a one-line picture spans: from the first column that
    differs from the background (the last column's top pixel) to the last."""
    rows = [picture[r:r + 3 * width] for r in range(0, len(picture), 3 * width)]
    background = rows[0][-3:]
    inked = [x for x in range(width) if any(row[3 * x:3 * x + 3] != background for row in rows)]
    return inked[-1] - inked[0] + 1 if inked else 0


def under_pointer(v):
    return v.d.run("xdotool", "getmouselocation", "--shell").split("WINDOW=")[1].split()[0]


v = Viewer(program, work, wrapper=ONE_CORE)
cursors = CursorWatch(v.d)
try:
    assert v.status() == "Ready"
    line = v.extents(v.status_label)
    ready_width = text_width(v.picture(line), line[2])
    button = v.app.find(v.frame, "push button", "Zoom In")
    # Where the pointer rests while the dialog is confirmed: over the dialog, above the window's
    # picture, one of its buttons and its status line. Once the dialog is gone, the window is
    # under the pointer, and it must show the busy cursor while it reads.
    for place in (v.area, button, line):
        x, y, w, h = place if isinstance(place, tuple) else v.extents(place)
        v.d.run("xdotool", "mousemove", "--window", v.app.win, str(x + w // 2), str(y + h // 2))
        v.key("o")
        dialog = v.dialog("Open 3D model")
        covered = under_pointer(v) != v.app.win
        cursors.changes()
        texts.clear()
        v.choose(dialog, big, wait=False)
        # From "Ready", the first open's progress is painted whole, not cut to the old text's room.
        if place is v.area:
            progress = pump_until(lambda: next((t for t in texts if t.startswith("Reading big.stl\u2026 ")), None),
                                  30, "the progress")
            painted = text_width(v.picture(line), line[2])
            assert painted > 2.5 * ready_width, (progress, painted, ready_width)
        names = set()
        pump_until(lambda: names.add(cursors.current_name()) or summary in texts, 60, "the summary")
        assert whole_progress("big.stl", texts), texts
        assert "wait" in names, (place, covered, names)
        assert cursors.current_name() != "wait"
        v.app.focus()
        assert covered or place is not v.area, "the dialog did not cover the picture"
    assert v.title() == "big.stl" and v.status() == summary
    assert any(t.startswith("Reading big.stl\u2026") for t in texts), texts

    # Keys pressed while a file is read are dropped, not handled once it is read: three turns
    # and an Open during the read leave the fitted view, and no dialog comes. A key pressed
    # after the read, which the window handles after any that came before it, tells when.
    fitted = v.picture()
    v.key("Left")
    turned = v.wait_picture_change(fitted)
    v.key("r")
    v.wait_picture(fitted)
    v.key("o")
    v.choose(v.dialog("Open 3D model"), big, wait=False)
    reading = lambda: [t for t in texts if t.startswith("Reading big.stl\u2026 ") and not t.endswith(" 0%")]
    texts.clear()
    pump_until(reading, 30, "the read under way")
    v.app.focus()                      # from the closed dialog; the server sets it while the viewer reads
    v.key("Right", "Right", "Right", "o")
    sent = len(reading())
    pump_until(lambda: summary in texts, 60, "the summary")
    # A progress painted after the keys were sent shows that they came while the file was read.
    assert len(reading()) > sent, ("the read ended before the keys came", texts)
    whole_progress("big.stl", texts)
    v.key("Left")
    v.wait_picture(turned)
    assert not [w for w in v.app.acc() if w is not None and w.getRoleName() == "file chooser"
                and w.getState().contains(pyatspi.STATE_SHOWING)], "a dialog opened"

    # A failed open shows its message, and the status line is what it was.
    texts.clear()
    v.open_file(bad)
    _, box = v.message_box()
    assert "STL outer loop expected" in box, box
    pump_until(lambda: v.status() == summary, 10, "the summary again")
    assert any(t.startswith("Reading bad.stl\u2026") for t in texts), texts
    assert whole_progress("bad.stl", texts), texts
    assert v.quit() == 0
finally:
    cursors.close()
    v.close()

# With no progress to paint for ten minutes, the busy cursor still reaches the screen while the
# GUI thread is held: here by a save into a FIFO that the test does not read yet.
os.environ["RURUZIV_PROGRESS_DELAY_MS"] = "600000"
mid = os.path.join(work, "mid.stl")
mid_summary = grid_stl(mid, 300)
held = os.path.join(work, "held.stl")
os.mkfifo(held)
v = Viewer(program, work)
cursors = CursorWatch(v.d)
try:
    v.open_file(mid)
    v.wait_status(mid_summary, 60)
    x, y, w, h = v.area_extents()
    v.d.run("xdotool", "mousemove", "--window", v.app.win, str(x + w // 2), str(y + h // 2))
    plain = wait_until(lambda: cursors.changes() == [] and cursors.current(), 5, "the pointer at rest")
    reader = os.open(held, os.O_RDONLY | os.O_NONBLOCK)
    v.key("s")
    v.choose(v.dialog("Save As STL"), held, save=True, wait=False)
    # The first bytes: the save now waits for the FIFO to be read. Nothing asks the window
    # meanwhile, since it could not answer before the save is let go.
    assert select.select([reader], [], [], 30)[0], "the save wrote nothing"
    wait_until(lambda: cursors.current_name() == "wait", 5, "the busy cursor while the save is held")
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
    shutil.rmtree(work)
