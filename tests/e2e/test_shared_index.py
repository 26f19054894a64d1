"""Several receivers on one index in PostgreSQL (IndexDatabase): a real PostgreSQL server
started for the test (postgres_fixture), two `keldrin --headless` instances with trees of
their own, each receiving other studies (odil at one, dcmjs-dimse at the other); a C-FIND
at either answers with both; a C-MOVE at one of the other's study sends it byte for byte;
storing goes on while the database is down and every row is there once it is back; a
kill -9 of one instance in the middle of a flood leaves the other unaffected and its own
rows complete after its restart."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import datasets
from keldrin_e2e import Keldrin, dcmjs, have_dcmjs, have_program, odil_store, require, run
from postgres_fixture import PostgresServer, wait_for
from pydicom.uid import generate_uid
from test_query_retrieve import (STUDY_FIND, STUDY_MOVE, StorageScp, find_rq, identifier,
                                 move_rq, raw_query)


def make_study(directory, patient, count, kind="MR", prefix="s"):
    """count images of one new study; returns (study uid, [paths])."""
    study = generate_uid(datasets.ROOT)
    series = None
    paths = []
    for i in range(count):
        ds = datasets.make_dataset(kind, patient_id=patient, study_uid=study, number=i + 1,
                                   odd_lengths=False)
        series = series or ds.SeriesInstanceUID
        ds.SeriesInstanceUID = series
        ds.PatientName = "Patient^" + patient
        path = os.path.join(directory, "%s_%s_%d.dcm" % (prefix, patient, i))
        datasets.save(ds, path)
        paths.append(path)
    return study, paths


def studies_found(port, calling="ODILSCU"):
    result = run(["odil", "find", "127.0.0.1", str(port), calling, "KELDRIN", "study",
                  "QueryRetrieveLevel=STUDY", "StudyInstanceUID=", "PatientID="])
    if result.returncode != 0:
        raise AssertionError("odil find failed:\n" + result.stdout)
    return re.findall(r"Study Instance UID +0020,000d UI \['(.*)'\]", result.stdout)


def study_find_status(port, study_uid=""):
    responses = raw_query(port, STUDY_FIND, (find_rq(STUDY_FIND), identifier(
        "STUDY", [((0x0020, 0x000D), study_uid)])))
    return responses[-1].status


class SharedIndex(unittest.TestCase):
    def setUp(self):
        require(have_program("odil"), "odil")
        require(have_dcmjs(), "dcmjs-dimse")
        self.pg = PostgresServer()
        self.addCleanup(self.pg.close)
        self.sent = tempfile.mkdtemp(prefix="keldrin-e2e-sent-")
        self.addCleanup(shutil.rmtree, self.sent, True)
        scp_dir = tempfile.mkdtemp(prefix="keldrin-e2e-scp-")
        self.addCleanup(shutil.rmtree, scp_dir, True)
        self.scp = StorageScp(scp_dir)
        self.addCleanup(self.scp.output)

    def instance(self, name, workdir=None, start=True, **extra):
        settings = {
            "QueryRetrieve": "Stored",
            "QueryRetrievePeers": "ODILSCU, DCMJSSCU, RAWSCU@127.0.0.1",
            "MoveDestination.DEST": "127.0.0.1:%d" % self.scp.port,
            "InstanceName": name,
            "WritePart10": "TRUE",
            "nThreads": "4",
            "AssociationTimeout": "5",
        }
        settings.update(self.pg.settings())
        settings.update(extra)
        keldrin = Keldrin(settings, workdir=workdir)
        self.addCleanup(keldrin.close)
        self.addCleanup(lambda: keldrin.process and keldrin.alive() and keldrin.stop())
        return keldrin.start() if start else keldrin

    def rows(self, instance=None):
        where = " WHERE instance_name = '%s'" % instance if instance else ""
        return int(self.pg.query("SELECT COUNT(*) FROM instances" + where)[0][0])

    def assert_received_as_filed(self, filed, count):
        """The destination received count objects, each byte for byte the data set of the
        file of its SOP Instance UID among filed (past the file's meta information)."""
        by_uid = {os.path.basename(f)[:-4]: f for f in filed}
        self.assertEqual(len(self.scp.received()), count)
        for name in self.scp.received():
            received = datasets.read_stored(os.path.join(self.scp.out, name))
            with open(by_uid[received.SOPInstanceUID], "rb") as f:
                kept = f.read()
            start = 144 + int.from_bytes(kept[140:144], "little")
            with open(os.path.join(self.scp.out, name), "rb") as f:
                self.assertEqual(f.read(), kept[start:])

    def test_two_instances_answer_for_each_other(self):
        a, b = self.instance("A"), self.instance("B")
        study_a, files_a = make_study(self.sent, "PA", 2, "CT", "a")
        study_b, files_b = make_study(self.sent, "PB", 3, "MR", "b")
        self.assertEqual(odil_store(a.port, files_a).returncode, 0)
        result = dcmjs("store", b.port, *files_b)
        self.assertEqual(result.returncode, 0, result.stdout)
        # Each row names the instance that filed it, with its own tree's path.
        self.assertTrue(wait_for(lambda: self.rows("A") == 2 and self.rows("B") == 3, 10))
        for name, keldrin in (("A", a), ("B", b)):
            paths = [r[0] for r in self.pg.query(
                "SELECT path FROM instances WHERE instance_name = '%s'" % name)]
            self.assertTrue(all(p.startswith(keldrin.images) for p in paths), paths)
        for keldrin in (a, b):
            self.assertEqual(sorted(studies_found(keldrin.port)), sorted([study_a, study_b]))
        # keldrin --list reads the shared index too.
        listed = run([a.exe, "--list"], cwd=a.workdir)
        self.assertEqual(listed.returncode, 0, listed.stdout)
        self.assertIn("PA", listed.stdout)
        self.assertIn("PB", listed.stdout)
        # A sends B's study, read from B's tree: byte for byte the data set B filed.
        responses = raw_query(a.port, STUDY_MOVE, (move_rq(STUDY_MOVE, "DEST"), identifier(
            "STUDY", [((0x0020, 0x000D), study_b)])))
        self.assertEqual(responses[-1].status, 0)
        self.assertEqual([responses[-1].count(e) for e in (0x1021, 0x1022, 0x1023)], [3, 0, 0])
        self.assert_received_as_filed(b.stored_files(), 3)

    def test_objects_another_instance_cannot_reach_fail_with_the_reason(self):
        a, b = self.instance("A"), self.instance("B")
        study, files = make_study(self.sent, "PB", 2, "MR", "b")
        self.assertEqual(odil_store(b.port, files).returncode, 0)
        self.assertTrue(wait_for(lambda: self.rows("B") == 2, 10))
        # B's tree is not where A can read it (another machine's disk).
        moved = b.images + ".elsewhere"
        b.stop()
        os.rename(b.images, moved)
        responses = raw_query(a.port, STUDY_MOVE, (move_rq(STUDY_MOVE, "DEST"), identifier(
            "STUDY", [((0x0020, 0x000D), study)])))
        self.assertEqual([responses[-1].count(e) for e in (0x1021, 0x1022)], [0, 2])
        self.assertEqual(responses[-1].status, 0xB000)
        self.assertTrue(a.wait_log("filed by instance B", 5), a.log())

    def test_database_outage_while_storing(self):
        a = self.instance("A")
        _, before = make_study(self.sent, "P0", 3, "CT", "before")
        self.assertEqual(odil_store(a.port, before).returncode, 0)
        self.assertTrue(wait_for(lambda: self.rows() == 3, 10))
        self.pg.stop()
        # About 20 s without the database: every object is still answered with success
        # (odil and dcmjs-dimse exit 0 only then), and queries fail meanwhile.
        answered, statuses, n = [], [], 0
        end = time.time() + 20
        while time.time() < end:
            _, files = make_study(self.sent, "Q%d" % n, 3, "MR", "during%d" % n)
            if n % 2 == 0:
                result = odil_store(a.port, files)
            else:
                result = dcmjs("store", a.port, *files)
            self.assertEqual(result.returncode, 0, result.stdout + a.log()[-3000:])
            answered += files
            statuses.append(study_find_status(a.port))
            n += 1
            time.sleep(1)
        self.assertGreaterEqual(n, 5)  # storing went on throughout
        self.assertTrue(all(0xC000 <= s <= 0xCFFF for s in statuses),
                        ([hex(s) for s in statuses], a.log()[-3000:]))
        self.assertTrue(a.wait_log("The index cannot answer the query: the index database", 1))
        moved = raw_query(a.port, STUDY_MOVE, (move_rq(STUDY_MOVE, "DEST"), identifier(
            "STUDY", [((0x0020, 0x000D), "1.2.3")])))
        self.assertTrue(0xC000 <= moved[-1].status <= 0xCFFF, hex(moved[-1].status))
        self.assertEqual(len(a.stored_files()), 3 + len(answered))
        self.pg.start()
        # Back: every answered object has its row, without a new object to push them.
        self.assertTrue(wait_for(lambda: self.rows() == 3 + len(answered), 20),
                        (self.rows(), 3 + len(answered), a.log()[-3000:]))
        indexed = {r[0] for r in self.pg.query("SELECT sop_instance_uid FROM instances")}
        for path in answered:
            self.assertIn(datasets.read_stored(path).SOPInstanceUID, indexed)
        responses = raw_query(a.port, STUDY_FIND, (find_rq(STUDY_FIND), identifier(
            "STUDY", [((0x0020, 0x000D), "")])))
        self.assertEqual([r.status for r in responses], [0xFF00] * (1 + n) + [0])
        # Nothing is left waiting.
        wait_for(lambda: os.path.getsize(os.path.join(a.base, "Receiver",
                                                      "index-pending.rows")) == 0, 5)
        self.assertEqual(os.path.getsize(os.path.join(a.base, "Receiver", "index-pending.rows")),
                         0)

    def test_kill_of_one_instance_mid_flood(self):
        a, b = self.instance("A"), self.instance("B")
        _, flood = make_study(self.sent, "FLOOD", 300, "CT", "flood")
        sender = subprocess.Popen(["odil", "store", "127.0.0.1", str(a.port), "ODILSCU",
                                   "KELDRIN"] + flood, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: sender.poll() is None and sender.kill())
        self.assertTrue(wait_for(lambda: len(a.stored_files()) >= 40, 30))
        a.process.kill()
        a.process.wait()
        sender.kill()
        sender.wait()
        # B goes on: it stores, and answers from the rows of both.
        study_b, files_b = make_study(self.sent, "PB", 4, "MR", "b")
        self.assertEqual(odil_store(b.port, files_b).returncode, 0)
        self.assertTrue(wait_for(lambda: self.rows("B") == 4, 10))
        self.assertIn(study_b, studies_found(b.port))
        # A again, on its own directory: every file in its tree has its row.
        filed = len(a.stored_files())
        self.assertGreaterEqual(filed, 40)
        # The rows the killed writer still held are lost with it: here the last ten.
        self.pg.query("DELETE FROM instances WHERE id IN (SELECT id FROM instances WHERE"
                      " instance_name = 'A' ORDER BY id DESC LIMIT 10)")
        os.remove(a.exe)  # the new one links its own
        again = self.instance("A", workdir=a.workdir)
        self.assertTrue(again.wait_log("files looked at; rows added for", 20), again.log())
        self.assertEqual(self.rows("A"), filed)
        paths = {r[0] for r in self.pg.query(
            "SELECT path FROM instances WHERE instance_name = 'A'")}
        self.assertEqual(paths, set(again.stored_files()))
        self.assertEqual(self.rows("B"), 4)
        self.assertEqual(len(studies_found(b.port)), 2)

    def test_settings_that_cannot_work_keep_storing_and_keep_the_password_out(self):
        cases = [
            # (what goes wrong, settings, a line the log must have)
            ("password in the address", {"IndexDatabase": self.pg.url.replace(
                "keldrin@", "keldrin:%s@" % self.pg.password, 1),
                "IndexDatabasePasswordFile": None}, "IndexDatabase holds a password"),
            ("wrong password", {"IndexDatabasePasswordFile": self.wrong_password()},
             "password authentication failed"),
        ]
        for what, settings, expected in cases:
            with self.subTest(what):
                keldrin = self.instance("A", **settings)
                _, files = make_study(self.sent, "PX", 2, "CT", what.replace(" ", "_"))
                self.assertEqual(odil_store(keldrin.port, files).returncode, 0)
                self.assertEqual(len(keldrin.stored_files()), 2)
                self.assertTrue(0xC000 <= study_find_status(keldrin.port) <= 0xCFFF)
                self.assertTrue(keldrin.wait_log(expected, 5), keldrin.log())
                keldrin.stop()
                self.assertNotIn(self.pg.password, keldrin.log() + keldrin.stderr)
        # Neither ever got in: the tables were never made.
        self.assertEqual(self.pg.query("SELECT to_regclass('public.instances') IS NULL"),
                         [["t"]])

    def wrong_password(self):
        path = os.path.join(self.sent, "wrong-password")
        with open(path, "w") as f:
            f.write("not-the-password\n")
        return path

    def test_instance_address_asks_the_owner_to_send(self):
        # B's BaseDir is a directory only B's own mount namespace shows: A finds B's rows
        # but cannot read B's files, as on another machine.
        require(subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0,
                "mount namespaces (unshare -m, as root)")
        b = self.instance("B", start=False, QueryRetrievePeers="ODILSCU, KELDRIN@127.0.0.1")
        private = os.path.join(b.workdir, "private")
        os.makedirs(private)
        os.makedirs(b.base, exist_ok=True)
        b.start(launcher=["unshare", "-m", "--propagation", "private", "sh", "-c",
                          'mount --bind "$0" "$1" && shift && exec "$@"', private, b.base])
        a = self.instance("A", **{"InstanceAddress.B": "KELDRIN@127.0.0.1:%d" % b.port})
        study, files = make_study(self.sent, "PB", 3, "MR", "b")
        result = dcmjs("store", b.port, *files)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(wait_for(lambda: self.rows("B") == 3, 10))
        paths = [r[0] for r in self.pg.query("SELECT path FROM instances")]
        self.assertFalse(any(os.path.exists(p) for p in paths), paths)
        responses = raw_query(a.port, STUDY_MOVE, (move_rq(STUDY_MOVE, "DEST"), identifier(
            "STUDY", [((0x0020, 0x000D), study)])))
        self.assertEqual(responses[-1].status, 0, a.log()[-3000:])
        self.assertEqual([responses[-1].count(e) for e in (0x1021, 0x1022, 0x1023)], [3, 0, 0])
        self.assertTrue(a.wait_log("Asking instance B at KELDRIN@127.0.0.1:%d to send 3 "
                                   "objects to DEST" % b.port, 1), a.log())
        # Byte for byte what B filed.
        self.assert_received_as_filed(
            [os.path.join(root, n) for root, _, names in os.walk(private) for n in names
             if n.endswith(".dcm")], 3)
        # B gone: the sub-operations fail, with the reason.
        b.stop()
        responses = raw_query(a.port, STUDY_MOVE, (move_rq(STUDY_MOVE, "DEST"), identifier(
            "STUDY", [((0x0020, 0x000D), study)])))
        self.assertEqual([responses[-1].count(e) for e in (0x1021, 0x1022)], [0, 3])
        self.assertTrue(a.wait_log("Instance B could not be asked (no association with KELDRIN"
                                   " at 127.0.0.1:%d); its 3 sub-operations fail" % b.port, 5),
                        a.log())

    def test_matching_rules_alike_in_both_databases(self):
        # Patient IDs holding LIKE's own wildcards, a name stored in ISO_IR 100, dates and
        # modalities: each query answers the same studies from PostgreSQL as from SQLite.
        files = []
        for n, (patient, name, charset, date, time, kind) in enumerate([
                ("P_1", "Smith^A", None, "20200101", "120000", "MR"),
                ("PX1", "M\u00fcller^B", "ISO_IR 100", "20210101", "130059", "CT"),
                ("P%2", "Doe^C", None, "20220101", "140000", "MR")]):
            ds = datasets.make_dataset(kind, patient_id=patient, odd_lengths=False)
            if charset:
                ds.SpecificCharacterSet = charset
            ds.PatientName = name
            ds.StudyDate = date
            ds.StudyTime = time
            files.append(datasets.save(ds, os.path.join(self.sent, "m%d.dcm" % n)))
        cases = [  # keys, patients answered
            ([((0x0010, 0x0020), "P_*")], ["P_1"]),
            ([((0x0010, 0x0020), "P?1")], ["P_1", "PX1"]),
            ([((0x0010, 0x0020), "P%*")], ["P%2"]),
            ([((0x0010, 0x0020), "P\\*")], []),
            ([((0x0010, 0x0020), "*")], ["P%2", "PX1", "P_1"]),
            ([((0x0008, 0x0020), "20200601-20211231")], ["PX1"]),
            ([((0x0008, 0x0020), "-20210101")], ["PX1", "P_1"]),
            # An upper bound covers all of its last unit, whatever order the database
            # compares text in.
            ([((0x0008, 0x0030), "1200-1300")], ["PX1", "P_1"]),
            ([((0x0008, 0x0061), "CT")], ["PX1"]),
            ([((0x0008, 0x0005), "ISO_IR 192"), ((0x0010, 0x0010), "M\u00fcller*")], ["PX1"]),
            ([((0x0008, 0x0005), "ISO_IR 100"), ((0x0010, 0x0010), b"M\xfc* ")], ["PX1"]),
        ]
        for backend, extra in (("SQLite", {"IndexDatabase": None,
                                           "IndexDatabasePasswordFile": None}),
                               ("PostgreSQL", {})):
            keldrin = self.instance("A", **extra)
            self.assertEqual(odil_store(keldrin.port, files).returncode, 0)
            for keys, patients in cases:
                with self.subTest(backend=backend, keys=keys):
                    if all(tag != (0x0010, 0x0020) for tag, _ in keys):
                        keys = keys + [((0x0010, 0x0020), "")]  # answered with the ID
                    responses = raw_query(keldrin.port, STUDY_FIND,
                                          (find_rq(STUDY_FIND), identifier("STUDY", keys)))
                    self.assertEqual(responses[-1].status, 0, keldrin.log()[-1500:])
                    found = sorted(r.text(0x0010, 0x0020) for r in responses[:-1])
                    self.assertEqual(found, sorted(patients))
            keldrin.stop()

    def test_switching_between_the_indexes_brings_each_up_to_date(self):
        local = {"IndexDatabase": None, "IndexDatabasePasswordFile": None}
        workdir, found = None, []
        # SQLite, the shared index, SQLite again, the shared index again: one new study at
        # each start; each index then answers with every study, whatever the other saw.
        for n, settings in enumerate([local, {}, local, {}]):
            if workdir:
                os.remove(os.path.join(workdir, "keldrin"))  # the next one links its own
            keldrin = self.instance("A", workdir=workdir, **settings)
            workdir = keldrin.workdir
            if n >= 2:
                self.assertTrue(keldrin.wait_log("brought up to date with the image trees", 10),
                                keldrin.log())
            _, files = make_study(self.sent, "S%d" % n, 1, "CT", "switch%d" % n)
            self.assertEqual(odil_store(keldrin.port, files).returncode, 0)
            responses = raw_query(keldrin.port, STUDY_FIND, (find_rq(STUDY_FIND), identifier(
                "STUDY", [((0x0020, 0x000D), "")])))
            found.append(len(responses) - 1)
            keldrin.stop()
        self.assertEqual(found, [1, 2, 3, 4])
        self.assertEqual(self.rows("A"), 4)


if __name__ == "__main__":
    unittest.main()
