"""Forwarding: every object stored is passed on to each ForwardTo destination (dcmjs-dimse
storage SCPs here) exactly as it is stored, through a queue that outlives a destination
that is down and a receiver killed with SIGKILL; `keldrin --queue` counts what was sent."""

import collections
import hashlib
import os
import signal
import socket
import stat
import tempfile
import threading
import time

try:
    import datasets
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import (Keldrin, ReceiverTest, dcmjs, for_each, free_port, gdcmscu_store,
                         have_dcmjs, have_program, require, run)
from test_compressed import DestinationScp

IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
JPEG_LS = "1.2.840.10008.1.2.4.80"


def data_set_bytes(path):
    """A stored file's data set: without the meta information of a DICOM file, if any."""
    with open(path, "rb") as f:
        data = f.read()
    if data[128:132] == b"DICM":
        group_length = int.from_bytes(data[140:144], "little")
        return data[144 + group_length:]
    return data


def digests(paths):
    return collections.Counter(hashlib.sha256(data_set_bytes(p)).hexdigest() for p in paths)


class ForwardingCase(ReceiverTest):
    # The destinations are started first: the receiver reads its settings at start.
    destinations = ("ARCHIVE",)
    extra = {}

    def setUp(self):
        require(have_dcmjs(), "dcmjs-dimse")
        require(datasets is not None, "pydicom (python3-pydicom)")
        self.workdir = tempfile.mkdtemp(prefix="keldrin-e2e-forward-")
        self.scps = {}
        for name in self.destinations:
            self.scps[name] = self.start_scp(name)
        settings = dict(self.extra)
        for name, scp in self.scps.items():
            settings["ForwardTo." + name] = "%s@127.0.0.1:%d" % (name, scp.port)
        self.keldrin = Keldrin(settings).start()

    def start_scp(self, name, port=None):
        directory = os.path.join(self.workdir, name)
        os.makedirs(directory, exist_ok=True)
        scp = DestinationScp(directory, [IMPLICIT_LE, EXPLICIT_LE], port=port)
        self.addCleanup(scp.stop)
        return scp

    def make_files(self, count, prefix, **kw):
        directory = tempfile.mkdtemp(dir=self.workdir, prefix="send-")
        files = []
        for n in range(count):
            ds = datasets.make_dataset("CT", number=n + 1, odd_lengths=False, rows=16,
                                       columns=16, **kw)
            files.append(datasets.save(ds, os.path.join(directory, "%s%03d.dcm" % (prefix, n))))
        return files

    def store(self, files):
        result = dcmjs("store", self.keldrin.port, *files)
        self.assertEqual(result.returncode, 0, result.stdout[-2000:])

    def queue_rows(self, keldrin=None):
        keldrin = keldrin or self.keldrin
        result = run([keldrin.exe, "--queue", "--config",
                      os.path.join(keldrin.workdir, "Keldrin.ini")])
        self.assertEqual(result.returncode, 0, result.stdout)
        rows = {}
        for line in result.stdout.splitlines()[1:]:
            cells = line.split()
            rows[cells[0]] = tuple(int(c) for c in cells[1:4])
        return rows

    def wait_received(self, scp, count, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline and len(scp.received()) < count:
            time.sleep(0.1)
        time.sleep(0.5)  # anything sent twice would arrive now
        return scp.received()


class TwoDestinations(ForwardingCase):
    destinations = ("ARCHIVE", "RESEARCH")

    def test_every_object_reaches_both_once_as_stored(self):
        require(have_program("gdcmscu"), "gdcmscu")
        first = self.make_files(50, "a", patient_id="ONE")
        second = self.make_files(50, "b", patient_id="TWO")
        results = {}
        senders = [threading.Thread(target=lambda: results.update(
                       gdcm=gdcmscu_store(self.keldrin.port, first))),
                   threading.Thread(target=lambda: self.store(second))]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
        # gdcmscu may end with an abort after its association ended well.
        self.assertIn(results["gdcm"].returncode, (0, -6, 134), results["gdcm"].stdout[-2000:])
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), 100)
        for name, scp in self.scps.items():
            received = self.wait_received(scp, 100)
            self.assertEqual(digests(received), digests(stored), name)
        deadline = time.time() + 10
        while time.time() < deadline and self.queue_rows() != {
                "ARCHIVE": (0, 100, 0), "RESEARCH": (0, 100, 0)}:
            time.sleep(0.2)
        self.assertEqual(self.queue_rows(), {"ARCHIVE": (0, 100, 0), "RESEARCH": (0, 100, 0)})
        self.assertTrue(self.keldrin.wait_log("(Forwarder) Association with ARCHIVE"))
        self.assertIn("object(s) sent, 0 failed", self.keldrin.log())
        # The queue names patients' directories: owner-only, its journal files too.
        for name in os.listdir(self.keldrin.base):
            if name.startswith(("ForwardQueue.sqlite", "ForwardSent.sqlite")):
                mode = stat.S_IMODE(os.stat(os.path.join(self.keldrin.base, name)).st_mode)
                self.assertEqual(mode, 0o600, name)


class TwoDestinationsFlushed(TwoDestinations):
    """The same with SyncBeforeSuccess: the queue rows are committed while each object's
    file is flushed, and no sender takes them before that flush has ended."""

    extra = {"SyncBeforeSuccess": "TRUE"}


class DestinationDown(ForwardingCase):
    destinations = ()

    def setUp(self):
        self.port = free_port()
        self.extra = {"ForwardTo.LATE": "LATE@127.0.0.1:%d" % self.port}
        super().setUp()

    def test_objects_wait_until_the_destination_is_up(self):
        files = self.make_files(20, "d")
        begin = time.time()
        self.store(files)
        # Receiving does not wait for the destination.
        self.assertEqual(len(self.keldrin.stored_files()), 20)
        self.assertTrue(self.keldrin.wait_log("trying again in", count=2, timeout=10),
                        self.keldrin.log()[-2000:])
        self.assertEqual(self.queue_rows()["LATE"][:3], (20, 0, 0))
        # Down for the first 20 s of the run, then up on the same port.
        time.sleep(max(0.0, 20 - (time.time() - begin)))
        scp = self.start_scp("LATE", port=self.port)
        received = self.wait_received(scp, 20)
        self.assertEqual(digests(received), digests(self.keldrin.stored_files()))
        # Tried at once, then after 1, 2, 4, 8 and 16 s: the log shows each retry.
        self.assertGreaterEqual(self.keldrin.log().count(
            "(Forwarder) LATE: cannot reach LATE@127.0.0.1:%d" % self.port), 5)
        deadline = time.time() + 10
        while time.time() < deadline and self.queue_rows()["LATE"] != (0, 20, 0):
            time.sleep(0.2)
        self.assertEqual(self.queue_rows()["LATE"], (0, 20, 0))

    def test_refused_objects_are_tried_a_few_times_then_failed(self):
        # A destination that answers every store with a failure status.
        directory = os.path.join(self.workdir, "refusing")
        scp = DestinationScp(directory, [IMPLICIT_LE], port=self.port, status="A700")
        self.addCleanup(scp.stop)
        self.store(self.make_files(1, "r"))
        self.assertTrue(self.keldrin.wait_log("marked failed after 5 tries", timeout=40),
                        self.keldrin.log()[-3000:])
        self.assertEqual(self.keldrin.log().count("status A700"), 5)
        self.assertEqual(self.queue_rows()["LATE"], (0, 0, 1))


def syn_sent_to(port):
    """Whether a connection to the loopback port waits for its SYN to be answered."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cells = line.split()
            if cells[2] == "0100007F:%04X" % port and cells[3] == "02":
                return True
    return False


class StopWhileWaiting(ForwardingCase):
    """A stop while a sender waits on a destination that does not answer ends within the
    five seconds a stop may take, not after AssociationTimeout; the object it was sending
    stays waiting (the cut-short send is no try of it)."""

    destinations = ()

    def setUp(self):
        self.port = free_port()
        self.extra = {"ForwardTo.MUTE": "MUTE@127.0.0.1:%d" % self.port,
                      "AssociationTimeout": "60"}
        super().setUp()

    def silent_store(self):
        """A storage SCP that takes the data and never answers the C-STORE."""
        scp = DestinationScp(os.path.join(self.workdir, "mute"), [IMPLICIT_LE, EXPLICIT_LE],
                             port=self.port, status="silent")
        self.addCleanup(scp.stop)
        return lambda: len(scp.received()) == 1

    def silent_connection(self):
        """Accepts the connection, reads the association request, never answers."""
        listener = socket.socket()
        # A connection of an earlier test on this port may linger in TIME_WAIT.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(4)
        self.addCleanup(listener.close)
        held = []
        self.addCleanup(lambda: [c.close() for c in held])

        def serve():
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            held.append(connection)
            connection.recv(65536)

        threading.Thread(target=serve, daemon=True).start()
        return lambda: bool(held)

    def swallowed_connection(self):
        """A host whose connection attempts go unanswered: the listener's accept queue is
        full, so the kernel drops the SYNs."""
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(0)
        filler = socket.create_connection(("127.0.0.1", self.port))
        self.addCleanup(listener.close)
        self.addCleanup(filler.close)
        return lambda: syn_sent_to(self.port)

    @for_each({"store_unanswered": "silent_store", "association_unanswered": "silent_connection",
               "connection_unanswered": "swallowed_connection"})
    def test_stop_does_not_wait_for_the_destination(self, destination):
        # The receiver started first; it retries the destination within a second or two.
        waiting = getattr(self, destination)()
        self.store(self.make_files(1, "s"))
        deadline = time.time() + 15
        while time.time() < deadline and not waiting():
            time.sleep(0.05)
        self.assertTrue(waiting(), self.keldrin.log()[-2000:])
        time.sleep(0.5)
        status, seconds = self.keldrin.stop()
        self.assertEqual(status, 0, self.keldrin.log()[-2000:])
        self.assertLess(seconds, 5, self.keldrin.log()[-2000:])
        self.assertIn("(Forwarder) MUTE: stopped while", self.keldrin.log())
        self.assertEqual(self.queue_rows()["MUTE"], (1, 0, 0))


class KilledWhileForwarding(ForwardingCase):
    destinations = ()

    def setUp(self):
        self.port = free_port()
        self.extra = {"ForwardTo.SITE": "SITE@127.0.0.1:%d" % self.port}
        super().setUp()

    def test_nothing_lost_at_most_one_twice(self):
        # Received while the destination is down, so that all 200 wait in the queue.
        files = self.make_files(200, "k")
        self.store(files)
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), 200)
        expected = digests(stored)
        scp = self.start_scp("SITE", port=self.port)
        deadline = time.time() + 30
        while time.time() < deadline and len(scp.received()) < 20:
            time.sleep(0.005)
        self.keldrin.stop(signal.SIGKILL)
        self.keldrin.start()
        received = self.wait_received(scp, 200)
        counted = digests(received)
        self.assertEqual(set(counted), set(expected))
        self.assertLessEqual(sum(counted.values()) - 200, 1, "more than one object sent twice")


class KilledWhileForwardingFlushed(KilledWhileForwarding):
    def setUp(self):
        super().setUp()
        self.keldrin.stop()
        with open(os.path.join(self.keldrin.workdir, "Keldrin.ini"), "a") as f:
            f.write("SyncBeforeSuccess=TRUE\n")
        self.keldrin.start()


class AnonymisedOnly(ForwardingCase):
    @for_each({"anonymising": "TRUE", "not_anonymising": "FALSE"})
    def test_filter_passes_only_anonymised_objects(self, anonymising):
        self.keldrin.stop()
        with open(os.path.join(self.keldrin.workdir, "Keldrin.ini"), "a") as f:
            f.write("AutomaticAnonymization=%s\nProjectLeader=PROJ\n"
                    "ForwardFilter.ARCHIVE=anonymized modality=CT\n" % anonymising)
        self.keldrin.start()
        self.store(self.make_files(5, "n", patient_id="REALID"))
        tree = "AnonymizedDicomImages" if anonymising == "TRUE" else "DicomImages"
        stored = [os.path.join(root, name)
                  for root, _, names in os.walk(os.path.join(self.keldrin.base, tree))
                  for name in names if name.endswith(".dcm")]
        self.assertEqual(len(stored), 5)
        scp = self.scps["ARCHIVE"]
        if anonymising == "TRUE":
            received = self.wait_received(scp, 5)
            self.assertEqual(len(received), 5)
            for path in received:
                with open(path, "rb") as f:
                    self.assertNotIn(b"REALID", f.read())
            self.assertEqual(digests(received), digests(stored))
        else:
            time.sleep(2)
            self.assertEqual(scp.received(), [])
            self.assertEqual(self.queue_rows(), {"ARCHIVE": (0, 0, 0)})


class CompressedToUncompressed(ForwardingCase):
    """A JPEG-LS object forwarded to a destination that takes Implicit VR Little Endian only
    leaves decoded (the stored file stays as it is); one the destination takes as it is
    leaves byte-identical."""

    destinations = ("PLAIN", "ASIS")

    def start_scp(self, name, port=None):
        directory = os.path.join(self.workdir, name)
        os.makedirs(directory, exist_ok=True)
        syntaxes = [IMPLICIT_LE] if name == "PLAIN" else [JPEG_LS, IMPLICIT_LE]
        scp = DestinationScp(directory, syntaxes, port=port)
        self.addCleanup(scp.stop)
        return scp

    def setUp(self):
        from test_part10 import example_settings
        self.extra = example_settings()
        super().setUp()

    def test_decoded_for_a_destination_without_the_syntax(self):
        require(have_program("gdcmconv"), "gdcmconv")
        require(have_program("gdcmscu"), "gdcmscu")
        import numpy
        ds = datasets.make_dataset("CT", rows=64, columns=80, odd_lengths=False)
        ds.BitsStored = 12
        ds.HighBit = 11
        y, x = numpy.mgrid[0:64, 0:80]
        ds.PixelData = ((700 + x * 7 + y * 3) % 4096).astype("<u2").tobytes()
        plain = datasets.save(ds, os.path.join(self.workdir, "plain.dcm"))
        packed = os.path.join(self.workdir, "jpegls.dcm")
        result = run(["gdcmconv", "--jpegls", plain, packed])
        self.assertEqual(result.returncode, 0, result.stdout)
        result = gdcmscu_store(self.keldrin.port, [packed])
        self.assertIn(result.returncode, (0, -6, 134), result.stdout)
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), 1)
        with open(stored[0], "rb") as f:
            before = f.read()
        decoded = self.wait_received(self.scps["PLAIN"], 1)
        self.assertEqual(len(decoded), 1)
        got = datasets.pydicom.dcmread(decoded[0], force=True)
        got.file_meta = datasets.pydicom.dataset.FileMetaDataset()
        got.file_meta.TransferSyntaxUID = IMPLICIT_LE
        self.assertEqual(got.PixelData, ds.PixelData)
        as_is = self.wait_received(self.scps["ASIS"], 1)
        self.assertEqual(digests(as_is), digests(stored))
        with open(stored[0], "rb") as f:
            self.assertEqual(f.read(), before, "the stored file changed")
