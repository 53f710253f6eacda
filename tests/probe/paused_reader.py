#!/usr/bin/env python3
"""A relay client as a Python program with pauses reads: 64 KiB at a time, idle PAUSE_MS of
every 500 ms, writing what it got to a file as it comes. attack_probe's honest mode runs it."""
# SPDX-License-Identifier: MIT
import socket
import sys
import time

if len(sys.argv) != 5:
    sys.exit("usage: paused_reader.py PORT PAUSE_MS OUTPUT SECONDS (ends at end of stream or reset)")
port, pause, seconds = int(sys.argv[1]), int(sys.argv[2]) / 1000, float(sys.argv[4])
end = time.monotonic() + seconds
with socket.create_connection(("127.0.0.1", port)) as sock, open(sys.argv[3], "wb", 0) as out:
    while time.monotonic() < end:
        cycle_end = time.monotonic() + 0.5
        while (left := cycle_end - pause - time.monotonic()) > 0:
            sock.settimeout(left)
            try:
                data = sock.recv(64 * 1024)
            except socket.timeout:
                break
            except OSError:  # a reset: the server cut this reader off
                sys.exit(0)
            if not data:
                sys.exit(0)
            out.write(data)
        time.sleep(max(0.0, cycle_end - time.monotonic()))
