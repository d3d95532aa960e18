#!/usr/bin/python3
"""Whether buttons lie inside their window, as a screen reader reports them.

  atspi_bounds.py APP NAME...   for every push button named NAME: its extents and the
                                window's; exit status 1 when one is missing or not
                                wholly inside the window (names must be unique)

One line per button: "ok|OUTSIDE NAME x y w h in X Y W H".
"""
import sys

import pyatspi

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from atspi import find_app, walk  # noqa: E402


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app = find_app(argv[1])
    if app is None:
        print(f"no application {argv[1]!r}", file=sys.stderr)
        return 1
    frame = None
    buttons = {}
    for node in walk(app):
        try:
            role = node.getRole()
            if role == pyatspi.ROLE_FRAME and frame is None:
                frame = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            if role != pyatspi.ROLE_PUSH_BUTTON or node.name not in argv[2:]:
                continue
            buttons[node.name] = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except Exception as e:  # gone while walking
            print(f"skipped: {e}", file=sys.stderr)
            continue
    if frame is None:
        print("no window", file=sys.stderr)
        return 1
    status = 0
    for name in argv[2:]:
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


if __name__ == "__main__":
    sys.exit(main(sys.argv))
