#!/usr/bin/env python3
# Checks of bench/page on a made-up data file: medians over the runs, each relay's ceiling at its
# own batch from the sizes the data records, targets met or not by the figures, the paste's shares,
# the README's section, a page that holds no raw line nor path, and the check that refuses a page
# whose data is stale or not what it renders.
# SPDX-License-Identifier: MIT
import importlib.machinery
import importlib.util
import os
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


# What bench/run stamps and load --constants prints, as a clean run of today's relays records it.
STAMP = {"commit": "abc123", "uncommitted": "0", "code_paths": "relay bench/run",
         "outbox_bytes": 262144, "read_bytes_parlet_list": 420000, "read_bytes_parlet": 120000,
         "prefix_bytes": 9, "latency_buckets_per_doubling": 32, "window_bytes": 262144,
         "window_deliveries": 40000000, "slowest_bytes": 1048576}
# parlet's own batch at S = 1 with those sizes: 2,400 lines of a read, each behind "client N-1: ".
OWN = {10: 144000, 100: 146400, 1000: 148800}


def data(override=None, stamp=None, pastes=None, extra=()):
    """Three runs of every row bench/run makes; the relays at 60 M, ncat at 10 M, the ceiling
    at 100 M, except what `override` maps (server, N, S) to instead: a list of three rates.
    `stamp` replaces STAMP's entries (None drops one); `pastes` maps (server, client CPUs) to
    the share of each reader of each run."""
    override = override or {}
    stamp = {k: v for k, v in {**STAMP, **(stamp or {})}.items() if v is not None}
    lines = [f"info {k} {v}" for k, v in stamp.items()]
    lines += ["info duration_s 600", "loadavg round=1 1.0 2.0 3.0"]
    for rep in (1, 2, 3):
        for n, s in page.FLAT:
            for server in page.SERVERS:
                rate = override.get((server, n, s), [None] * 3)[rep - 1]
                lines.append(run(server, n, s, rate or (60e6 if server in page.RELAYS else 10e6),
                                 rep))
        for n in (10, 100, 1000):
            for batch in (OWN[n], 262144, 524288):
                rate = override.get(("ceiling", n, batch), [100e6] * 3)[rep - 1]
                lines.append(run("ceiling", n, 1, rate, rep, batch=batch))
        for server in page.SERVERS:
            lines.append(run(server, 100, 10, 20000, rep, rate="200"))
            lines.append(run(server, 100, 1, 20e6, rep, paced_by="first",
                             lost_pct=0 if server.startswith("ncat") else 40))
    lines += [f"idle server={s} server_sched_s=0.0001" for s in page.SERVERS]
    for (server, cpus), shares in (pastes or {}).items():
        lines += [f"paste server={server} rep=1 client_cpus={cpus} reader={k} lines=200000 "
                  f"intact={int(2000 * v)} share_pct={v}" for k, v in enumerate(shares)]
    return "\n".join(lines + list(extra)) + "\n"


def render(text):
    info, records = page.parse(text)
    return page.render(info, records, "performance.data")


def flat(md):
    return " ".join(md.split())


class PageTest(unittest.TestCase):
    def test_row_is_the_median_of_its_runs(self):
        md = render(data({("parlet_list", 100, 1): [10e6, 90e6, 20e6]}))
        self.assertIn("| parlet_list | 100 | 1 | 20.00 M | 10.00 - 90.00 |", md)

    def test_each_relay_is_held_to_the_ceiling_at_its_own_batch(self):
        md = render(data({("ceiling", 10, OWN[10]): [120e6] * 3,
                          ("ceiling", 10, 262144): [80e6] * 3}))
        self.assertIn("| 50% of 144,000 bytes | 50% |", md)  # parlet: 60 of 120 M; best is 120
        self.assertIn("| 75% of 256 KiB | 50% |", md)  # parlet_list: 60 of 80 M

    def test_own_batches_follow_the_sizes_the_data_records(self):
        info, records = page.parse(data())
        sizes = page.Sizes(info, records)
        self.assertEqual([sizes.own_batch("parlet", n, 1) for n in OWN], list(OWN.values()))
        self.assertEqual(sizes.own_batch("parlet", 100, 10), 262144)  # several reads fill it
        self.assertEqual(sizes.own_batch("parlet_list", 10, 1), 262144)  # one read fills it
        # A relay whose reads and outbox are other sizes: the page follows the data, not a copy.
        info, records = page.parse(data(stamp={"read_bytes_parlet": 60000,
                                               "read_bytes_parlet_list": 100000,
                                               "outbox_bytes": 524288}))
        sizes = page.Sizes(info, records)
        self.assertEqual(sizes.own_batch("parlet", 10, 1), 72000)
        self.assertEqual(sizes.own_batch("parlet_list", 10, 1), 120000)
        self.assertEqual(sizes.own_batch("parlet", 1000, 100), 524288)
        self.assertIn("at most 512 KiB", flat(page.render(info, records, "performance.data")))

    def test_data_without_sizes_takes_them_from_the_ceilings_batches(self):
        info, records = page.parse(data(stamp={k: None for k in page.SIZES}))
        sizes = page.Sizes(info, records)
        self.assertFalse(sizes.recorded)
        self.assertEqual(sizes.outbox, 262144)
        self.assertEqual([sizes.own_batch("parlet", n, 1) for n in OWN], list(OWN.values()))
        self.assertIn("not recorded in this data", flat(page.render(info, records, "p.data")))

    def test_targets_follow_the_figures(self):
        md = render(data({("parlet", 1000, 100): [20e6] * 3}))
        self.assertIn("| deliveries/s >= 3x ncat --chat at N = 1000, S = 100 | 6.00 | 2.00 | no |",
                      md)
        self.assertIn("| deliveries/s >= 3x ncat --chat at N = 100, S = 10 | 6.00 | 6.00 | yes |",
                      md)
        self.assertIn("misses 40% of the lines sent to it in the median run and 40% in the worst",
                      flat(md))

    def test_headline_is_one_plain_sentence(self):
        md = render(data())
        headline = md.split("**")[1]
        self.assertEqual(" ".join(headline.split()), "Flat out on the machine measured, "
                         "parlet_list and parlet deliver 6.0 times as many lines per second as "
                         "`ncat --chat`.")

    def test_paste_shares_span_readers_and_runs(self):
        md = render(data(pastes={("parlet_list", 1): [57, 59.4], ("parlet_list", 3): [91, 100],
                                 ("parlet", 1): [58, 58], ("parlet", 3): [95, 99],
                                 ("ncat-chat", 1): [100, 100], ("ncat-chat", 3): [100, 100]}))
        self.assertIn("| parlet_list | 57% to 59% | 91% to 100% |", md)
        self.assertIn("| parlet | 58% | 95% to 99% |", md)
        self.assertIn("| ncat-chat | 100% | 100% |", md)
        self.assertIn("each reader received 91% to 100% of the lines whole through the relays "
                      "when the three clients had a CPU each, and 57% to 59% when they shared "
                      "one; through `ncat --chat`, 100% and 100%.", flat(md))
        self.assertIn("This data holds no paste.", render(data()))

    def test_burst_table_only_when_the_data_holds_one(self):
        burst = [f"burst server={s} rep=1 clients=1100 numbered={n} closed={c} within_s=3"
                 for s, n, c in (("parlet", 1000, 100), ("ncat-chat", 90, 0))]
        md = render(data(extra=burst))
        self.assertIn("## A burst of connections", md)
        self.assertIn("| parlet | 1100 | 1000 | 100 |", md)
        self.assertNotIn("burst", render(data()).lower())

    def test_setup_says_whether_the_code_measured_was_the_commit(self):
        self.assertIn("Code measured: `abc123`; none of the files", flat(render(data())))
        self.assertIn("`abc123`; 2 of the files", flat(render(data(stamp={"uncommitted": 2}))))

    def test_readme_section_is_replaced_alone(self):
        info, records = page.parse(data())
        readme = "# parlet\n\n## Use\n\nText.\n\n## Performance\n\nOld 1.0 times.\n\n## Install\n\nMore.\n"
        got = page.replace_section(readme, page.readme_section(info, records))
        self.assertTrue(got.startswith("# parlet\n\n## Use\n\nText.\n\n## Performance\n\nFlat out"))
        self.assertTrue(got.endswith("(docs/performance.md).\n\n## Install\n\nMore.\n"))
        self.assertNotIn("Old", got)
        self.assertIn("6.0 times", got)
        with self.assertRaises(ValueError):
            page.replace_section("# parlet\n", page.readme_section(info, records))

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


class CheckTest(unittest.TestCase):
    """bench/page --check: the data's stamp against a git history of its own, and the page and the
    README's section against what the data renders."""

    def git(self, *args):
        return subprocess.run(["git", "-C", self.root, *args], check=True, capture_output=True,
                              text=True, env={**os.environ, "GIT_AUTHOR_NAME": "t",
                                              "GIT_AUTHOR_EMAIL": "t@t", "GIT_COMMITTER_NAME": "t",
                                              "GIT_COMMITTER_EMAIL": "t@t"}).stdout.strip()

    def commit(self, path, text):
        (Path(self.root) / path).parent.mkdir(parents=True, exist_ok=True)
        (Path(self.root) / path).write_text(text)
        self.git("add", path)
        self.git("commit", "-q", "-m", path)
        return self.git("rev-parse", "--short=12", "HEAD")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.git("init", "-q")
        self.measured = self.commit("relay/core.hpp", "one\n")

    def tearDown(self):
        self.tmp.cleanup()

    def faults(self, **stamp):
        info, _ = page.parse(data(stamp={"commit": self.measured, **stamp}))
        return page.code_faults(info, Path(self.root))

    def test_the_code_at_head_is_the_code_measured(self):
        self.assertEqual(self.faults(), [])
        self.commit("docs/notes.md", "pages change freely\n")
        self.assertEqual(self.faults(), [])
        self.commit("relay/core.hpp", "two\n")
        self.assertIn("the code changed since", " ".join(self.faults()))
        self.assertIn("relay/core.hpp", " ".join(self.faults()))

    def test_a_stale_or_partial_stamp_is_refused(self):
        self.assertIn("lacks outbox_bytes", self.faults(outbox_bytes=None)[0])
        self.assertIn("lacks commit", self.faults(commit=None)[0])
        self.assertIn("differed from", self.faults(uncommitted=1)[0])
        self.assertIn("not HEAD nor an ancestor", self.faults(commit="0123456789ab")[0])

    def test_the_page_and_readme_are_what_the_data_renders(self):
        d = Path(self.root)
        text = data(stamp={"commit": "abc123"})
        (d / "performance.data").write_text(text)
        info, records = page.parse(text)
        (d / "performance.md").write_text(page.render(info, records, "performance.data"))
        (d / "README.md").write_text("# x\n\n" + page.readme_section(info, records))
        faults = page.check(d / "performance.data", d / "performance.md", d / "README.md")
        # Only the stamp's commit, which this history lacks, is at fault.
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("not HEAD nor an ancestor", faults[0])
        (d / "performance.md").write_text(page.render(info, records, "performance.data") + "x")
        (d / "README.md").write_text("# x\n\n## Performance\n\nBy hand: 9 times.\n")
        faults = page.check(d / "performance.data", d / "performance.md", d / "README.md")
        self.assertTrue(any("performance.md: not what bench/page renders" in f for f in faults))
        self.assertTrue(any("README.md: its Performance section" in f for f in faults))


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    # No test run is a failure too: the bench smoke step must not pass on nothing.
    sys.exit(0 if result.wasSuccessful() and result.testsRun > 0 else 1)
