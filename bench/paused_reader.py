#!/usr/bin/env python3
"""A relay client as a Python program with pauses reads: 64 KiB at a time, idle PAUSE_MS of
every 500 ms, writing what it got to a file as it comes. attack_probe's honest mode runs it."""
# SPDX-License-Identifier: MIT

import socket
import sys
import time

CYCLE = 0.5
CHUNK = 64 * 1024


def main() -> int:
    if len(sys.argv) != 5:
        print(
            "usage: paused_reader.py PORT PAUSE_MS OUTPUT SECONDS\n"
            "Connects to 127.0.0.1:PORT and, every 500 ms, reads for 500 - PAUSE_MS ms and sleeps\n"
            "PAUSE_MS ms; writes what it read to OUTPUT; stops at end of stream, at a reset or\n"
            "after SECONDS.",
            file=sys.stderr,
        )
        return 2
    port, pause, output, seconds = (
        int(sys.argv[1]),
        int(sys.argv[2]) / 1000.0,
        sys.argv[3],
        float(sys.argv[4]),
    )
    end = time.monotonic() + seconds
    with socket.create_connection(("127.0.0.1", port)) as sock, open(output, "wb", buffering=0) as out:
        while time.monotonic() < end:
            cycle_start = time.monotonic()
            reading_until = cycle_start + CYCLE - pause
            while (left := reading_until - time.monotonic()) > 0:
                sock.settimeout(left)
                try:
                    data = sock.recv(CHUNK)
                except socket.timeout:
                    break
                except OSError:
                    return 0
                if not data:
                    return 0
                out.write(data)
            if pause > 0:
                time.sleep(max(0.0, cycle_start + CYCLE - time.monotonic()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
