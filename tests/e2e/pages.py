#!/usr/bin/python3
"""What the page tests ask of the accessibility bus, beside atspi.py.

  pages.py bounds APP [UNDER]  every push button (with whether it is showing) of every
                            window, or only those under the node named UNDER: its window's
                            name and extents and its own (one JSON object a line)
  pages.py type TEXT        types TEXT into the focused widget
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import atspi  # noqa: E402
import pyatspi  # noqa: E402


def below(node, name):
    """The nodes under the first node called name (all of node when name is empty)."""
    if not name:
        yield from atspi.walk(node)
        return
    for n in atspi.walk(node):
        try:
            if n.name == name and n.getRole() != pyatspi.ROLE_PUSH_BUTTON:
                yield from atspi.walk(n)
                return
        except Exception:
            continue


def bounds(app, under=""):
    for i in range(app.childCount):
        try:
            win = app.getChildAtIndex(i)
            wext = win.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        except Exception:
            continue
        for node in below(win, under):
            try:
                if node.getRole() not in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON):
                    continue
                showing = node.getState().contains(pyatspi.STATE_SHOWING)
                ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                rec = {"window": win.name or "", "name": node.name or "",
                       "x": ext.x, "y": ext.y, "w": ext.width, "h": ext.height,
                       "showing": showing, "wx": wext.x, "wy": wext.y, "ww": wext.width, "wh": wext.height}
            except Exception:
                continue
            print(json.dumps(rec, ensure_ascii=False))


def main(argv):
    if len(argv) >= 3 and argv[1] == "type":
        for ch in argv[2]:
            pyatspi.Registry.generateKeyboardEvent(0, ch, pyatspi.KEY_STRING)
            time.sleep(0.05)
        return 0
    if len(argv) >= 3 and argv[1] == "bounds":
        app = atspi.find_app(argv[2])
        if app is None:
            print(f"pages: no application {argv[2]!r}", file=sys.stderr)
            return 1
        bounds(app, argv[3] if len(argv) > 3 else "")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
