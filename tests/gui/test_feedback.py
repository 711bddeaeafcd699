#!/usr/bin/python3
"""Feedback during long work: the reading's progress in the status line, then its outcome.

The progress is set to show from the start (RURUZIV_PROGRESS_DELAY_MS=0), so that a model
that reads in a fraction of a second shows it too; the status line's texts are caught as the
accessibility events the window sends while its GUI thread is held.
"""
import os, sys, tempfile
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from guihelp import isolate, wait_until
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


v = Viewer(program, work)
try:
    summary = f"{(n + 1) * (n + 1)} vertices and {2 * n * n} faces loaded."
    v.open_file(big)
    pump_until(lambda: v.status() == summary, 60, "the summary")
    pump_until(lambda: summary in texts, 10, "the summary's event")
    before = texts[:texts.index(summary)]
    assert any(t.startswith("Reading big.stl\u2026") for t in before), texts
    assert v.title() == "big.stl"

    # A failed open shows its message, and the status line is what it was.
    texts.clear()
    v.open_file(bad)
    _, box = v.message_box()
    assert "STL outer loop expected" in box, box
    pump_until(lambda: v.status() == summary, 10, "the summary again")
    assert any(t.startswith("Reading bad.stl\u2026") for t in texts), texts
    assert v.quit() == 0
    print("feedback: ok")
finally:
    v.close()
