#!/usr/bin/python3
"""What the drive page's tests need beyond atspi.py: button bounds and a drag.

  atspi_drive.py bounds APP NAME...   for every push button named NAME: its extents and
                                      the window's; exit status 1 when one is missing or
                                      not wholly inside the window (names must be unique)
  atspi_drive.py drag APP FROM TO     drags the first list item whose name starts with
                                      FROM onto the first one starting with TO, with the
                                      mouse (press, a few moves, release)

bounds prints one line per button: "ok|OUTSIDE NAME x y w h in X Y W H".
"""
import sys
import time

import pyatspi

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from atspi import find_app, item_centres, walk  # noqa: E402


def bounds(app, names):
    frame = None
    buttons = {}
    for node in walk(app):
        try:
            role = node.getRole()
            if role == pyatspi.ROLE_FRAME and frame is None:
                frame = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if role != pyatspi.ROLE_PUSH_BUTTON or node.name not in names:
                continue
            buttons[node.name] = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except Exception as e:  # gone while walking
            print(f"skipped: {e}", file=sys.stderr)
            continue
    if frame is None:
        print("no window", file=sys.stderr)
        return 1
    status = 0
    for name in names:
        ext = buttons.get(name)
        if ext is None:
            print(f"MISSING {name}")
            status = 1
            continue
        inside = (ext.x >= frame.x and ext.y >= frame.y and ext.width > 0 and ext.height > 0
                  and ext.x + ext.width <= frame.x + frame.width and ext.y + ext.height <= frame.y + frame.height)
        word = "ok" if inside else "OUTSIDE"
        print(f"{word} {name} {ext.x} {ext.y} {ext.width} {ext.height} in "
              f"{frame.x} {frame.y} {frame.width} {frame.height}")
        if not inside:
            status = 1
    return status


def drag(app, src, dst):
    a = item_centres(app, src)
    b = item_centres(app, dst)
    if not a or not b:
        print(f"no list item {src if not a else dst!r}", file=sys.stderr)
        return 1
    (x0, y0), (x1, y1) = a[0], b[0]
    pyatspi.Registry.generateMouseEvent(x0, y0, "abs")
    time.sleep(0.3)
    pyatspi.Registry.generateMouseEvent(x0, y0, "b1p")
    time.sleep(0.3)
    steps = 12
    for i in range(1, steps + 1):
        pyatspi.Registry.generateMouseEvent(x0 + (x1 - x0) * i // steps, y0 + (y1 - y0) * i // steps, "abs")
        time.sleep(0.1)
    time.sleep(0.5)
    pyatspi.Registry.generateMouseEvent(x1, y1, "b1r")
    time.sleep(0.3)
    return 0


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = argv[1]
    app = find_app(argv[2])
    if app is None:
        print(f"no application {argv[2]!r}", file=sys.stderr)
        return 1
    if cmd == "bounds":
        return bounds(app, argv[3:])
    if cmd == "drag" and len(argv) == 5:
        return drag(app, argv[3], argv[4])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
