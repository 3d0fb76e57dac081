#!/usr/bin/python3
"""RTSP clients over TCP-interleaved: measures the time from sending PLAY to
the last packet of the first complete H.264 key frame, then keeps reading
for a while so the server's CPU can be measured. Frames that carry their
capture time in an SEI (tests/support/file_source.h) give the latency from
capture to the arrival of the frame's last packet.

    rtsp_probe.py URL CLIENTS HOLD_SECONDS
Prints one line per client: "first_frame_ms=<n> bytes=<n> latency_ms=<a>,<b>,...",
and "playing" on stderr once every client has had its first key frame (or
given up), so the server's CPU can be sampled while all of them stream."""
import socket
import sys
import threading
import time


def request(sock, buf, method, url, cseq, extra=""):
    sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {cseq}\r\n{extra}\r\n".encode())
    while True:
        while buf and buf[0:1] == b"$":
            if len(buf) < 4:
                break
            n = 4 + int.from_bytes(buf[2:4], "big")
            if len(buf) < n:
                break
            del buf[:n]
        end = buf.find(b"\r\n\r\n")
        if end >= 0 and buf[0:1] != b"$":
            head = buf[:end].decode(errors="replace")
            length = 0
            headers = {}
            for line in head.split("\r\n")[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            length = int(headers.get("content-length", "0"))
            while len(buf) < end + 4 + length:
                buf += sock.recv(65536)
            body = bytes(buf[end + 4:end + 4 + length]).decode(errors="replace")
            del buf[:end + 4 + length]
            return int(head.split(" ")[1]), headers, body
        data = sock.recv(65536)
        if not data:
            raise RuntimeError("connection closed")
        buf += data


SEI_UUID = b"rtsp-capture-ts!"


def capture_us(nal):
    """Capture time carried by an SEI NAL unit, or None."""
    at = nal.find(SEI_UUID)
    if nal[0] & 0x1F != 6 or at < 0 or len(nal) < at + 32:
        return None
    return int(nal[at + 16:at + 32], 16)


def nal_units(payload):
    """The NAL units (or fragment starts) of an RTP payload."""
    if payload[0] & 0x1F != 24:  # all but STAP-A carry one
        return [payload]
    units, pos = [], 1
    while pos + 2 <= len(payload):
        size = int.from_bytes(payload[pos:pos + 2], "big")
        units.append(payload[pos + 2:pos + 2 + size])
        pos += 2 + size
    return [u for u in units if u]


def client(url, hold, results, index, started):
    host_port = url.split("/")[2]
    host, _, port = host_port.partition(":")
    sock = socket.create_connection((host, int(port or 554)), timeout=15)
    buf = bytearray()
    _, _, sdp = request(sock, buf, "DESCRIBE", url, 1, "Accept: application/sdp\r\n")
    control = "trackID=0"
    in_video = False
    for line in sdp.splitlines():
        if line.startswith("m="):
            in_video = line.startswith("m=video")
        elif in_video and line.startswith("a=control:"):
            control = line[len("a=control:"):]
    setup_url = control if control.startswith("rtsp://") else url.rstrip("/") + "/" + control
    code, headers, _ = request(sock, buf, "SETUP", setup_url, 2,
                               "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
    session = headers.get("session", "").split(";")[0]
    t0 = time.monotonic()
    request(sock, buf, "PLAY", url, 3, f"Session: {session}\r\nRange: npt=0.000-\r\n")
    first_ms = None
    key_in_au = False
    captured = None
    latencies = []
    received = 0
    deadline = None
    while True:
        while len(buf) >= 4 and buf[0:1] == b"$":
            n = 4 + int.from_bytes(buf[2:4], "big")
            if len(buf) < n:
                break
            pkt = bytes(buf[4:n])
            channel = buf[1]
            del buf[:n]
            received += n
            if channel != 0 or len(pkt) < 14:
                continue
            for nal in nal_units(pkt[12:]):
                nal_type = nal[0] & 0x1F
                if nal_type == 28 and len(nal) > 1:  # FU-A
                    nal_type = nal[1] & 0x1F
                key_in_au = key_in_au or nal_type == 5
                captured = capture_us(nal) or captured
            if pkt[1] & 0x80:  # end of an access unit
                if first_ms is None and key_in_au:
                    first_ms = (time.monotonic() - t0) * 1000
                    deadline = time.monotonic() + hold
                    started.release()
                if first_ms is not None and captured is not None:
                    arrived = time.clock_gettime_ns(time.CLOCK_REALTIME) // 1000
                    latencies.append((arrived - captured) / 1000)
                key_in_au = False
                captured = None
        if deadline is not None and time.monotonic() >= deadline:
            break
        if buf[0:1] not in (b"$", b""):  # a reply or request from the server
            end = buf.find(b"\r\n\r\n")
            if end >= 0:
                del buf[:end + 4]
                continue
        data = sock.recv(65536)
        if not data:
            break
        buf += data
    try:
        request(sock, buf, "TEARDOWN", url, 4, f"Session: {session}\r\n")
    except (OSError, RuntimeError):
        pass
    sock.close()
    results[index] = (first_ms, received, latencies)


def main():
    url, clients, hold = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    results = [None] * clients
    started = threading.Semaphore(0)
    threads = [threading.Thread(target=client, args=(url, hold, results, i, started)) for i in range(clients)]
    for t in threads:
        t.start()
    waiting = clients
    while waiting and any(t.is_alive() for t in threads):
        if started.acquire(timeout=0.05):
            waiting -= 1
    print("playing", file=sys.stderr, flush=True)
    for t in threads:
        t.join()
    for first_ms, received, latencies in results:
        print(f"first_frame_ms={first_ms if first_ms is None else round(first_ms, 1)} bytes={received} "
              f"latency_ms={','.join(f'{v:.2f}' for v in latencies)}")


if __name__ == "__main__":
    main()
