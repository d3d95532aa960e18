#!/usr/bin/python3
"""A small window from which a file can be dragged, as from a file manager.

  file_drag_source.py PATH   shows a window titled "drag-source" whose label, when
                             dragged, offers PATH as a file list; prints "ready"
"""
import sys

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, Gio, Gtk  # noqa: E402


def main(argv):
    path = argv[1]
    app = Gtk.Application()

    def prepare(_src, _x, _y):
        files = Gdk.FileList.new_from_list([Gio.File.new_for_path(path)])
        return Gdk.ContentProvider.new_for_value(files)

    def activate(a):
        win = Gtk.ApplicationWindow(application=a, title="drag-source")
        win.set_default_size(200, 80)
        label = Gtk.Label(label="ziehen")
        src = Gtk.DragSource()
        src.set_actions(Gdk.DragAction.COPY)
        src.connect("prepare", prepare)
        label.add_controller(src)
        win.set_child(label)
        win.present()
        print("ready", flush=True)

    app.connect("activate", activate)
    return app.run([])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
