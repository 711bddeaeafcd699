#!/usr/bin/python3
"""The installed thumbnailer as two file-manager services run it, on every file of a folder.

Usage: thumbnailers.py gnome|tumbler MODELS EXPECTED [PICTURES]

gnome:   GNOME's thumbnail factory (GnomeDesktop.DesktopThumbnailFactory), which runs the
         thumbnailers of /usr/share/thumbnailers under bubblewrap, as Nautilus does.
tumbler: tumbler's org.freedesktop.thumbnails.Thumbnailer1 on the session bus: Queue, then
         its Ready and Error signals until Finished.

EXPECTED names, one a line, the files that must get a thumbnail; every other file must fail.
Prints each file's outcome and "N made, N not made"; exits 1 when an outcome is not the expected
one or a thumbnail is no 128 x 128 PNG with an alpha channel. With PICTURES, each thumbnail is
copied there as NAME.png.
"""
import os
import shutil
import sys

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

NORMAL = 128


def content_type(path):
    return Gio.File.new_for_path(path).query_info("standard::content-type", 0, None).get_content_type()


def gnome(paths):
    """{path: (thumbnail file or None, reason)} from GNOME's factory."""
    gi.require_version("GnomeDesktop", "3.0")
    from gi.repository import GnomeDesktop

    factory = GnomeDesktop.DesktopThumbnailFactory.new(GnomeDesktop.DesktopThumbnailSize.NORMAL)
    outcome = {}
    for path in paths:
        f = Gio.File.new_for_path(path)
        info = f.query_info("standard::content-type,time::modified", 0, None)
        mime, mtime, uri = info.get_content_type(), info.get_attribute_uint64("time::modified"), f.get_uri()
        if not factory.can_thumbnail(uri, mime, mtime):
            outcome[path] = (None, "no thumbnailer for " + mime)
            continue
        try:
            factory.save_thumbnail(factory.generate_thumbnail(uri, mime, None), uri, mtime, None)
            outcome[path] = (factory.lookup(uri, mtime), mime)
        except GLib.Error as e:
            outcome[path] = (None, e.message)
    return outcome


def tumbler(paths):
    """{path: (thumbnail file or None, reason)} from tumbler over D-Bus."""
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    proxy = Gio.DBusProxy.new_sync(bus, 0, None, "org.freedesktop.thumbnails.Thumbnailer1",
                                   "/org/freedesktop/thumbnails/Thumbnailer1",
                                   "org.freedesktop.thumbnails.Thumbnailer1", None)
    uris = [Gio.File.new_for_path(p).get_uri() for p in paths]
    mimes = [content_type(p) for p in paths]
    ready, errors, handle = set(), {}, []
    loop = GLib.MainLoop()

    def on_signal(_proxy, _sender, signal, params):
        if signal == "Ready":
            ready.update(params[1])
        elif signal == "Error":  # (handle, failed URIs, code, message)
            errors.update({uri: params[3] for uri in params[1]})
        elif signal == "Finished" and handle and params[0] == handle[0]:
            loop.quit()

    proxy.connect("g-signal", on_signal)
    handle.append(proxy.call_sync("Queue", GLib.Variant("(asasssu)", (uris, mimes, "normal", "default", 0)),
                                  0, -1, None).unpack()[0])
    timed_out = []
    GLib.timeout_add_seconds(120, lambda: timed_out.append(True) or loop.quit())
    loop.run()
    if timed_out:
        sys.exit("tumbler: no Finished signal within 120 s")
    cache = os.path.join(GLib.get_user_cache_dir(), "thumbnails", "normal")
    outcome = {}
    for path, uri, mime in zip(paths, uris, mimes):
        name = GLib.compute_checksum_for_string(GLib.ChecksumType.MD5, uri, -1) + ".png"
        if uri in ready:
            outcome[path] = (os.path.join(cache, name), mime)
        else:
            outcome[path] = (None, errors.get(uri, "no Ready or Error signal"))
    return outcome


def main():
    consumer, models, expected_list = sys.argv[1:4]
    pictures = sys.argv[4] if len(sys.argv) > 4 else None
    with open(expected_list) as f:
        expected = set(f.read().split())
    paths = sorted(os.path.join(models, n) for n in os.listdir(models))
    outcome = (gnome if consumer == "gnome" else tumbler)(paths)
    made = faults = 0
    for path in paths:
        name = os.path.basename(path)
        thumbnail, reason = outcome[path]
        fault = ""
        if thumbnail:
            made += 1
            picture = GdkPixbuf.Pixbuf.new_from_file(thumbnail)
            if (picture.get_width(), picture.get_height(), picture.get_has_alpha()) != (NORMAL, NORMAL, True):
                fault = " (not a 128 x 128 picture with alpha)"
            if pictures:
                shutil.copy(thumbnail, os.path.join(pictures, name + ".png"))
        if (thumbnail is not None) != (name in expected):
            fault += " (expected %s)" % ("a thumbnail" if name in expected else "none")
        faults += bool(fault)
        print("%s: %s %s: %s%s" % (consumer, "made" if thumbnail else "failed", name, reason, fault))
    print("%s: %d made, %d not made" % (consumer, made, len(paths) - made))
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
