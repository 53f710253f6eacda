#!/usr/bin/env python3
# bench/profile_test.py: checks how bench/profile reads perf script's call chains and puts each
# sample under the relay's own code, a kind of system call, or the rest; no perf needed.
# SPDX-License-Identifier: MIT
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # leave no cache beside the tools
from tool_module import load_tool  # noqa: E402  (bench/ is the script's own folder)
from unittest import mock

HERE = Path(__file__).resolve().parent
profile = load_tool("profile_tool", HERE / "profile")

K = "[kernel.kallsyms]"
LIBC = "/usr/lib/x86_64-linux-gnu/libc.so.6"
BIN = "/tmp/build/parlet"


class KindOf(unittest.TestCase):
    cases = [
        ("the relay's binary", [("main", BIN)], "binary"),
        ("a binary of another name is not the relay's", [("main", "/tmp/build/parlet_list")],
         "user"),
        ("the C library", [("__memchr_evex", LIBC)], "libc"),
        ("another library", [("operator new", "/usr/lib/libstdc++.so.6")], "user"),
        ("under sendmsg", [("tcp_write_xmit", K), ("__x64_sys_sendmsg", K),
                           ("do_syscall_64", K), ("__libc_sendmsg", LIBC)], "send"),
        # The receivers' softirq runs inside the relay's send: it is still the send path.
        ("softirq within a send", [("sock_def_readable", K), ("handle_softirqs", K),
                                   ("__dev_queue_xmit", K), ("__x64_sys_sendmsg", K)], "send"),
        ("under recvfrom", [("_copy_to_iter", K), ("__x64_sys_recvfrom", K)], "receive"),
        # select reaches the kernel as pselect6, whose wrapper frame may be the __se_ one.
        ("under select", [("do_select", K), ("__se_sys_pselect6", K)], "wait"),
        ("another system call", [("do_sys_openat2", K), ("__x64_sys_openat", K)], "other"),
        ("an interrupt outside any call", [("irq_exit_rcu", K), ("asm_sysvec", K)], "other"),
        # The innermost system call decides, not one further out in a broken chain.
        ("innermost call", [("x", K), ("__x64_sys_recvfrom", K), ("__x64_sys_sendmsg", K)],
         "receive"),
    ]

    def test_cases(self):
        for name, chain, want in self.cases:
            with self.subTest(name):
                self.assertEqual(profile.kind_of(chain, "parlet"), want)


class Short(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("main", "main"),
            ("main+0x1d", "main"),
            ("(anonymous namespace)::broadcast(int, char const*)",
             "(anonymous namespace)::broadcast"),
            ("parlet::relay::send_some(parlet::relay::Core&, int)+0x40",
             "parlet::relay::send_some"),
            ("f(std::function<void (int)>)", "f"),
            ("[unknown]", "[unknown]"),
            ("parlet::relay::hold_text<(anonymous namespace)::broadcast(fd_set const*, int)::"
             "{lambda(int)#1}>(parlet::relay::Core&, int)", "parlet::relay::hold_text<>"),
            # perf may cut a long name short, parameters unclosed.
            ("a::b<c(d)::{lambda", "a::b<>"),
            ("std::vector<int, std::allocator<int> >::push_back(int const&)",
             "std::vector<>::push_back"),
            ("std::operator<< <char>(std::ostream&, char const*)", "std::operator<< <char>"),
        ]
        for symbol, want in cases:
            with self.subTest(symbol):
                self.assertEqual(profile.short(symbol), want)


class Samples(unittest.TestCase):
    def test_chains_from_perf_script(self):
        text = ("10810.048560: \n"
                "\tffffffff823f21ec _raw_spin_unlock_irqrestore ([kernel.kallsyms])\n"
                "\tffffffff81feeec2 __x64_sys_sendmsg ([kernel.kallsyms])\n"
                "\t          10ac10 __libc_sendmsg (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
                "\n"
                "10810.049098: \n"
                "\t          4011f0 (anonymous namespace)::broadcast(int) (/tmp/build/parlet)\n")
        done = subprocess.CompletedProcess([], 0, stdout=text)
        with mock.patch.object(profile.subprocess, "run", return_value=done) as run:
            chains = list(profile.samples(Path("perf.data"), (1.5, 2.25)))
        self.assertIn("1.500000,2.250000", run.call_args.args[0])
        self.assertEqual(chains, [
            [("_raw_spin_unlock_irqrestore", K), ("__x64_sys_sendmsg", K),
             ("__libc_sendmsg", LIBC)],
            [("(anonymous namespace)::broadcast(int)", BIN)],
        ])

    def test_shares_and_tops(self):
        chains = ([[("main", BIN)]] * 30 + [[("__memchr_evex", LIBC)]] * 10 +
                  [[("tcp_sendmsg", K), ("__x64_sys_sendmsg", K)]] * 60)
        lines = profile.profile("parlet", 10, {"secs": "2.0", "deliveries_per_s": "5"}, chains, 2)
        head = lines[0].split()
        for word in ("samples=100", "own_pct=40.0", "binary_pct=30.0", "libc_pct=10.0",
                     "send_pct=60.0", "receive_pct=0.0", "other_pct=0.0"):
            self.assertIn(word, head)
        self.assertEqual([l.split("symbol=")[1] for l in lines[1:]],
                         ["tcp_sendmsg", "main", "main", "__memchr_evex"])
        self.assertIn("scope=own rank=1 self_pct=30.0 dso=parlet", lines[3])

    def test_too_few_samples_fail(self):
        with self.assertRaises(SystemExit):
            profile.profile("parlet", 10, {"secs": "2", "deliveries_per_s": "5"},
                            [[("main", BIN)]] * 99, 5)


if __name__ == "__main__":
    unittest.main()
