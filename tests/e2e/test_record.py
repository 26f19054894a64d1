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
from keldrin_e2e import (AE_TITLE, PEER_JS, PEERS_DIR, SOURCE_DIR, Keldrin, dcmjs,
                         gdcmscu_store, have_dcmjs, have_program, require, run)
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
            if line.startswith((";", "#")) or "=" not in line:
                continue  # comments and lines switched off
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
    status: every stored instance, as a relational query (the receiver needs
    QueryExtendedNegotiation=TRUE)."""
    request = identifier("IMAGE", [((0x0008, 0x0018), "")])
    responses = raw_query(port, STUDY_ROOT_FIND, (find_rq(STUDY_ROOT_FIND), request),
                          extended=[1])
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
                rows_before = len(index_rows(keldrin))  # as the kill left them
                keldrin = receiver.start()
                # Only the files the index lacks are read, not the whole tree.
                self.assertTrue(keldrin.wait_log("rows added for"), keldrin.log())
                self.assertNotIn("Rebuilding the index", keldrin.log())
                stored = self.check_index(keldrin, answered)
                read = int(re.search(r"rows added for (\d+) files", keldrin.log()).group(1))
                self.assertEqual(read, stored - rows_before)
                if rows_before > 0:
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
                                        "QueryRetrievePeers": "RAWSCU@127.0.0.1",
                                        "QueryExtendedNegotiation": "TRUE"})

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


def dcmjs_statuses(port, files):
    """{file: status} of one dcmjs-dimse association sending every file."""
    result = dcmjs("store", port, *files)
    statuses = {}
    for line in result.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] == "STATUS":
            statuses[parts[2]] = int(parts[1], 16)
    return statuses


class IndexAfterAFullDisk(unittest.TestCase):
    """A 4 MB file system filled while anonymising: once space is freed, a clean restart
    finds every object answered 0x0000 in the index."""

    def test_every_answered_object_is_indexed_after_the_disk_was_full(self):
        require(have_dcmjs(), "dcmjs-dimse")
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        receiver = Receiver(self, {"QueryRetrieve": "Stored",
                                   "QueryRetrievePeers": "RAWSCU@127.0.0.1",
                                   "QueryExtendedNegotiation": "TRUE",
                                   "AutomaticAnonymization": "TRUE", "ProjectLeader": "PROJ",
                                   "WritePart10": "TRUE", "Debug": "FALSE", "Silent": "TRUE"})
        receiver.workdir = tempfile.mkdtemp(prefix="keldrin-e2e-full-")
        self.addCleanup(shutil.rmtree, receiver.workdir, True)
        base = os.path.join(receiver.workdir, "data")
        os.makedirs(base)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m,mode=0755", "tmpfs", base],
                          capture_output=True).returncode != 0:
            self.skipTest("tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", base], capture_output=True)
        keldrin = receiver.start()
        sent = os.path.join(receiver.workdir, "sent")
        os.makedirs(sent)
        files, uids = [], {}
        for n in range(160):
            ds = datasets.make_dataset("MR", patient_id="FULL%d" % (n // 40), number=n + 1,
                                       rows=48, columns=48, odd_lengths=False)
            path = datasets.save(ds, os.path.join(sent, "%03d.dcm" % n))
            files.append(path)
            uids[path] = ds.SOPInstanceUID
        filler = os.path.join(base, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * (2 * 1024 * 1024))
        statuses = dcmjs_statuses(keldrin.port, files)
        answered = [f for f, status in statuses.items() if status == 0]
        self.assertTrue(answered, keldrin.log())
        self.assertIn(0xA700, statuses.values(), "the disk never filled up")
        os.remove(filler)
        self.assertEqual(keldrin.stop()[0], 0)
        # Rows that could not be written leave the index unmarked, and this start brings it
        # up to date before it listens; when every row made it, the stop marked it complete.
        keldrin = receiver.start()
        indexed = {uid for _, uid in index_rows(keldrin)}
        self.assertEqual(sorted(uids[f] for f in answered if uids[f] not in indexed), [],
                         keldrin.log())
        found, status = find_instances(keldrin.port)
        self.assertEqual(status, 0x0000)
        self.assertEqual(len(found), len(indexed))
        self.assertEqual(keldrin.stop()[0], 0)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class PreviewsAndConflicts(unittest.TestCase):
    """A re-sent object gets its missing (or empty) previews again, and identical re-sends
    of a conflicting object leave one copy under Conflicts/."""

    def setUp(self):
        require(have_program("gdcmscu"), "gdcmscu")
        self.sent = tempfile.mkdtemp(prefix="keldrin-e2e-previews-")
        self.addCleanup(shutil.rmtree, self.sent, True)
        self.keldrin = Receiver(self, {}).start()

    def send(self, ds, name):
        path = datasets.save(ds, os.path.join(self.sent, name))
        gdcmscu_store(self.keldrin.port, [path])
        return path

    def test_missing_previews_are_written_again(self):
        # 600 x 600 gets a ".short" as well as a ".gif".
        ds = datasets.make_dataset("CT", rows=600, columns=600, odd_lengths=False)
        self.send(ds, "big.dcm")
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), 1)
        base = stored[0][:-4]
        originals = {}
        for suffix in (".gif", ".short"):
            with open(base + suffix, "rb") as f:
                originals[suffix] = f.read()
        cases = [(".gif", "removed"), (".short", "removed"), (".gif", "empty"), (None, "both there")]
        for count, (suffix, how) in enumerate(cases, 1):
            if suffix and how == "removed":
                os.remove(base + suffix)
            elif suffix:
                open(base + suffix, "w").close()
            self.send(ds, "big.dcm")
            # The previews follow the answer: they are waited for.
            deadline = time.time() + 10
            while time.time() < deadline and not all(
                    read_file(base + each) == originals[each] for each in originals):
                time.sleep(0.02)
            for each in (".gif", ".short"):
                self.assertEqual(read_file(base + each), originals[each], "%s %s" % (suffix, how))
            self.keldrin.wait_log("are missing; they are written again", count=min(count, 3))
            again = self.keldrin.log().count("are missing; they are written again")
            self.assertEqual(again, min(count, 3), "%s %s" % (suffix, how))
        self.assertEqual(self.keldrin.stored_files(".tmp"), [])

    def test_identical_re_sends_of_a_conflict_are_kept_once(self):
        ds = datasets.make_dataset("CT", odd_lengths=False)
        self.send(ds, "first.dcm")
        ds.StudyDescription = "corrected"
        for n in range(3):
            self.send(ds, "corrected.dcm")
        conflicts = os.path.join(self.keldrin.base, "Conflicts")
        kept = sorted(f for f in os.listdir(conflicts) if f.endswith(".dcm"))
        self.assertEqual(len(kept), 1, os.listdir(conflicts))
        self.assertTrue(self.keldrin.wait_log("it is not kept again", count=2))
        self.assertEqual(self.keldrin.log().count("it is not kept again"), 2)
        self.assertIn(kept[0], self.keldrin.log().split("it is not kept again")[0])
        ds.StudyDescription = "corrected twice"
        self.send(ds, "twice.dcm")
        self.assertEqual(len([f for f in os.listdir(conflicts) if f.endswith(".dcm")]), 2)
        self.assertEqual(len(self.keldrin.stored_files()), 1)


def start_traced(keldrin, trace):
    """Starts keldrin --headless under strace -f (fds shown with their paths, sockets with
    their protocol); returns the receiver's own process ID. LeakSanitizer (in the sanitizer
    build) cannot stop the threads of a traced process and would end it with status 1 at
    exit: it is switched off here, so a clean stop under the tracer still ends with 0."""
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    keldrin.process = subprocess.Popen(
        ["strace", "-f", "-yy", "-qq", "-o", trace,
         "-e", "trace=fsync,fdatasync,write,writev,sendto,sendmsg", keldrin.exe, "--headless"],
        cwd=keldrin.workdir, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        errors="replace", env=env)
    threading.Thread(target=keldrin._read_stdout, daemon=True).start()
    threading.Thread(target=keldrin._read_stderr, daemon=True).start()
    keldrin.wait_listening(20)
    with open("/proc/%d/task/%d/children" % (keldrin.process.pid, keldrin.process.pid)) as f:
        return int(f.read().split()[0])


def stop_traced(keldrin, pid):
    """Stops the traced receiver itself (strace then ends with its exit status)."""
    os.kill(pid, signal.SIGTERM)
    return keldrin.process.wait(20)


class DurableDirectories(unittest.TestCase):
    """With SyncBeforeSuccess every directory level made for a new patient is flushed
    before the C-STORE response leaves."""

    def test_each_new_level_is_flushed_before_the_answer(self):
        require(have_program("gdcmscu"), "gdcmscu")
        require(have_program("strace"), "strace")
        keldrin = Keldrin({"SyncBeforeSuccess": "TRUE"})
        self.addCleanup(keldrin.close)
        trace = os.path.join(keldrin.workdir, "trace")
        pid = start_traced(keldrin, trace)
        self.addCleanup(lambda: keldrin.alive() and stop_traced(keldrin, pid))
        ds = datasets.make_dataset("CT", patient_id="NEWPATIENT", odd_lengths=False)
        path = datasets.save(ds, os.path.join(keldrin.workdir, "new.dcm"))
        gdcmscu_store(keldrin.port, [path])
        status = stop_traced(keldrin, pid)
        keldrin.stderr_done.wait(5)
        self.assertEqual(status, 0, keldrin.stderr)
        stored = keldrin.stored_files()
        self.assertEqual(len(stored), 1)
        levels = []
        directory = os.path.dirname(stored[0])
        while directory != keldrin.images:
            levels.append(directory)
            directory = os.path.dirname(directory)
        self.assertEqual(len(levels), 4)  # patient, modality, study, series
        with open(trace) as f:
            lines = f.read().split("\n")
        socket_writes = [i for i, line in enumerate(lines)
                         if re.search(r"\b(write|writev|sendto|sendmsg)\(\d+<TCP", line)]
        # The A-ASSOCIATE-AC, the C-STORE response, the A-RELEASE-RP.
        self.assertGreaterEqual(len(socket_writes), 3, "\n".join(lines[-40:]))
        answer = socket_writes[1]
        # A call another thread interrupts is traced as "<unfinished ...>", then "resumed".
        for level in levels + [keldrin.images]:
            synced = [i for i, line in enumerate(lines)
                      if re.search(r"\bfsync\(\d+<%s>(\)| <unfinished)" % re.escape(level), line)]
            self.assertTrue(synced and synced[0] < answer, level)
        flushed = [i for i, line in enumerate(lines)
                   if re.search(r"\bfdatasync\(\d+<%s>(\)| <unfinished)" % re.escape(stored[0]),
                                line)]
        self.assertTrue(flushed and flushed[0] < answer)


class Utf8FileNames(unittest.TestCase):
    """Utf8FileNames=TRUE names directories with the values decoded into UTF-8; without it
    they keep the bytes they came in."""

    CASES = {
        "latin1": ("ISO_IR 100", "M\u00fcller^J\u00fcrgen"),
        "iso2022_ir87": (["", "ISO 2022 IR 87"],
                         "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046"),
    }

    def test_names_on_disk(self):
        require(have_program("gdcmscu"), "gdcmscu")
        sent = tempfile.mkdtemp(prefix="keldrin-e2e-utf8-")
        self.addCleanup(shutil.rmtree, sent, True)
        files = {}
        for key, (charset, name) in self.CASES.items():
            ds = datasets.make_dataset("CT", odd_lengths=False)
            ds.SpecificCharacterSet = charset
            ds.PatientName = name
            files[key] = datasets.save(ds, os.path.join(sent, key + ".dcm"))
            with open(files[key], "rb") as f:
                self.assertNotIn(name.encode("utf-8"), f.read())  # not UTF-8 on the wire
        for setting in ("TRUE", None):
            keldrin = Keldrin({"DirectoryStructure": "0x00100010", "Utf8FileNames": setting})
            self.addCleanup(keldrin.close)
            keldrin.start()
            gdcmscu_store(keldrin.port, list(files.values()))
            names = [os.fsencode(n) for n in os.listdir(keldrin.images)]
            self.assertEqual(len(names), 2, names)
            for key, (charset, name) in self.CASES.items():
                if setting == "TRUE":
                    self.assertIn(name.encode("utf-8"), names, key)
                else:
                    self.assertNotIn(name.encode("utf-8"), names, key)
            for raw in names:
                self.assertNotIn(b"\x1b", raw)  # an escape is never written as a byte
                if setting == "TRUE":
                    raw.decode("utf-8")
            keldrin.stop()


if __name__ == "__main__":
    unittest.main()
