#!/usr/bin/python3
"""A desktop notice service on the session bus it is given, for the tests:
each Notify call's title and body are appended to a file, one JSON line each.

Usage: fake_notices.py OUT_FILE   (with DBUS_SESSION_BUS_ADDRESS set)
"""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
</interface></node>"""


def main():
    out = sys.argv[1]
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def on_call(conn, sender, path, iface, method, params, invocation):
        app, _, _, title, body = params.unpack()[:5]
        with open(out, "a") as f:
            f.write(json.dumps({"app": app, "title": title, "body": body}) + "\n")
        invocation.return_value(GLib.Variant("(u)", (1,)))

    def on_bus(conn, name):
        conn.register_object("/org/freedesktop/Notifications", info, on_call, None, None)

    def on_name(conn, name):
        with open(out + ".ready", "w") as f:
            f.write("ready\n")

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_bus,
                     on_name, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
