#!/usr/bin/python3
"""A stand-in notification server on the session bus for the desktop tests.

  notify_stub.py DIR

Owns org.freedesktop.Notifications, writes every Notify call to DIR/notes as one
JSON object a line ({"id", "replaces_id", "app_name", "summary", "body",
"actions"}), and DIR/ready once the name is owned. When DIR/click appears it is
removed and the last notification's default action is invoked, as a user's
click on it would.
"""
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""

PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


def main(argv):
    out_dir = argv[1]
    state = {"next": 1, "last": 0, "conn": None}

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, _icon, summary, body, actions, _hints, _timeout = params.unpack()
            nid = replaces if replaces else state["next"]
            if not replaces:
                state["next"] += 1
            state["last"] = nid
            rec = {"id": nid, "replaces_id": replaces, "app_name": app, "summary": summary, "body": body,
                   "actions": list(actions)}
            with open(os.path.join(out_dir, "notes"), "a", encoding="utf-8") as f:
                f.write(json.dumps(rec, ensure_ascii=False) + "\n")
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stub", "tests", "1", "1.2")))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_bus(conn, _name):
        state["conn"] = conn
        node = Gio.DBusNodeInfo.new_for_xml(XML)
        conn.register_object(PATH, node.interfaces[0], on_call, None, None)

    def on_name(_conn, _name):
        open(os.path.join(out_dir, "ready"), "w").close()

    def on_lost(_conn, _name):
        print("notify_stub: name not owned", file=sys.stderr)
        loop.quit()

    def check_click():
        click = os.path.join(out_dir, "click")
        if os.path.exists(click) and state["conn"] is not None and state["last"]:
            os.remove(click)
            state["conn"].emit_signal(None, PATH, IFACE, "ActionInvoked",
                                      GLib.Variant("(us)", (state["last"], "default")))
        return True

    Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.timeout_add(200, check_click)
    loop = GLib.MainLoop()
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
