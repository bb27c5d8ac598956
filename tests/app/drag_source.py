#!/usr/bin/python3
"""A stand-in for a desktop file manager's drag source.

It shows one small window at a given place and, when the user (or xdotool)
drags from it, offers the given files the way GTK file managers do: as
text/uri-list, each path turned into a percent-encoded UTF-8 file:// URI by
GLib, the lines ended by CRLF.

Usage: drag_source.py [--at X,Y] [--host HOST] [--raw] [--list FILE] PATH...

--host writes file://HOST/path URIs instead of file:///path.
--raw offers the paths' bytes unencoded after "file://", as some sources do.
--list FILE offers the paths in FILE too, each ended by a NUL byte: more
  names than a command line can hold.

It prints "ready X Y W H" (the window's place on the screen) once it is
mapped, "dropped ACTION" or "failed" when the drag ends, and exits then.
"""

import os
import sys

# Gdk reads sys.argv when it is imported and refuses arguments that are not
# UTF-8, as names on disk may be; ours are taken aside first.
ARGS = sys.argv[1:]
sys.argv = sys.argv[:1]

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main(argv):
    at = (700, 40)
    host = None
    raw = False
    paths = []
    args = iter(argv)
    for arg in args:
        if arg == "--at":
            x, y = next(args).split(",")
            at = (int(x), int(y))
        elif arg == "--host":
            host = next(args)
        elif arg == "--raw":
            raw = True
        elif arg == "--list":
            with open(next(args), "rb") as names:
                paths += [os.fsdecode(p) for p in names.read().split(b"\0")[:-1]]
        else:
            paths.append(arg)
    # The names are bytes on disk; GLib encodes those bytes, so a name is
    # carried exactly whatever its letters.
    uris = [GLib.filename_to_uri(os.path.abspath(p), host) for p in paths]

    win = Gtk.Window(title="drag source")
    win.set_decorated(False)
    win.set_default_size(160, 120)
    win.move(*at)
    box = Gtk.EventBox()
    box.add(Gtk.Label(label="%d files" % len(uris)))
    win.add(box)

    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK,
                        [Gtk.TargetEntry.new("text/uri-list", 0, 0)],
                        Gdk.DragAction.COPY)

    def on_get(_widget, _context, selection, _info, _time):
        if raw:
            data = b"".join(b"file://" + os.fsencode(os.path.abspath(p)) + b"\r\n" for p in paths)
            selection.set(selection.get_target(), 8, data)
        else:
            selection.set_uris(uris)

    def on_end(_widget, context):
        # drag-end comes after drag-failed when the drop was refused.
        if not state["failed"]:
            action = context.get_selected_action()
            say("dropped " + action.first_value_nick if action else "dropped none")
        GLib.idle_add(Gtk.main_quit)

    def on_failed(_widget, _context, result):
        state["failed"] = True
        say("failed " + result.value_nick)
        return True

    def on_mapped(_widget, _event):
        # Wait for the first frame to be drawn so the pointer lands on a
        # window that already takes input. Report once, however often the
        # window is mapped.
        if not state["reported"]:
            state["reported"] = True
            GLib.timeout_add(100, report)
        return False

    def report():
        x, y = win.get_window().get_origin()[1:]
        alloc = win.get_allocation()
        say("ready %d %d %d %d" % (x, y, alloc.width, alloc.height))
        return False

    state = {"failed": False, "reported": False}
    box.connect("drag-data-get", on_get)
    box.connect("drag-end", on_end)
    box.connect("drag-failed", on_failed)
    win.connect("map-event", on_mapped)
    win.connect("destroy", Gtk.main_quit)
    win.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main(ARGS))
