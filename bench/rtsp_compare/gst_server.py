#!/usr/bin/python3
"""gst-rtsp-server serving a live H.264 source at /video1 the way the camera
serves its own: the access units of an Annex-B file pushed into an appsrc at
25 fps (looped), one pipeline shared by every client, and a key frame forced
when a client plays (the pusher jumps to the file's next key frame). Each
frame carries its capture time in an SEI, as rtsp-file-serve -t does.

    gst_server.py FILE.h264
Prints "port=<n>" once listening."""
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402

# Tag of capture-time SEIs (tests/support/file_source.h): 16 bytes, then the
# CLOCK_REALTIME microseconds as 16 hex digits.
SEI_UUID = b"rtsp-capture-ts!"


def access_units(data):
    """Splits an Annex-B H.264 stream into (access unit, is key frame)."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b"\x00\x00\x01", i + 3)
    units = []
    begin, have_slice, key = 0, False, False
    for k, s in enumerate(starts):
        h = s + (4 if data[s + 2] == 0 else 3)
        nal_type = data[h] & 0x1F
        slice_ = 1 <= nal_type <= 5
        first_slice = slice_ and h + 1 < len(data) and data[h + 1] & 0x80
        if have_slice and (not slice_ or first_slice):
            units.append((data[begin:s], key))
            begin, have_slice, key = s, False, False
        if slice_:
            have_slice = True
            key = key or nal_type == 5
    if have_slice:
        units.append((data[begin:], key))
    return units


def with_capture_sei(au):
    us = time.clock_gettime_ns(time.CLOCK_REALTIME) // 1000
    sei = b"\x00\x00\x00\x01\x06\x05\x20" + SEI_UUID + b"%016x" % us + b"\x80"
    i = au.find(b"\x00\x00\x01")
    while i >= 0 and not 1 <= au[i + 3] & 0x1F <= 5:
        i = au.find(b"\x00\x00\x01", i + 3)
    at = len(au) if i < 0 else (i - 1 if i > 0 and au[i - 1] == 0 else i)
    return au[:at] + sei + au[at:]


class LiveSource:
    def __init__(self, units):
        self.units = units
        self.appsrc = None
        self.key_requested = False
        self.lock = threading.Lock()

    def attach(self, appsrc):
        with self.lock:
            self.appsrc = appsrc

    def run(self):
        i = 0
        period = 1 / 25
        due = time.monotonic()
        while True:
            with self.lock:
                if self.key_requested:
                    self.key_requested = False
                    while not self.units[i][1]:
                        i = (i + 1) % len(self.units)
                appsrc = self.appsrc
            if appsrc is not None:
                au = with_capture_sei(self.units[i][0])
                appsrc.emit("push-buffer", Gst.Buffer.new_wrapped(au))
            i = (i + 1) % len(self.units)
            due += period
            time.sleep(max(0.0, due - time.monotonic()))

    def request_key_frame(self, *_):
        with self.lock:
            self.key_requested = True


def main():
    with open(sys.argv[1], "rb") as f:
        source = LiveSource(access_units(f.read()))
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service("0")
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(
        "( appsrc name=src is-live=true do-timestamp=true format=time "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au,framerate=25/1 "
        "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )")
    factory.set_shared(True)
    factory.connect("media-configure",
                    lambda _f, media: source.attach(media.get_element().get_by_name("src")))
    server.connect("client-connected",
                   lambda _s, client: client.connect("play-request", source.request_key_frame))
    server.get_mount_points().add_factory("/video1", factory)
    server.attach(None)
    threading.Thread(target=source.run, daemon=True).start()
    print(f"port={server.get_bound_port()}", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
