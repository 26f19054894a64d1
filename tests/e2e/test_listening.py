"""Where the receiver listens: dual-stack by default (so `localhost`, which resolves to ::1
first, works), one address with ListeningAddress; the start-up line that says where it
listens and where files go, and the warnings about settings that do not mean what they
seem to."""

import os
import socket
import subprocess
import time
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: the store case skips
    datasets = None
from keldrin_e2e import (AE_TITLE, ReceiverTest, have_program, odil_echo, raw_echo, require,
                         run)


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def other_addresses():
    """This machine's addresses other than 127.0.0.1 (from `ip`, when it is there)."""
    found = ["127.0.0.2"]
    if have_ipv6_loopback():
        found.append("::1")
    try:
        out = subprocess.run(["ip", "-o", "addr", "show"], stdout=subprocess.PIPE, text=True,
                             timeout=10).stdout
    except (OSError, subprocess.SubprocessError):
        return found
    for line in out.splitlines():
        fields = line.split()
        if len(fields) > 3 and fields[2] in ("inet", "inet6") and "scope link" not in line:
            address = fields[3].split("/")[0]
            if address not in ("127.0.0.1", "::1"):
                found.append(address)
    return found


def connects(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        try:
            s.connect((address, port))
            return True
        except OSError:
            return False


def odil_store_to(host, port, files):
    return run(["odil", "store", host, str(port), "ODILSCU", AE_TITLE] + list(files))


class DefaultListening(ReceiverTest):
    def test_start_up_line(self):
        k = self.keldrin
        self.assertTrue(k.wait_log(
            "  Listening as AE title KELDRIN on [::]:%d (IPv6 and IPv4); images go to %s, "
            "incoming files to %s" % (k.port, k.images, k.incoming)), k.log())
        # Started once listening: the success line follows that line, once.
        self.assertTrue(k.wait_log("    Keldrin Started Successfully."), k.log())
        lines = list(k.lines)
        listening = next(i for i, line in enumerate(lines) if "  Listening as " in line)
        self.assertEqual(lines.count("    Keldrin Started Successfully."), 1)
        self.assertGreater(lines.index("    Keldrin Started Successfully."), listening)

    def test_localhost_and_ipv6_loopback(self):
        require(have_program("odil"), "odil")
        result = run(["odil", "echo", "localhost", str(self.keldrin.port), "ODILSCU", AE_TITLE])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(odil_echo(self.keldrin.port).returncode, 0)  # 127.0.0.1
        if not have_ipv6_loopback():
            self.skipTest("this machine has no ::1")
        require(datasets is not None, "pydicom (python3-pydicom)")
        sent = datasets.make_set(os.path.join(self.keldrin.workdir, "send"), kinds=["CT"])
        result = odil_store_to("::1", self.keldrin.port, sent.keys())
        self.assertEqual(result.returncode, 0, result.stdout)
        deadline = time.time() + 20
        while time.time() < deadline and not self.keldrin.stored_files():
            time.sleep(0.1)
        self.assertEqual(len(self.keldrin.stored_files()), 1, self.keldrin.log())


class OneAddress(ReceiverTest):
    settings = {"ListeningAddress": "127.0.0.1"}

    def test_other_addresses_are_refused(self):
        k = self.keldrin
        self.assertTrue(k.wait_log("  Listening as AE title KELDRIN on 127.0.0.1:%d (IPv4 only)"
                                   % k.port), k.log())
        self.assertEqual(raw_echo(k.port), 0)
        for address in other_addresses():
            self.assertFalse(connects(address, k.port), address)
        self.assertEqual(raw_echo(k.port), 0)


class UnusableAddress(ReceiverTest):
    settings = {"ListeningAddress": "localhost"}

    def setUp(self):
        from keldrin_e2e import Keldrin
        self.keldrin = Keldrin(self.settings).start(wait=False)

    def test_is_refused_at_start(self):
        self.assertEqual(self.keldrin.process.wait(20), 1)
        self.keldrin.stderr_done.wait(5)
        self.assertIn("Unable to listen", self.keldrin.stderr)
        self.assertTrue(self.keldrin.wait_log(
            "TCP Initialization Error: ListeningAddress localhost is not an IPv4 or IPv6 "
            "address"), self.keldrin.log())


class SettingsTraps(ReceiverTest):
    # Debug=false (lower case) leaves debugging on, as it always did; now a line says so.
    settings = {"Debug": "false", "Silent": "TRUE", "nThreads": "two"}

    def test_one_warning_per_trap(self):
        k = self.keldrin
        self.assertTrue(k.wait_log("  Listening as AE title"), k.log())
        log = k.log()
        self.assertEqual(log.count("Warning, settings line"), 2, log)
        self.assertRegex(log, r"Warning, settings line \d+: Debug=false is not FALSE: "
                              r"debugging stays on")
        self.assertRegex(log, r"Warning, settings line \d+: nThreads=two is not a whole number: "
                              r"nThreads stays 1")
        # The exact-match meaning is kept: debugging is on.
        self.assertIn("(TolvaneKeldrin::TFDicomSCPForm): Success Initializing Threads...", log)


if __name__ == "__main__":
    unittest.main()
