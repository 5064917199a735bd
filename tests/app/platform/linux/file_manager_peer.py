"""A stand-in for the desktop's file manager on a private session bus.

Usage: file_manager_peer.py STATE_FILE

Writes "address <bus address>" to STATE_FILE once it serves org.freedesktop.FileManager1.ShowItems,
and appends "show <startup id> <uri> ..." for every call. When STATE_FILE.release appears it gives up
the name (appending "released"), so callers find no file manager. Ends when STATE_FILE is removed.
"""
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, state):
        super().__init__(bus, "/org/freedesktop/FileManager1")
        self.state = state

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        with open(self.state, "a", encoding="utf-8") as f:
            f.write("show " + repr(str(startup_id)) + " " + " ".join(str(u) for u in uris) + "\n")

    @dbus.service.method(NAME, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        with open(self.state, "a", encoding="utf-8") as f:
            f.write("folders " + " ".join(str(u) for u in uris) + "\n")


def main():
    state = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = [dbus.service.BusName(NAME, bus, do_not_queue=True), FileManager(bus, state)]
    with open(state + ".tmp", "w", encoding="utf-8") as f:
        f.write("address " + os.environ["DBUS_SESSION_BUS_ADDRESS"] + "\n")
    os.rename(state + ".tmp", state)
    loop = GLib.MainLoop()

    def still_wanted():
        if not os.path.exists(state):
            loop.quit()
            return False
        if keep and os.path.exists(state + ".release"):
            bus.release_name(NAME)
            keep.clear()
            with open(state, "a", encoding="utf-8") as f:
                f.write("released\n")
        return True

    GLib.timeout_add(100, still_wanted)
    GLib.timeout_add_seconds(120, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
