#!/usr/bin/python3
"""A small AT-SPI client for the desktop tests: what a screen reader sees of tovra.

  atspi.py dump APP            every node: role, name, description (one JSON object a line)
  atspi.py press APP NAME      runs the default action of the push button named NAME
  atspi.py keys APP COMBO...   types key combinations such as ctrl+n or F5
  atspi.py dblclick APP NAME   double-clicks the middle of the push button named NAME with
                               the mouse (two real clicks, as a user's double click)
  atspi.py hover APP PREFIX    moves the pointer, without a button, over the middle of every
                               list item whose name starts with PREFIX, there and back
  atspi.py click APP PREFIX    clicks the middle of the first such list item with the mouse
  atspi.py buttons APP         every visible push button with a size and the window around it, one JSON
                               object a line: name, x, y, w, h, and the frame's extents

The application is looked up by its accessible name (the program name) for up to
30 seconds and a button for up to 10; the exit status is 1 when either is not found.
"""
import json
import sys
import time

import pyatspi


def find_app(name, limit=30.0):
    end = time.time() + limit
    while time.time() < end:
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == name:
                return app
        time.sleep(0.3)
    return None


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    # The window changes while it is walked (rows added, a page swapped): a node
    # that went away is skipped, not an error.
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def dump(app):
    for node in walk(app):
        try:
            rec = {"role": node.getRoleName(), "name": node.name or "", "description": node.description or ""}
        except Exception:
            continue
        print(json.dumps(rec, ensure_ascii=False))


def press(app, name, limit=10.0):
    # The button may still be on its way in; look again for a while.
    end = time.time() + limit
    while True:
        for node in walk(app):
            try:
                if node.name == name and node.getRole() in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON):
                    node.queryAction().doAction(0)
                    return True
            except Exception:  # no action, or gone while walking
                continue
        if time.time() >= end:
            return False
        time.sleep(0.3)


def dblclick(app, name, limit=10.0):
    end = time.time() + limit
    while True:
        for node in walk(app):
            try:
                if node.name == name and node.getRole() == pyatspi.ROLE_PUSH_BUTTON:
                    ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    if ext.width <= 0 or ext.height <= 0:
                        continue
                    x, y = ext.x + ext.width // 2, ext.y + ext.height // 2
                    pyatspi.Registry.generateMouseEvent(x, y, "abs")
                    time.sleep(0.3)
                    pyatspi.Registry.generateMouseEvent(x, y, "b1d")
                    return True
            except Exception:
                continue
        if time.time() >= end:
            return False
        time.sleep(0.3)


def item_centres(app, prefix, limit=10.0):
    end = time.time() + limit
    while True:
        points = []
        for node in walk(app):
            try:
                if node.getRole() == pyatspi.ROLE_LIST_ITEM and node.name.startswith(prefix):
                    ext = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    if ext.width > 0 and ext.height > 0:
                        points.append((ext.x + ext.width // 2, ext.y + ext.height // 2))
            except Exception:
                continue
        if points or time.time() >= end:
            return points
        time.sleep(0.3)


def hover(app, prefix):
    points = item_centres(app, prefix)
    for x, y in points + points[::-1]:
        pyatspi.Registry.generateMouseEvent(x, y, "abs")
        time.sleep(0.3)
    return bool(points)


def click(app, prefix):
    points = item_centres(app, prefix)
    if not points:
        return False
    x, y = points[0]
    pyatspi.Registry.generateMouseEvent(x, y, "abs")
    time.sleep(0.3)
    pyatspi.Registry.generateMouseEvent(x, y, "b1c")
    return True


def buttons(app):
    # Window coordinates: GTK cannot tell where its window is on an X screen.
    frame = None
    for node in walk(app):
        try:
            role = node.getRole()
            if role == pyatspi.ROLE_FRAME and frame is None:
                e = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
                frame = (e.x, e.y, e.width, e.height)
                continue
            if role not in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON):
                continue
            # GTK 4.8 reports no "showing"; a widget of a page not shown has no size.
            if not node.getState().contains(pyatspi.STATE_VISIBLE):
                continue
            e = node.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
            if e.width <= 0 or e.height <= 0:
                continue
            print(json.dumps({"name": node.name or "", "x": e.x, "y": e.y, "w": e.width, "h": e.height,
                              "frame": list(frame) if frame else None}, ensure_ascii=False))
        except Exception as err:  # gone while walking
            print(f"atspi: {err}", file=sys.stderr)
            continue


MODS = {"ctrl": 1 << 2, "shift": 1 << 0}


def keys(combos):
    from gi.repository import Gdk  # noqa: only for the key names

    for combo in combos:
        *mods, key = combo.split("+")
        mask = 0
        for m in mods:
            mask |= MODS[m]
        sym = Gdk.keyval_from_name(key)
        if mask:
            pyatspi.Registry.generateKeyboardEvent(mask, None, pyatspi.KEY_LOCKMODIFIERS)
        pyatspi.Registry.generateKeyboardEvent(sym, None, pyatspi.KEY_SYM)
        if mask:
            pyatspi.Registry.generateKeyboardEvent(mask, None, pyatspi.KEY_UNLOCKMODIFIERS)
        time.sleep(0.3)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, app_name = argv[1], argv[2]
    if cmd == "keys":
        import gi

        gi.require_version("Gdk", "4.0")
        keys(argv[3:])
        return 0
    app = find_app(app_name)
    if app is None:
        print(f"atspi: no application {app_name!r} on the accessibility bus", file=sys.stderr)
        return 1
    if cmd == "dump":
        dump(app)
        return 0
    if cmd == "buttons":
        buttons(app)
        return 0
    if cmd in ("hover", "click"):
        if (hover if cmd == "hover" else click)(app, argv[3]):
            return 0
        print(f"atspi: no list item {argv[3]!r}", file=sys.stderr)
        return 1
    if cmd == "dblclick":
        if dblclick(app, argv[3]):
            return 0
        print(f"atspi: no button {argv[3]!r}", file=sys.stderr)
        return 1
    if cmd == "press":
        if press(app, argv[3]):
            return 0
        print(f"atspi: no button {argv[3]!r}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
