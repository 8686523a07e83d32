#!/usr/bin/python3
# Recording stand-ins for the desktop services the node talks to: logind's
# Inhibit on the "system" bus, the portal's FileChooser and FileManager1 on
# the session bus. Each call and each released lock is written to the log
# file as one JSON line; "ready" is written once every name is owned.
#
#   desktop_services.py --log FILE [--system ADDR] [--session ADDR]
#       [--portal choose:/path|cancel|fail|vanish] [--no-filemanager]
import argparse
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

args = argparse.ArgumentParser()
args.add_argument("--log", required=True)
args.add_argument("--system")
args.add_argument("--session")
args.add_argument("--portal", default="")
args.add_argument("--no-filemanager", action="store_true")
args.add_argument("--watcher", action="store_true")
opts = args.parse_args()

DBusGMainLoop(set_as_default=True)
loop = GLib.MainLoop()
log = open(opts.log, "a", buffering=1)


def record(**entry):
    log.write(json.dumps(entry) + "\n")


def plain(v):
    if isinstance(v, (dbus.Array, list)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, dbus.ObjectPath):
        return str(v)
    if isinstance(v, dbus.String):
        return str(v)
    return v


class Logind(dbus.service.Object):
    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        record(call="Inhibit", args=[str(what), str(who), str(why), str(mode)])

        def hup(fd, cond):
            record(event="released", what=str(what))
            os.close(fd)
            return False

        GLib.io_add_watch(r, GLib.IO_HUP | GLib.IO_ERR, hup)
        fd = dbus.types.UnixFd(w)
        os.close(w)
        return fd


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class Portal(dbus.service.Object):
    def __init__(self, conn, path, mode):
        super().__init__(conn, path)
        self.conn = conn
        self.mode = mode
        self.requests = []

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        options = plain(options)
        if "current_folder" in options:
            options["current_folder"] = bytes(options["current_folder"]).rstrip(b"\0").decode()
        record(call="OpenFile", title=str(title), options=options)
        if self.mode == "fail":
            raise dbus.exceptions.DBusException("the chooser broke", name="org.freedesktop.DBus.Error.Failed")
        token = options.get("handle_token", "t")
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        req = Request(self.conn, path)
        self.requests.append(req)

        def answer():
            if self.mode == "cancel":
                req.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            elif self.mode == "vanish":
                loop.quit()
            elif self.mode.startswith("choose:"):
                uri = "file://" + self.mode[len("choose:"):]
                req.Response(dbus.UInt32(0), dbus.Dictionary({"uris": dbus.Array([uri], signature="s")},
                                                              signature="sv"))
            elif self.mode.startswith("uri:"):
                req.Response(dbus.UInt32(0), dbus.Dictionary(
                    {"uris": dbus.Array([self.mode[len("uri:"):]], signature="s")}, signature="sv"))
            return False

        # Answer after the reply has gone out, as a real dialog does.
        GLib.timeout_add(50, answer)
        return dbus.ObjectPath(path)


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup):
        record(call="ShowFolders", uris=[str(u) for u in uris])


class Watcher(dbus.service.Object):
    def __init__(self, conn, path):
        super().__init__(conn, path)
        self.items = []

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        record(call="RegisterStatusNotifierItem", service=str(service), sender=str(sender))
        self.items.append(str(service))

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return dbus.Array(self.items, signature="s")
        if prop == "IsStatusNotifierHostRegistered":
            return True
        if prop == "ProtocolVersion":
            return dbus.Int32(0)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")


names = []
if opts.system:
    system = dbus.bus.BusConnection(opts.system)
    names.append(dbus.service.BusName("org.freedesktop.login1", system))
    Logind(system, "/org/freedesktop/login1")
if opts.session:
    session = dbus.bus.BusConnection(opts.session)
    if opts.portal:
        names.append(dbus.service.BusName("org.freedesktop.portal.Desktop", session))
        Portal(session, "/org/freedesktop/portal/desktop", opts.portal)
    if opts.watcher:
        names.append(dbus.service.BusName("org.kde.StatusNotifierWatcher", session))
        Watcher(session, "/StatusNotifierWatcher")
    if not opts.no_filemanager:
        names.append(dbus.service.BusName("org.freedesktop.FileManager1", session))
        FileManager(session, "/org/freedesktop/FileManager1")

record(event="ready")
loop.run()
