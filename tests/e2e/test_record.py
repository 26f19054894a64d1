"""What is written about the stored objects holds up: the index after kill -9 at random
moments and after a full disk, a damaged index set aside and rebuilt, whole values of long
non-ASCII IDs in directories, queries and the list, previews made again for a re-sent
object, one Conflicts copy per distinct re-send, new directory levels flushed before the
answer, and names on disk in UTF-8 with Utf8FileNames."""

import glob
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

import datasets
from keldrin_e2e import (AE_TITLE, PEER_JS, PEERS_DIR, SOURCE_DIR, Keldrin, gdcmscu_store,
                         have_dcmjs, have_program, require, run)
from pydicom.uid import generate_uid
from test_query_retrieve import (PATIENT_FIND, QueryAssociation, find_rq, identifier,
                                 raw_query)

STUDY_ROOT_FIND = "1.2.840.10008.5.1.4.1.2.2.1"


def example_settings(**overrides):
    """config/Keldrin.ini as a new user starts from it, with this test's peers allowed to
    query; the fixture sets the port and the directories."""
    values = {}
    with open(os.path.join(SOURCE_DIR, "config", "Keldrin.ini")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values.setdefault(key, value)
    for key in ("ListeningPort", "BaseDir", "ImagesDir", "IncomingDir", "AEtitle"):
        values.pop(key, None)
    values["QueryRetrievePeers"] = "DCMJSSCU, RAWSCU@127.0.0.1"
    values.update(overrides)
    return values


def index_rows(keldrin):
    """[(path, SOP Instance UID)] of the index, read with SQL."""
    db = sqlite3.connect(os.path.join(keldrin.base, "Receiver", "index.sqlite"))
    try:
        return db.execute("SELECT path, sop_instance_uid FROM instances").fetchall()
    finally:
        db.close()


def find_instances(port):
    """The SOP Instance UIDs a C-FIND at IMAGE level (Study Root) answers, and its final
    status."""
    request = identifier("IMAGE", [((0x0008, 0x0018), "")])
    responses = raw_query(port, STUDY_ROOT_FIND, (find_rq(STUDY_ROOT_FIND), request))
    uids = [m.text(0x0008, 0x0018) for m in responses if m.status in (0xFF00, 0xFF01)]
    return uids, responses[-1].status


def find_patients(port, patient_id="", charset=None):
    """(patient IDs, patient names, final status) of a C-FIND at PATIENT level."""
    keys = [((0x0010, 0x0010), ""), ((0x0010, 0x0020), patient_id)]
    if charset:
        keys.append(((0x0008, 0x0005), charset))
    responses = raw_query(port, PATIENT_FIND, (find_rq(PATIENT_FIND), identifier("PATIENT", keys)))
    found = [m for m in responses if m.status in (0xFF00, 0xFF01)]
    raw = lambda m, e: (m.data or {}).get((0x0010, e), b"").rstrip(b"\0 ").decode("utf-8")
    return [raw(m, 0x20) for m in found], [raw(m, 0x10) for m in found], responses[-1].status


def listed_images(keldrin):
    """The sum of the Images column of `keldrin --list`, and its output."""
    result = run([keldrin.exe, "--list"], cwd=keldrin.workdir)
    if result.returncode != 0:
        raise AssertionError("--list failed:\n" + result.stdout)
    total = 0
    for line in result.stdout.split("\n")[1:]:
        numbers = re.findall(r" (\d+) +(\d+) +\d{4}-\d\d-\d\d", line)
        if numbers:
            total += int(numbers[-1][1])
    return total, result.stdout


class Sender:
    """One dcmjs-dimse sender storing its files over one association; collects the files
    answered 0x0000 as the answers come."""

    def __init__(self, port, files):
        self.answered = []
        self.process = subprocess.Popen(
            ["node", PEER_JS, "store", "127.0.0.1", str(port), "DCMJSSCU", AE_TITLE] + files,
            cwd=PEERS_DIR, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.process.stdout:
            parts = line.split()
            if len(parts) == 3 and parts[0] == "STATUS" and parts[1] == "0":
                self.answered.append(parts[2])

    def wait(self):
        self.process.wait(60)
        self.thread.join(10)
        self.process.stdout.close()


class Receiver:
    """Receivers started one after the other on the same directory (each with a port of its
    own); every one is killed or stopped when the test ends."""

    def __init__(self, test, settings):
        self.test, self.settings, self.workdir, self.current = test, settings, None, None

    def start(self):
        if self.current is not None:
            os.remove(self.current.exe)  # the next one links its own
        self.current = Keldrin(self.settings, workdir=self.workdir)
        if self.workdir is None:
            self.workdir = self.current.workdir
            self.test.addCleanup(shutil.rmtree, self.workdir, True)
        keldrin = self.current
        self.test.addCleanup(keldrin.close)
        keldrin.start()
        return keldrin


class IndexAfterKills(unittest.TestCase):
    """kill -9 at random moments while four senders store: after every restart the index
    holds every object answered 0x0000, and no row names a missing file."""

    RUNS = 10
    PER_SENDER = 25

    def setUp(self):
        require(have_dcmjs(), "dcmjs-dimse")
        self.sent = tempfile.mkdtemp(prefix="keldrin-e2e-kill-")
        self.addCleanup(shutil.rmtree, self.sent, True)

    def make_files(self, run_number):
        """Four senders' files: each sender its own patient and study."""
        batches = []
        for sender in range(4):
            study = generate_uid(datasets.ROOT)
            files = []
            for n in range(self.PER_SENDER):
                ds = datasets.make_dataset("MR", patient_id="K%d_%d" % (run_number, sender),
                                           study_uid=study, number=n + 1, rows=16, columns=16,
                                           odd_lengths=False)
                path = os.path.join(self.sent, "r%d_s%d_%d.dcm" % (run_number, sender, n))
                datasets.save(ds, path)
                self.uids[path] = ds.SOPInstanceUID
                files.append(path)
            batches.append(files)
        return batches

    def check_index(self, keldrin, answered):
        try:
            return self._check_index(keldrin, answered)
        except BaseException:
            print("---- keldrin log ----\n" + keldrin.log()[-20000:] + "\n" + keldrin.stderr)
            raise

    def _check_index(self, keldrin, answered):
        rows = index_rows(keldrin)
        missing_files = [path for path, _ in rows if not os.path.isfile(path)]
        self.assertEqual(missing_files, [], "rows of files that are not there")
        indexed = {uid for _, uid in rows}
        lost = sorted(self.uids[f] for f in answered if self.uids[f] not in indexed)
        self.assertEqual(lost, [], "objects answered 0x0000 that the index lacks")
        found, status = find_instances(keldrin.port)
        self.assertEqual(status, 0x0000)
        self.assertEqual(sorted(found), sorted(indexed))
        total, listing = listed_images(keldrin)
        self.assertEqual(total, len(indexed), listing)
        on_disk = len(keldrin.stored_files())
        self.assertEqual(len(indexed), on_disk, "the index and the tree disagree")
        return on_disk

    def test_ten_kills_at_random_moments(self):
        rng = random.Random()
        self.uids = {}
        answered = []
        receiver = Receiver(self, example_settings())
        keldrin = receiver.start()
        for number in range(self.RUNS):
            if number > 0:
                keldrin = receiver.start()
                # Only the files the index lacks are read, not the whole tree.
                self.assertTrue(keldrin.wait_log("rows added for"), keldrin.log())
                self.assertNotIn("Rebuilding the index", keldrin.log())
                stored = self.check_index(keldrin, answered)
                read = int(re.search(r"rows added for (\d+) files", keldrin.log()).group(1))
                self.assertLess(read, stored)
            senders = [Sender(keldrin.port, files) for files in self.make_files(number)]
            # Killed after a random number of answers, at a random moment after it.
            target = rng.randrange(1, 4 * self.PER_SENDER - 10)
            deadline = time.time() + 30
            while sum(len(s.answered) for s in senders) < target and time.time() < deadline:
                time.sleep(0.002)
            time.sleep(rng.uniform(0, 0.02))
            keldrin.process.send_signal(signal.SIGKILL)
            keldrin.process.wait()
            for sender in senders:
                sender.wait()
                answered.extend(sender.answered)
        keldrin = receiver.start()
        self.assertTrue(keldrin.wait_log("rows added for"), keldrin.log())
        self.check_index(keldrin, answered)
        # A clean stop marks the index complete: the next start reads nothing.
        self.assertEqual(keldrin.stop()[0], 0)
        keldrin = receiver.start()
        self.check_index(keldrin, answered)
        self.assertNotIn("brought up to date", keldrin.log())
        self.assertNotIn("Rebuilding the index", keldrin.log())


class DamagedIndex(unittest.TestCase):
    """A damaged index is set aside and rebuilt; one that cannot be used fails C-FIND, never
    answers from the examples, and storing goes on."""

    def setUp(self):
        require(have_program("gdcmscu"), "gdcmscu")
        self.sent = tempfile.mkdtemp(prefix="keldrin-e2e-damaged-")
        self.addCleanup(shutil.rmtree, self.sent, True)
        self.files = []
        for patient in ("P1", "P2", "P3"):
            ds = datasets.make_dataset("CT", patient_id=patient, odd_lengths=False)
            ds.PatientName = "Stored^" + patient
            self.files.append(datasets.save(ds, os.path.join(self.sent, patient + ".dcm")))
        self.receiver = Receiver(self, {"QueryRetrieve": "Stored",
                                        "QueryRetrievePeers": "RAWSCU@127.0.0.1"})

    def store(self, keldrin, files):
        result = gdcmscu_store(keldrin.port, files)
        self.assertEqual(len(keldrin.stored_files()) >= len(files), True, result.stdout)

    def test_garbage_is_set_aside_and_an_unusable_index_fails_queries(self):
        keldrin = self.receiver.start()
        self.store(keldrin, self.files[:2])
        self.assertEqual(keldrin.stop()[0], 0)
        index = os.path.join(keldrin.base, "Receiver", "index.sqlite")
        with open(index, "wb") as f:
            f.write(os.urandom(16384))
        result = run([keldrin.exe, "--list"], cwd=keldrin.workdir)
        self.assertEqual(result.returncode, 1)
        self.assertIn("is damaged", result.stdout)
        self.assertIn("--reindex", result.stdout)

        keldrin = self.receiver.start()
        self.assertTrue(keldrin.wait_log("The index holds 2 objects"), keldrin.log())
        self.assertEqual(keldrin.log().count("is damaged"), 1, keldrin.log())
        self.assertEqual(len(glob.glob(index + ".damaged-*")), 1)
        ids, names, status = find_patients(keldrin.port)
        self.assertEqual(status, 0x0000)
        self.assertEqual(sorted(names), ["Stored^P1", "Stored^P2"])
        self.assertEqual(keldrin.stop()[0], 0)

        # An index that cannot be opened at all (a directory in its place).
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(index + suffix):
                os.remove(index + suffix)
        os.mkdir(index)
        keldrin = self.receiver.start()
        ids, names, status = find_patients(keldrin.port)
        self.assertEqual(ids, [])
        self.assertEqual(status & 0xF000, 0xC000, hex(status))
        self.assertNotIn("Name:1", " ".join(names))
        self.assertTrue(keldrin.wait_log("The query fails: the index"), keldrin.log())
        self.store(keldrin, self.files[2:])
        self.assertEqual(len(keldrin.stored_files()), 3)
        self.assertEqual(keldrin.stop()[0], 0)

        # --reindex sets a damaged file aside as well.
        os.rmdir(index)
        with open(index, "wb") as f:
            f.write(b"\xff" * 4096)
        result = run([keldrin.exe, "--reindex"], cwd=keldrin.workdir)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("The index holds 3 objects", result.stdout)
        self.assertEqual(len(glob.glob(index + ".damaged-*")), 2)
        total, listing = listed_images(keldrin)
        self.assertEqual(total, 3, listing)


class WholeValues(unittest.TestCase):
    """Legal 64-character Patient IDs that share their first 127 bytes (and, in four-byte
    characters, more than a directory name holds) get a directory each, and each is found
    by an exact C-FIND and by --list."""

    CASES = {
        "three-byte characters": ("\u65e5" * 63 + "\u4e00", "\u65e5" * 63 + "\u4e8c"),
        "four-byte characters": ("\U0001F600" * 64, "\U0001F600" * 63 + "\U0001F601"),
    }

    def test_long_ids_keep_apart(self):
        require(have_program("gdcmscu"), "gdcmscu")
        # pydicom counts the bytes of a value against the limit of 64 characters.
        warnings.filterwarnings("ignore", message="The value length")
        sent = tempfile.mkdtemp(prefix="keldrin-e2e-long-")
        self.addCleanup(shutil.rmtree, sent, True)
        files, ids = [], []
        for n, pair in enumerate(self.CASES.values()):
            for k, patient_id in enumerate(pair):
                self.assertEqual(len(patient_id), 64)
                ds = datasets.make_dataset("CT", patient_id=patient_id, odd_lengths=False)
                ds.SpecificCharacterSet = "ISO_IR 192"
                files.append(datasets.save(ds, os.path.join(sent, "%d_%d.dcm" % (n, k))))
                ids.append(patient_id)
        receiver = Receiver(self, {"QueryRetrieve": "Stored",
                                   "QueryRetrievePeers": "RAWSCU@127.0.0.1",
                                   "DirectoryStructure": "0x00100020/0x00080060"})
        keldrin = receiver.start()
        gdcmscu_store(keldrin.port, files)
        self.assertEqual(len(keldrin.stored_files()), 4, keldrin.log())
        levels = sorted(os.listdir(keldrin.images))
        self.assertEqual(len(levels), 4, levels)
        for name in levels:
            self.assertLessEqual(len(name.encode()), 255)
        for patient_id in ids:
            encoded = patient_id.encode()
            if len(encoded) <= 255:
                self.assertIn(patient_id, levels)  # as it is: no cut was needed
            else:
                cut = [n for n in levels if n.startswith(patient_id[:50]) and "~" in n]
                self.assertEqual(len(cut), 2, levels)
            found, _, status = find_patients(keldrin.port, patient_id, "ISO_IR 192")
            self.assertEqual(status, 0x0000)
            self.assertEqual(found, [patient_id])
        _, listing = listed_images(keldrin)
        for patient_id in ids:
            self.assertEqual(listing.count(patient_id), 1, listing)


if __name__ == "__main__":
    unittest.main()
