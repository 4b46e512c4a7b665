#!/usr/bin/env python3
"""A tray host for the desktop suites, on the session bus.

  status-notifier.py watcher       owns org.kde.StatusNotifierWatcher, reports a host, and
                                   prints one JSON line per registered item and per tray
                                   signal (LayoutUpdated, NewIcon, NewTitle) it sees
  status-notifier.py props DEST PATH         the item's properties as JSON
  status-notifier.py layout DEST MENU        the whole menu as JSON
  status-notifier.py click DEST MENU ID      sends the "clicked" event to one menu item
"""
import json
import sys
import time

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def say(record):
    print(json.dumps(record), flush=True)


def watcher():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    items = []
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # Indicators register an object path; the item lives at the caller's name.
            if service.startswith("/"):
                name, item_path = sender, service
            else:
                name, item_path = service, "/StatusNotifierItem"
            items.append(name + item_path)
            connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + item_path,)))
            say({"event": "registered", "dest": name, "path": item_path})
        invocation.return_value(None)

    def on_get(connection, sender, path, interface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def on_signal(connection, sender, path, interface, signal, params):
        say({"event": signal, "dest": sender, "path": path})

    for interface, signal in (("com.canonical.dbusmenu", "LayoutUpdated"),
                              ("org.kde.StatusNotifierItem", "NewIcon"),
                              ("org.kde.StatusNotifierItem", "NewTitle")):
        bus.signal_subscribe(None, interface, signal, None, None, Gio.DBusSignalFlags.NONE, on_signal)

    def on_name(connection, name):
        say({"event": "ready"})

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   on_name, None)
    GLib.MainLoop().run()


def call(dest, path, interface, method, params, reply):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    return bus.call_sync(dest, path, interface, method, params, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()


def props(dest, path):
    (values,) = call(dest, path, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
    say({k: v for k, v in values.items() if isinstance(v, (str, int, bool))})


def item(node):
    number, properties, children = node
    out = {"id": number}
    for key, value in properties.items():
        out[key] = value
    out["children"] = [item(child) for child in children]
    return out


def layout(dest, menu):
    revision, root = call(dest, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    say({"revision": revision, "root": item(root)})


def click(dest, menu, number):
    call(dest, menu, "com.canonical.dbusmenu", "Event",
         GLib.Variant("(isvu)", (int(number), "clicked", GLib.Variant("i", 0), int(time.time()))), "()")
    say({"clicked": int(number)})


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "watcher":
        watcher()
    elif command == "props":
        props(sys.argv[2], sys.argv[3])
    elif command == "layout":
        layout(sys.argv[2], sys.argv[3])
    elif command == "click":
        click(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown command " + command)
