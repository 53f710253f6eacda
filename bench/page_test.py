#!/usr/bin/env python3
# bench/page_test.py: checks bench/page's reading of raw lines (one parser for every kind), its
# rows and ceiling (the best copying batch at each N, never a zero-copy row) and the page's notes.
# SPDX-License-Identifier: MIT
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # leave no cache beside the tools
from tool_module import load_tool  # noqa: E402  (bench/ is the script's own folder)

HERE = Path(__file__).resolve().parent
page = load_tool("page", HERE / "page")


def run(server, clients, senders, deliveries, rate="max", **extra):
    """One raw line of bench/load, with the keys the page reads."""
    keys = dict(server=server, rep=1, clients=clients, senders=senders, bytes=50, rate=rate,
                quickack=0, lines=1000, lost=0, lost_pct="0.0000", dup=0, ooo=0, corrupt=0,
                cutoff=0, secs="4.000", deliveries_per_s=deliveries, p50_ms="1.000",
                p99_ms="2.000", server_sched_s="4.0", cpu_s_per_M="0.0120", rss_kb=3000,
                load_cpu_s="8.0")
    keys.update(extra)
    return "run " + " ".join(f"{k}={v}" for k, v in keys.items())


def table_of(lines):
    return page.Table(page.parse(lines).records["run"])


class ParseRecord(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("plain", "a=1 b=two", {"a": "1", "b": "two"}),
            # A key with capitals is a key: cpu_s_per_M once fell into the value before it.
            ("capital in a key", "server_sched_s=4.05 cpu_s_per_M=0.0117",
             {"server_sched_s": "4.05", "cpu_s_per_M": "0.0117"}),
            ("value with spaces", "rank=1 symbol=(anonymous namespace)::deliver self_pct=2.0",
             {"rank": "1", "symbol": "(anonymous namespace)::deliver", "self_pct": "2.0"}),
            ("operator in a value", "symbol=std::operator==", {"symbol": "std::operator=="}),
            ("empty value", "a= b=2", {"a": "", "b": "2"}),
            ("words before any key are dropped", "stray a=1", {"a": "1"}),
        ]
        for name, line, want in cases:
            with self.subTest(name):
                self.assertEqual(page.parse_record(line.split()), want)


class Parse(unittest.TestCase):
    def test_kinds(self):
        r = page.parse([
            "info command bench/run --runs 1",
            "info command a later line of the same key",
            "info empty",
            "loadavg round 1:   1.00 2.00 3.00",
            "framing ListManyLineFeeds/1/50      108 ns   ",
            run("parlet", 10, 1, 100),
            "idle server=parlet clients=100 secs=3.0 server_sched_s=0.000000",
            "error: the generator failed",
            "profile relay=parlet clients=10 own_pct=17.0",
            "profile_top relay=parlet clients=10 rank=1 symbol=main",
            "",
        ])
        self.assertEqual(r.info["command"], "bench/run --runs 1")
        self.assertEqual(r.info["empty"], "")
        self.assertEqual(r.loadavg, ["round 1: 1.00 2.00 3.00"])
        self.assertEqual(r.framing, ["ListManyLineFeeds/1/50      108 ns   "])
        self.assertEqual([x["server"] for x in r.records["run"]], ["parlet"])
        self.assertEqual(r.records["idle"][0]["server_sched_s"], "0.000000")
        self.assertEqual(r.records["profile"][0]["own_pct"], "17.0")
        self.assertEqual(r.records["profile_top"][0]["symbol"], "main")
        # The raw section holds runs, idle runs, errors and load averages, as they were written.
        self.assertEqual([line.split()[0] for line in r.raw], ["loadavg", "run", "idle", "error:"])
        self.assertEqual(r.raw[0], "loadavg round 1:   1.00 2.00 3.00")


class Rows(unittest.TestCase):
    def test_summaries(self):
        t = table_of([
            run("parlet", 10, 1, 100, lost_pct="0.1000", rss_kb=10, corrupt=1, p99_ms="2.0"),
            run("parlet", 10, 1, 300, lost_pct="0.5000", rss_kb=30, dup=2, p99_ms="4.0"),
            run("parlet", 10, 1, 200, lost_pct="0.2000", rss_kb=20, ooo=3, p99_ms="3.0"),
            run("parlet", 10, 1, 999, quickack=1),
            run("ceiling", 10, 1, 500, rss_kb=-1),
        ])
        row = t.get("parlet", 10, 1)
        self.assertEqual((row.runs, row.rate_med, row.rate_lo, row.rate_hi), (3, 200, 100, 300))
        self.assertEqual((row.lost_med, row.lost_worst), (0.2, 0.5))
        self.assertEqual((row.rss, row.bad, row.p99), (30, 6, 3.0))
        self.assertEqual(row.busy, 100)  # 4 s on a CPU over 4 s
        self.assertEqual(row.gen, 2.0)
        # Quick readers make a row of their own, and the ceiling's missing RSS is no peak.
        self.assertEqual(t.get("parlet", 10, 1, "max+quickack").rate_med, 999)
        self.assertEqual(t.ceiling(10).rss, 0)

    def test_even_count_median_is_the_mean_of_the_middle_two(self):
        t = table_of([run("parlet", 10, 1, r) for r in (100, 200, 400, 1000)])
        self.assertEqual(t.get("parlet", 10, 1).rate_med, 300)


class Ceiling(unittest.TestCase):
    cases = [
        # name, ceiling lines at N = 100, the ceiling's rate, its batch
        ("no batch recorded: one of 256 KiB", [run("ceiling", 100, 1, 70)], 70, 262144),
        ("the best batch", [run("ceiling", 100, 1, 60, batch=65536, mode="copy"),
                            run("ceiling", 100, 1, 80, batch=1048576, mode="copy"),
                            run("ceiling", 100, 1, 70, batch=262144, mode="copy")], 80, 1048576),
        ("the best median, not the best run",
         [run("ceiling", 100, 1, r, batch=b, mode="copy")
          for b, r in ((65536, 90), (65536, 10), (65536, 11), (262144, 50), (262144, 51),
                       (262144, 52))], 51, 262144),
        ("zero-copy is never the ceiling",
         [run("ceiling", 100, 1, 70, batch=262144, mode="copy"),
          run("ceiling", 100, 1, 95, batch=262144, mode="zerocopy")], 70, 262144),
        ("only zero-copy: no ceiling", [run("ceiling", 100, 1, 95, batch=262144,
                                            mode="zerocopy")], None, None),
    ]

    def test_cases(self):
        for name, lines, rate, batch in self.cases:
            with self.subTest(name):
                best = table_of(lines).ceiling(100)
                self.assertEqual(page.field(best, "rate_med"), rate)
                self.assertEqual(best and best.config.batch, batch)

    def test_every_flat_out_row_against_the_ceiling_at_its_n(self):
        t = table_of([
            run("ceiling", 100, 1, 100, batch=65536, mode="copy"),
            run("ceiling", 100, 1, 80, batch=262144, mode="copy"),
            run("parlet", 100, 1, 95), run("parlet", 100, 10, 105),
            run("parlet", 100, 10, 1, rate=200),
            run("parlet", 1000, 1, 50),  # no ceiling at this N
            run("parlet_list", 100, 1, 89), run("parlet_list", 100, 10, 90),
        ])
        shares = {(row.config.clients, row.config.senders): f for row, f in t.flat_out("parlet")}
        self.assertEqual(shares, {(100, 1): 0.95, (100, 10): 1.05})
        above = page.above_ceiling(t)
        self.assertIn("parlet at N = 100, S = 10 (105%)", above)
        self.assertIn("not yet the best", above)
        self.assertNotIn("parlet_list", above)
        target = next(line for line in page.targets(t, {}).splitlines() if "90% of the ceiling"
                      in line)
        self.assertIn("list no (89.0% at N = 100, S = 1)", target)
        self.assertIn("table yes", target)
        self.assertIn("| 89% at N = 100, S = 1 | 95% at N = 100, S = 1 |", target)

    def test_nothing_above_the_ceiling_is_said_so(self):
        t = table_of([run("ceiling", 10, 1, 100), run("parlet", 10, 1, 100)])
        self.assertIn("No relay row exceeds the ceiling", page.above_ceiling(t))


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is needed for the plot")
class WholePage(unittest.TestCase):
    def write(self, folder, lines):
        results = folder / "results.txt"
        results.write_text("\n".join(lines) + "\n")
        return results

    def test_notes_below_the_marker_are_kept_and_the_rest_rewritten(self):
        with tempfile.TemporaryDirectory() as d:
            d = Path(d)
            out = d / "performance.md"
            out.write_text(f"old page\n{page.MARKER}\n## Hand notes\n\nkept text\n\n\n")
            results = self.write(d, [
                "info runs 1", "info secs 2", run("parlet", 10, 1, 5_000_000),
                run("ceiling", 10, 1, 4_000_000, batch=65536, mode="copy"),
                "info duration_s 61"])
            profile = d / "profile.txt"
            profile.write_text("info profile_command bench/profile --secs 2\n"
                               "profile relay=parlet clients=10 deliveries_per_s=5000000 "
                               "samples=900 own_pct=20.0 binary_pct=15.0 libc_pct=5.0 "
                               "send_pct=70.0 receive_pct=5.0 wait_pct=1.0 other_pct=4.0\n"
                               "profile_top relay=parlet clients=10 scope=all rank=1 "
                               "self_pct=30.0 dso=[kernel.kallsyms] symbol=tcp_sendmsg\n"
                               "profile_top relay=parlet clients=10 scope=own rank=1 "
                               "self_pct=9.0 dso=parlet symbol=(anonymous namespace)::deliver\n")
            subprocess.run([sys.executable, str(HERE / "page"), str(results), "--out", str(out),
                            "--profile", str(profile)], check=True, capture_output=True)
            text = out.read_text()
            self.assertNotIn("old page", text)
            self.assertTrue(text.endswith(f"{page.MARKER}\n## Hand notes\n\nkept text\n"))
            self.assertEqual(text.count(page.MARKER), 1)
            self.assertIn("the full run took 1 min 1 s", text)
            self.assertIn("| 10 | 1 | flat out | 5.00 M | 5.00 - 5.00 M | n/a | 125% |", text)
            self.assertIn("**Above the ceiling**: parlet at N = 10, S = 1 (125%)", text)
            self.assertIn("| parlet | 10 | 5.00 M | 900 | 20.0 (15.0 + 5.0) | 70.0 |", text)
            self.assertIn("| parlet | 10 | `tcp_sendmsg` 30.0 | "
                          "`(anonymous namespace)::deliver` 9.0 |", text)
            self.assertIn("`bench/profile --secs 2`", text)
            self.assertTrue((d / "performance.png").stat().st_size > 0)

    def test_results_of_an_unfinished_run_are_refused(self):
        with tempfile.TemporaryDirectory() as d:
            results = self.write(Path(d), ["info runs 1", run("parlet", 10, 1, 5)])
            done = subprocess.run([sys.executable, str(HERE / "page"), str(results), "--out",
                                   str(Path(d) / "p.md")], capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)
            self.assertIn("not the results of a whole bench/run", done.stderr)
            self.assertFalse((Path(d) / "p.md").exists())


if __name__ == "__main__":
    unittest.main()
