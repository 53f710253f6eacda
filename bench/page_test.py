#!/usr/bin/env python3
# Checks of bench/page on a made-up data file: medians over the runs, each relay's ceiling at its
# own batch, targets met or not by the figures, and a page that holds no raw line nor path.
# SPDX-License-Identifier: MIT
import importlib.machinery
import importlib.util
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
loader = importlib.machinery.SourceFileLoader("page", str(HERE / "page"))
page = importlib.util.module_from_spec(importlib.util.spec_from_loader("page", loader))
loader.exec_module(page)


def run(server, n, s, per_s, rep=1, **kw):
    f = dict(server=server, rep=rep, clients=n, senders=s, rate="max", quickack=0, lost=0,
             lost_pct=0, dup=0, ooo=0, corrupt=0, cutoff=0, secs=4, deliveries_per_s=per_s,
             p50_ms=1, p99_ms=2, cpu_s_per_M=0.01, rss_kb=3000, load_cpu_s=8, server_cpu_s=4,
             paced_by="slowest")
    f.update(kw)
    return "run " + " ".join(f"{k}={v}" for k, v in f.items())


def data(override=None):
    """Three runs of every row bench/run makes; the relays at 60 M, ncat at 10 M, the ceiling
    at 100 M, except what `override` maps (server, N, S) to instead: a list of three rates."""
    override = override or {}
    lines = ["info commit abc123", "info duration_s 600", "loadavg round=1 1.0 2.0 3.0"]
    for rep in (1, 2, 3):
        for n, s in page.FLAT:
            for server in page.SERVERS:
                rate = override.get((server, n, s), [None] * 3)[rep - 1]
                lines.append(run(server, n, s, rate or (60e6 if server in page.RELAYS else 10e6),
                                 rep))
        for n in (10, 100, 1000):
            for batch in (page.own_batch("parlet", n, 1), 262144, 524288):
                rate = override.get(("ceiling", n, batch), [100e6] * 3)[rep - 1]
                lines.append(run("ceiling", n, 1, rate, rep, batch=batch))
        for server in page.SERVERS:
            lines.append(run(server, 100, 10, 20000, rep, rate="200"))
            lines.append(run(server, 100, 1, 20e6, rep, paced_by="first",
                             lost_pct=0 if server.startswith("ncat") else 40))
    lines += [f"idle server={s} server_sched_s=0.0001" for s in page.SERVERS]
    return "\n".join(lines) + "\n"


def render(text):
    info, records = page.parse(text)
    return page.render(info, records, "performance.data")


class PageTest(unittest.TestCase):
    def test_row_is_the_median_of_its_runs(self):
        md = render(data({("parlet_list", 100, 1): [10e6, 90e6, 20e6]}))
        self.assertIn("| parlet_list | 100 | 1 | 20.00 M | 10.00 - 90.00 |", md)

    def test_each_relay_is_held_to_the_ceiling_at_its_own_batch(self):
        own = page.own_batch("parlet", 10, 1)
        self.assertEqual(own, 144000)
        md = render(data({("ceiling", 10, own): [120e6] * 3, ("ceiling", 10, 262144): [80e6] * 3}))
        self.assertIn("| 50% of 144,000 bytes | 50% |", md)  # parlet: 60 of 120 M; best is 120
        self.assertIn("| 75% of 256 KiB | 50% |", md)  # parlet_list: 60 of 80 M

    def test_targets_follow_the_figures(self):
        md = render(data({("parlet", 1000, 100): [20e6] * 3}))
        self.assertIn("| deliveries/s >= 3x ncat --chat at N = 1000, S = 100 | 6.00 | 2.00 | no |",
                      md)
        self.assertIn("| deliveries/s >= 3x ncat --chat at N = 100, S = 10 | 6.00 | 6.00 | yes |",
                      md)
        self.assertIn("miss 40% of their deliveries", " ".join(md.split()))

    def test_page_holds_no_raw_line_nor_path(self):
        md = render(data())
        self.assertNotIn("run server=", md)
        self.assertNotIn("/tmp", md)
        self.assertIn("[performance.data](performance.data)", md)

    def test_cpu_lists_read_as_ranges(self):
        self.assertEqual(page.cpu_ranges("on CPU 14, others on CPUs 0,1,2,5,7,8"),
                         "on CPU 14, others on CPUs 0-2,5,7-8")

    def test_data_without_runs_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            empty = Path(d) / "empty.data"
            empty.write_text("info commit abc\n")
            got = subprocess.run([sys.executable, str(HERE / "page"), str(empty), "--out",
                                  str(Path(d) / "p.md"), "--no-plot"], capture_output=True)
            self.assertNotEqual(got.returncode, 0)
            self.assertFalse((Path(d) / "p.md").exists())


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    # No test run is a failure too: the bench smoke step must not pass on nothing.
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)
