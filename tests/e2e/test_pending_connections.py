"""Connections that have not delivered their association request wait side by side: silent
and half-sent connections, many of them or many from one address, never hold up a genuine
peer, and each is closed at its own deadline."""

import select
import socket
import tempfile
import threading
import time

try:
    import datasets
except ImportError:  # pydicom is missing: the store checks skip
    datasets = None
from keldrin_e2e import (IMPLICIT_LE, VERIFICATION, ReceiverTest, associate_rq, for_each,
                         gdcmscu_store, have_program, odil_echo, raw_echo, require)

REQUEST_TIMEOUT = 3


def connect(port, source="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def wait_accepted(port, timeout=10):
    """Waits until the receiver has taken every connection to the port off its listening
    socket's accept queue (the rx_queue of the LISTEN line in /proc/net/tcp*): from then on
    it counts them."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        waiting = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    next(f)
                    for line in f:
                        fields = line.split()
                        if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                            waiting += int(fields[4].split(":")[1], 16)
            except OSError:
                continue
        if waiting == 0:
            return
        time.sleep(0.02)
    raise AssertionError("the receiver did not accept the connections to %d" % port)


class ClosingWatch:
    """Notes when the receiver closes each of the sockets (their peers send nothing more)."""

    def __init__(self, sockets, opened=None):
        self.opened = opened or {s: time.time() for s in sockets}
        self.closed = {}
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        waiting = list(self.opened)
        while waiting and not self._done.is_set():
            readable, _, _ = select.select(waiting, [], [], 0.05)
            for s in readable:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.closed[s] = time.time()
                    waiting.remove(s)

    def wait(self, timeout):
        self._thread.join(timeout)
        self._done.set()
        return self.closed


class PendingConnections(ReceiverTest):
    settings = {"AssociationRequestTimeout": str(REQUEST_TIMEOUT)}

    def restart(self, **settings):
        """A receiver of this test's own with these settings added."""
        from keldrin_e2e import Keldrin
        self.keldrin.stop()
        self.keldrin.close()
        values = dict(self.settings)
        values.update(settings)
        self.keldrin = Keldrin(values).start()

    @for_each({"nThreads_absent": None, "nThreads_4": "4"})
    def test_slow_connections_first_then_genuine_peers_answered_at_once(self, threads):
        require(have_program("odil"), "odil")
        require(have_program("gdcmscu"), "gdcmscu")
        require(datasets is not None, "pydicom (python3-pydicom)")
        if threads is not None:
            self.restart(nThreads=threads)
        port = self.keldrin.port
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        sent = datasets.make_set(directory, kinds=["CT"])
        rq = associate_rq([(1, VERIFICATION, [IMPLICIT_LE])])
        slow = []
        opened = {}
        for i in range(20):
            sock = connect(port)
            opened[sock] = time.time()
            if i % 2:
                sock.sendall(rq[:len(rq) // 2])  # half a request, and nothing more
            slow.append(sock)
            time.sleep(0.02)  # one after the other: each has its own deadline
        watch = ClosingWatch(slow, opened)
        try:
            begin = time.time()
            result = odil_echo(port)
            self.assertEqual(result.returncode, 0, result.stdout)
            self.assertLess(time.time() - begin, 1.0, "odil echo behind 20 slow connections")
            begin = time.time()
            result = gdcmscu_store(port, sent.keys())
            self.assertIn(result.returncode, (0, -6, 134), result.stdout)
            self.assertLess(time.time() - begin, 1.0, "gdcmscu store behind 20 slow connections")
            self.assertEqual(len(self.keldrin.stored_files()), len(sent))

            closed = watch.wait(REQUEST_TIMEOUT + 5)
            self.assertEqual(len(closed), len(slow), "every slow connection is closed")
            for sock in slow:
                after = closed[sock] - watch.opened[sock]
                self.assertGreater(after, REQUEST_TIMEOUT - 0.2)
                self.assertLess(after, REQUEST_TIMEOUT + 1.0, "closed at its own deadline")
        finally:
            for sock in slow:
                sock.close()
        self.assertTrue(self.keldrin.wait_log(
            "No complete association request within %d seconds from 127.0.0.1; connection "
            "closed" % REQUEST_TIMEOUT, count=len(slow)))

    def test_more_pending_connections_than_the_bound(self):
        # 100 silent connections against the default bound of 64: the oldest are closed
        # (and logged) as new ones come, and a genuine peer is still served at once.
        slow = [connect(self.keldrin.port) for _ in range(100)]
        try:
            begin = time.time()
            self.assertEqual(raw_echo(self.keldrin.port), 0)
            self.assertLess(time.time() - begin, 1.0)
            self.assertTrue(self.keldrin.wait_log("(MaxPendingConnections); the oldest, from "
                                                  "127.0.0.1, is closed", count=36))
            closed = ClosingWatch(slow[:36]).wait(2)
            self.assertEqual(len(closed), 36, "the 36 oldest are closed at once")
        finally:
            for sock in slow:
                sock.close()

    def test_connections_per_address_are_bounded(self):
        self.restart(MaxAssociationsPerAddress="2")
        port = self.keldrin.port
        held = [connect(port), connect(port)]
        try:
            wait_accepted(port)
            third = connect(port)
            try:
                closed = ClosingWatch([third]).wait(2)
                self.assertEqual(len(closed), 1, "a third connection from 127.0.0.1 is closed")
            finally:
                third.close()
            self.assertTrue(self.keldrin.wait_log(
                "Connection from 127.0.0.1 closed: that address has 2 connections here already "
                "(MaxAssociationsPerAddress=2)"))
            # Another address of the loopback range is not held up.
            sock = connect(port, source="127.0.0.2")
            try:
                sock.sendall(associate_rq([(1, VERIFICATION, [IMPLICIT_LE])]))
                sock.settimeout(2)
                self.assertEqual(sock.recv(1)[:1], b"\x02", "A-ASSOCIATE-AC for 127.0.0.2")
            finally:
                sock.close()
        finally:
            for sock in held:
                sock.close()
        # Once they are gone, 127.0.0.1 is served again.
        time.sleep(0.3)
        self.assertEqual(raw_echo(port), 0)
