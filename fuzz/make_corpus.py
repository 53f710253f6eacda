#!/usr/bin/env python3
# Writes the seed corpus of both framing fuzz targets, one file per edge case the tests name,
# in the input layout of fuzz/framing_driver.hpp. Rewrites the seed-* files only: regression-*
# inputs, each of which once found a fault, stay as they are. Run from anywhere.
# SPDX-License-Identifier: MIT
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
READ_SIZES = {"list_framing_fuzz": 420000, "table_framing_fuzz": 120000}

PARTIAL = 1  # setup bit 0: sends take part of what they are offered
WRAP = 1 << 1  # setup bits 1-2 = 1: the first id is 2147483645, so ids pass 2147483647
LOWEST = 2 << 1  # the first id is -2147483648, the longest prefix


def read(client, data):
    """One read of `data` from `client`, with the narrowest length field that holds it."""
    n = len(data)
    if n < 256:
        return bytes([client | 0 << 2, n]) + data
    if n < 65536:
        return bytes([client | 3 << 2]) + n.to_bytes(2, "little") + data
    return bytes([client | 4 << 2]) + n.to_bytes(3, "little") + data


def repeat(client, n, pattern):
    """One read of `n` bytes from `client`: `pattern` over and over."""
    return bytes([client | 5 << 2]) + n.to_bytes(3, "little") + bytes([len(pattern)]) + pattern


def leave(client):
    """The client leaves; given again once it has left, a newcomer takes its place."""
    return bytes([client | 6 << 2])


END = bytes([7 << 2])  # the pass ends: what is held goes out


class Setup(bytes):
    """A whole input: the setup byte, then the events."""


def with_setup(flags, events):
    return Setup(bytes([flags]) + events)


def seeds(read_size):
    s = {}
    # Runs without a line feed around the 1,023 bytes a pending line holds, finished later.
    for n in (1022, 1023, 1024, 1025, 2046, 2047):
        s[f"run-{n}-no-lf"] = read(1, b"r" * n) + END + read(1, b"\n")
        s[f"run-{n}-then-lf"] = read(1, b"r" * n + b"\n")
    s["run-1023-then-more"] = read(1, b"r" * 1023) + END + read(1, b"s") + read(1, b"\n")
    s["run-1022-zero-at-end"] = read(1, b"r" * 1022 + b"\0") + read(1, b"tt\n")
    s["run-1023-over-two-reads"] = read(1, b"r" * 600) + read(1, b"q" * 423) + read(1, b"\n")
    # Lines split over reads, within a pass and across passes.
    s["split-line"] = read(0, b"hel") + read(0, b"lo\n")
    s["split-line-passes"] = read(0, b"hel") + END + read(2, b"x\n") + END + read(0, b"lo\n")
    s["split-line-three-clients"] = (read(0, b"aa") + read(1, b"bb") + read(2, b"cc") +
                                     read(1, b"B\n") + read(0, b"A\n") + read(2, b"C\n"))
    # Zero bytes before and after line feeds, alone, and a pending zero written over later.
    s["zero-before-lf"] = read(1, b"ab\0cd\nef\n")
    s["zero-after-lf"] = read(1, b"ab\n\0cd\n")
    s["zero-first"] = read(1, b"\0abc\n")
    s["zero-alone"] = read(1, b"\0")
    s["zero-then-more"] = read(1, b"\0") + read(1, b"abc\n")
    s["zero-pending-then-more"] = read(1, b"abc\0def") + read(1, b"X") + END + read(1, b"\n")
    s["zero-pending-lf-same-read"] = read(1, b"abc\0def") + read(1, b"X\n")
    s["zero-pending-in-pieces"] = read(1, b"abc") + read(1, b"\0") + read(1, b"de\n")
    s["zero-pending-past-end"] = read(1, b"abcdefgh\0") + read(1, b"\0\0\0") + read(1, b"yz\n")
    # Carriage returns are content.
    s["cr-before-lf"] = read(1, b"a\r\n")
    s["cr-mixed"] = read(1, b"\r\r\n\r") + read(1, b"\r") + read(1, b"\n")
    s["cr-alone"] = read(1, b"\r")
    # Empty lines.
    s["empty-lines"] = read(1, b"\n\n\n") + read(2, b"\n") + read(1, b"\n")
    # Reads as long as the relay's: line feeds only, no line feed at all, short lines.
    s["lf-flood"] = repeat(1, read_size, b"\n")
    s["no-lf-flood"] = repeat(1, read_size, b"x") + END + read(1, b"\n")
    s["short-lines-flood"] = repeat(1, read_size, b"ab\n") + repeat(2, read_size, b"a\0\r\n")
    s["long-lines-flood"] = repeat(0, read_size, b"y" * 200 + b"\n") + read(3, b"after\n")
    s["lf-flood-partial"] = with_setup(PARTIAL, repeat(1, read_size, b"\n"))
    # Departures: with a pending line, then the others talk; a newcomer in its place.
    s["leave-pending"] = read(1, b"pending") + leave(1) + read(0, b"still here\n")
    s["leave-pending-rejoin"] = (read(1, b"pending") + END + leave(1) + leave(1) +
                                 read(1, b"new\n") + read(2, b"x\n"))
    s["leave-mid-pass"] = read(0, b"held\n") + read(2, b"also\n") + leave(3) + read(0, b"after\n")
    s["leave-all"] = leave(0) + leave(1) + leave(2) + read(3, b"alone\n") + leave(3) + leave(3)
    s["read-after-leave"] = leave(2) + read(2, b"back\n") + read(0, b"hi\n")
    # Ids past 2147483647, and the longest prefix.
    s["id-wrap"] = with_setup(WRAP, read(3, b"a\n") + leave(3) + leave(3) + leave(0) +
                              read(0, b"b\n") + read(3, b"c\n"))
    s["id-lowest"] = with_setup(LOWEST, read(0, b"m" * 1030 + b"\n") + read(1, b"n\n"))
    # Many short reads in one pass, from clients taking turns: more held texts than a send has
    # pieces for.
    s["turns-in-one-pass"] = b"".join(read(k % 2, b"t") for k in range(1100))
    s["turns-in-one-pass-partial"] = with_setup(PARTIAL, b"".join(
        read(k % 3, b"t\n" if k % 5 else b"u") for k in range(1100)))
    # Everybody busy with unfinished lines, sends taken in parts.
    s["four-clients-partial"] = with_setup(PARTIAL, b"".join(
        read(k % 4, bytes([97 + k % 26]) * (k * 37 % 1500) + (b"\n" if k % 3 == 0 else b""))
        for k in range(40)) + END)
    return s


def main():
    for target, read_size in READ_SIZES.items():
        folder = HERE / "corpus" / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.glob("seed-*"):
            old.unlink()
        made = seeds(read_size)
        for name, data in made.items():
            if not isinstance(data, Setup):
                data = with_setup(0, data)
            (folder / f"seed-{name}").write_bytes(data)
        print(f"{folder}: {len(made)} seeds")


if __name__ == "__main__":
    main()
