#!/usr/bin/env python3
"""Each model of a folder that `ruruziv3d-cli` reads, converted to OBJ and read back by the
companion itself and by assimp, as a Markdown table.

usage: obj_roundtrip.py CLI FOLDER [--check]

Ours: the OBJ converted again gives the very same "v" and "f" lines, so it read back to the
same doubles (each written in its shortest round-trip text) and the same faces. assimp
(`assimp export OUT.obj x.ply`, which writes its floats in 9 digits, enough to read them back
exactly): the same faces, each corner at float32 of our double, compared face by face as sets
(assimp may group faces otherwise). assimp reads numbers in float with its own fast parser,
which may land one float step off the nearest ("1.11732" gives 1.11732006, not 1.11731994):
such faces are counted apart. With --check the exit status is 1 when ours differs, or
assimp's beyond that step."""
import os
import subprocess
import sys
import tempfile

import numpy


def lines(path, kinds):
    with open(path) as f:
        return [line for line in f if line.split(" ", 1)[0] in kinds]


def our_faces(obj):
    """Faces of three or more corners as tuples of float32 corner positions, from the OBJ text."""
    vertices, faces = [], []
    for line in lines(obj, ("v", "f")):
        fields = line.split()
        if fields[0] == "v":
            vertices.append(tuple(numpy.float32(float(x)) for x in fields[1:4]))
        elif len(fields) > 3:
            faces.append(tuple(vertices[int(i) - 1] for i in fields[1:]))
    return faces


def assimp_faces(obj, work):
    ply = os.path.join(work, "assimp.ply")
    run = subprocess.run(["assimp", "export", obj, ply], capture_output=True, text=True)
    if run.returncode != 0 or not os.path.exists(ply):
        return None, (run.stderr or run.stdout).strip().splitlines()[-1]
    with open(ply) as f:
        text = f.read().split("end_header\n", 1)
    header, body = text[0], text[1].split("\n")
    count = lambda element: int(next(l.split()[2] for l in header.splitlines() if l.startswith("element " + element)))
    vertices = [tuple(numpy.float32(x) for x in body[i].split()[:3]) for i in range(count("vertex"))]
    faces = []
    for line in body[count("vertex"):count("vertex") + count("face")]:
        fields = line.split()
        if int(fields[0]) > 2:
            faces.append(tuple(vertices[int(i)] for i in fields[1:1 + int(fields[0])]))
    return faces, ""


def canonical(faces):
    """A face as its corners from its least one on, in its own order, so that a reader that
    starts a polygon elsewhere still matches."""
    def turn(face):
        k = face.index(min(face))
        return face[k:] + face[:k]
    return sorted(turn(f) for f in faces)


def step_off(a, b):
    return a == b or numpy.nextafter(a, numpy.float32(numpy.inf)) == b or numpy.nextafter(a, numpy.float32(-numpy.inf)) == b


def near(face, other):
    return len(face) == len(other) and all(step_off(x, y) for p, q in zip(face, other) for x, y in zip(p, q))


def nearest(ours, theirs):
    """Our faces with each coordinate replaced by assimp's where that is one float step off, so
    that both sort alike."""
    seen = {}
    for face in theirs:
        for corner in face:
            for x in corner:
                seen.setdefault(x, x)
    fix = lambda x: next((y for y in (x, numpy.nextafter(x, numpy.float32(numpy.inf)),
                                      numpy.nextafter(x, numpy.float32(-numpy.inf))) if y in seen), x)
    return [tuple(tuple(fix(x) for x in corner) for corner in face) for face in ours]


def main():
    cli, folder = sys.argv[1], sys.argv[2]
    check = "--check" in sys.argv[3:]
    print("| file | vertices, faces | ours: OBJ again | assimp: faces (3+ corners) at float32 of ours |")
    print("|---|---|---|---|")
    faults = []
    with tempfile.TemporaryDirectory() as work:
        for name in sorted(os.listdir(folder)):
            if not name.lower().endswith((".stl", ".obj")):
                continue
            path, obj, again = os.path.join(folder, name), os.path.join(work, "a.obj"), os.path.join(work, "b.obj")
            if subprocess.run([cli, "convert", path, obj], capture_output=True).returncode != 0:
                continue  # a model that does not read
            subprocess.run([cli, "convert", obj, again], check=True)
            same = lines(obj, ("v",)) == lines(again, ("v",)) and lines(obj, ("f",)) == lines(again, ("f",))
            ours = our_faces(obj)
            theirs, error = assimp_faces(obj, work)
            if theirs is None:
                verdict = "fails: " + error
            elif canonical(theirs) == canonical(ours):
                verdict = "same (%d)" % len(ours)
            elif len(theirs) == len(ours) and all(near(a, b) for a, b in zip(canonical(theirs), canonical(nearest(ours, theirs)))):
                off = sum(a != b for a, b in zip(ours, nearest(ours, theirs)))
                verdict = "same, %d of %d faces with a corner one float step off" % (off, len(ours))
            else:
                verdict = "differ: %d of %d faces" % (len(set(canonical(theirs)) ^ set(canonical(ours))), len(ours))
            counts = "%d, %d" % (len(lines(obj, ("v",))), len(lines(obj, ("f",))))
            print("| %s | %s | %s | %s |" % (name, counts, "same" if same else "differ", verdict))
            if not same or not verdict.startswith("same"):
                faults.append(name)
    if faults:
        print("\ndifferences: " + ", ".join(faults))
    return 1 if check and faults else 0


if __name__ == "__main__":
    sys.exit(main())
