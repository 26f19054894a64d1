"""Patient data stays private: the modes of everything Keldrin writes under each umask, an
anonymisation database that never hands out an identifier twice (its previous generation,
the anonymised tree read back when both are lost, refusal when that cannot be proved), no
real values in the log while anonymising."""

import glob
import os

try:
    import datasets
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import Keldrin, ReceiverTest, require
from test_anonymization import REAL, even_uid, raw_store, read_database
from test_part10 import example_settings

ANONYMIZE = {"AutomaticAnonymization": "TRUE", "ProjectLeader": "PROJ"}
# Where Keldrin keeps what is for its owner alone (relative to BaseDir).
PRIVATE = ("Receiver", "NotAnonymized", "Unfinished", "Incoming")


class PrivacyCase(ReceiverTest):
    settings = ANONYMIZE

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        super().setUp()

    @property
    def anonymized(self):
        return os.path.join(self.keldrin.base, "AnonymizedDicomImages")

    @property
    def database(self):
        return os.path.join(self.keldrin.base, "Receiver", "xyzzy.kdb")

    def patient(self, patient_id, accession="ACC-1", **kw):
        """One object of a patient of its own, with a UID the raw client sends unpadded."""
        ds = datasets.make_dataset("CT", patient_id=patient_id, accession=accession,
                                   instance_uid=even_uid(), odd_lengths=False, **kw)
        ds.PatientName = "Name^" + patient_id
        return ds

    def store(self, ds, expected=0):
        self.assertEqual(raw_store(self.keldrin.port, ds), expected)

    def filed(self, root=None, suffix=".dcm"):
        found = []
        for where, _, files in os.walk(root or self.anonymized):
            found.extend(os.path.join(where, f) for f in files if f.endswith(suffix))
        return sorted(found)

    def filed_patient_ids(self):
        return sorted({datasets.pydicom.dcmread(p, force=True).PatientID for p in self.filed()})

    def restart(self):
        self.keldrin.stop()
        old = self.keldrin
        old.owns_workdir = False
        old.close()
        os.remove(old.exe)
        self.keldrin = Keldrin(self.settings, workdir=old.workdir).start()
        self.keldrin.owns_workdir = True


class ModesUnderUmask022(PrivacyCase):
    """Every kind of file and directory Keldrin writes, under the umask it was started with:
    owner-only where patient data is not for others, otherwise 0644/0755 less the umask."""

    umask = 0o022
    settings = dict(example_settings(), StudyIndex="TRUE", **ANONYMIZE)

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        old = os.umask(self.umask)
        try:
            self.keldrin = Keldrin(self.settings)
            # A leftover of an earlier run, in a class directory an older version made 0755.
            os.makedirs(os.path.join(self.keldrin.incoming, "CT"), mode=0o755)
            with open(os.path.join(self.keldrin.incoming, "CT", "9.9.9.dcm"), "w") as f:
                f.write("half")
            self.keldrin.start()
        finally:
            os.umask(old)

    def test_modes_of_everything_written(self):
        first = self.patient("MODES-1")
        self.store(first)
        self.store(self.patient("MODES-1", rows=16, columns=520))  # with a ".short"
        first.ImageComments = "a corrected re-send"
        self.store(first)  # the same UID with other content: Conflicts/
        failing = self.patient("MODES-2")
        os.makedirs(os.path.join(self.keldrin.incoming, "CT", failing.SOPInstanceUID + ".dcm.1"))
        self.store(failing, 0xA700)  # NotAnonymized/
        self.keldrin.stop()  # the previews and the index are written by then

        mask = self.umask
        seen = set()
        for where, dirs, files in os.walk(self.keldrin.base):
            for name in dirs + files:
                path = os.path.join(where, name)
                relative = os.path.relpath(path, self.keldrin.base)
                if name.endswith(".dcm.1"):
                    continue  # the test's own obstacle
                private = relative.split(os.sep)[0] in PRIVATE
                is_dir = os.path.isdir(path)
                expected = ((0o700 if is_dir else 0o600) if private else
                            (0o755 if is_dir else 0o644) & ~mask)
                self.assertEqual(os.lstat(path).st_mode & 0o777, expected, relative)
                seen.update((relative.split(os.sep)[0], name, os.path.splitext(name)[1]))
        # Every kind was there to be checked.
        for kind in ("Receiver", "xyzzy.kdb", "xyzzy.kdb.previous", "index.sqlite",
                     "NotAnonymized", "Unfinished", "Incoming", "Conflicts", "DicomImages",
                     ".dcm", ".txt", ".gif", ".short", "RequiredForDicomViewer.txt"):
            self.assertIn(kind, seen)


class ModesUnderUmask077(ModesUnderUmask022):
    umask = 0o077


class ModesUnderUmask000(ModesUnderUmask022):
    umask = 0o000


class NoIdentifierTwice(PrivacyCase):
    def three_patients(self):
        for n in (1, 2, 3):
            self.store(self.patient("LOST-%d" % n))
        self.assertEqual(self.filed_patient_ids(), ["PROJ_00001", "PROJ_00002", "PROJ_00003"])

    def damage(self, *paths):
        for path in paths:
            with open(path, "wb") as f:
                f.write(b"KeldrinDatabase\0\0\0\0" + b"\xff" * 40)

    def test_both_generations_lost_numbering_continues_after_the_tree(self):
        self.three_patients()
        self.keldrin.stop()
        self.damage(self.database, self.database + ".previous")
        self.restart()
        self.assertTrue(self.keldrin.wait_log(
            "3 identifier(s) of 3 object(s) in %s were missing from the anonymization "
            "database and are kept as taken" % self.anonymized), self.keldrin.log())
        self.assertTrue(self.keldrin.wait_log("next new patient PROJ_00004"))
        # A new patient, and a known one whose row was lost: both get fresh identifiers.
        self.store(self.patient("LOST-4"))
        self.store(self.patient("LOST-1", accession="ACC-2"))
        self.assertEqual(self.filed_patient_ids(), ["PROJ_%05d" % n for n in range(1, 6)])
        # The rows kept as taken survive the next restart.
        self.restart()
        self.store(self.patient("LOST-6"))
        self.assertIn("PROJ_00006", self.filed_patient_ids())

    def test_previous_generation_restores_the_numbering(self):
        self.three_patients()
        self.keldrin.stop()
        self.damage(self.database)
        self.restart()
        # One line: the file was restored; the last patient, saved after the previous
        # generation was made, comes back from the tree.
        lines = [l for l in self.keldrin.log().splitlines() if "xyzzy.kdb" in l and
                 "(AnonymizationDatabase" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("was restored from %s.previous" % self.database, lines[0])
        self.assertTrue(self.keldrin.wait_log("1 identifier(s) of 3 object(s)"))
        self.assertEqual(len(glob.glob(self.database + ".damaged-*")), 1)
        # The restored rows still know their patients.
        known = self.patient("LOST-1", accession="ACC-2")
        self.store(known)
        self.store(self.patient("LOST-4"))
        ids = sorted(datasets.pydicom.dcmread(p, force=True).PatientID for p in self.filed())
        self.assertEqual(ids, ["PROJ_00001", "PROJ_00001", "PROJ_00002", "PROJ_00003",
                               "PROJ_00004"])
        rows = read_database(self.database)[1]
        self.assertIn([b"PROJ_00001_00002", b"LOST-1"], [r[1:3] for r in rows])

    def test_tree_that_cannot_be_read_back_refuses_anonymisation(self):
        self.three_patients()
        self.keldrin.stop()
        os.remove(self.filed(suffix=".txt")[0])  # an identifier that cannot be proved
        self.damage(self.database, self.database + ".previous")
        self.restart()
        self.assertTrue(self.keldrin.wait_log("Anonymization is refused until the administrator "
                                              "acts"), self.keldrin.log())
        self.assertIn("restore the database from a backup", self.keldrin.log())
        refused = self.patient("LOST-4")
        self.store(refused, 0xA700)
        self.assertEqual(len(self.filed()), 3)
        aside = os.path.join(self.keldrin.base, "NotAnonymized", refused.SOPInstanceUID + ".dcm")
        self.assertEqual(os.stat(aside).st_mode & 0o777, 0o600)


class LogHoldsNoRealValues(PrivacyCase):
    # Debug absent: on, with every message and object dump.
    settings = dict(ANONYMIZE, Debug=None)

    def test_debug_log_while_anonymising(self):
        ds = self.patient(REAL["ALPHA"]["PatientID"], accession="ACC-REAL-ALPHA")
        for keyword, value in REAL["ALPHA"].items():
            setattr(ds, keyword, value)
        self.store(ds)
        self.assertEqual(len(self.filed()), 1)
        self.keldrin.stop()
        log = self.keldrin.log()
        self.assertIn("DCM_DumpElements", log)  # the command dumps are there
        for keyword, value in dict(REAL["ALPHA"], AccessionNumber="ACC-REAL-ALPHA").items():
            if keyword != "PatientSex":
                self.assertNotIn(value, log, keyword)
