"""Automatic anonymisation from end to end: the receiver started with
AutomaticAnonymization=TRUE files every object under AnonymizedDicomImages with anonymous
identifiers, keeps the mapping in its database file across restarts, survives a kill in the
middle of its saves, keeps a damaged database aside, and never files an object whose
anonymisation failed."""

import glob
import os
import signal
import struct
import tempfile
import time
import unittest

try:
    import datasets
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import (CT_STORAGE, EXPLICIT_LE, IMPLICIT_LE, PEERS, Keldrin, RawAssociation,
                         ReceiverTest, flushes, gdcmscu_store, have_program, p_data, read_trace,
                         require, run, store_rq)
from test_part10 import DEFLATED, example_settings

SETTINGS = {"AutomaticAnonymization": "TRUE", "ProjectLeader": "PROJ"}

# The eleven identifying values of each test patient, all distinct so that a byte search
# finds any that survived. Sex is one letter: only the element itself is checked.
REAL = {
    "ALPHA": {"PatientID": "MRN-ALPHA-771", "PatientName": "Realname^Alpha",
              "PatientSex": "F", "PatientBirthDate": "19331122",
              "ReferringPhysicianName": "Referrer^Rita",
              "NameOfPhysiciansReadingStudy": "Reader^Ron",
              "RequestingPhysician": "Requester^Rhea",
              "PerformingPhysicianName": "Performer^Paul",
              "InstitutionName": "Alpha Real Institution",
              "ReasonForStudy": "Alpha real reason"},
    "BETA": {"PatientID": "MRN-BETA-882", "PatientName": "Realname^Beta",
             "PatientSex": "M", "PatientBirthDate": "19441230",
             "ReferringPhysicianName": "Referrer^Bert",
             "NameOfPhysiciansReadingStudy": "Reader^Bea",
             "RequestingPhysician": "Requester^Bob",
             "PerformingPhysicianName": "Performer^Bill",
             "InstitutionName": "Beta Real Institution",
             "ReasonForStudy": "Beta real reason"},
}
DEFAULTS = {"PatientSex": "X", "PatientBirthDate": "XXXXXXXX",
            "ReferringPhysicianName": "XXXXXXXXXXXXXXX",
            "NameOfPhysiciansReadingStudy": "XXXXXXXXXXXXXXX",
            "RequestingPhysician": "XXXXXXXXXXXXXXX",
            "PerformingPhysicianName": "XXXXXXXXXXXXXXX",
            "InstitutionName": "XXXXXXXXXXXXXXX", "ReasonForStudy": "XXXXXXXXXXXXXXX"}


def read_database(path):
    """(current identifier, rows) of an anonymisation database file, every length checked;
    raises ValueError for anything else."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:19] != b"KeldrinDatabase".ljust(19, b"\0"):
        raise ValueError("signature")
    total, = struct.unpack_from("<I", data, 19)
    if total != len(data):
        raise ValueError("total length %d of %d bytes" % (total, len(data)))
    n, = struct.unpack_from("<I", data, 23)
    current = data[27:27 + n]
    at = 27 + n
    count, = struct.unpack_from("<I", data, at)
    at += 4
    rows = []
    for _ in range(count):
        length, columns = struct.unpack_from("<II", data, at)
        end = at + length
        at += 8
        row = []
        for _ in range(columns):
            size, = struct.unpack_from("<I", data, at)
            row.append(data[at + 4:at + 4 + size])
            at += 4 + size
        if at != end or columns != 24:
            raise ValueError("record")
        rows.append(row)
    if at != len(data):
        raise ValueError("trailing bytes")
    return current, rows


def even_uid():
    """A new UID of even length (the raw client sends it unpadded)."""
    while True:
        uid = datasets.generate_uid(datasets.ROOT)
        if len(uid) % 2 == 0:
            return uid


def dataset_bytes(ds):
    fp = DicomBytesIO()
    fp.is_little_endian = True
    fp.is_implicit_VR = True
    write_dataset(fp, ds)
    return fp.getvalue()


def raw_store(port, ds, syntax=IMPLICIT_LE, data=None):
    """Sends one C-STORE with our own raw client (the data set encoded as Implicit VR
    Little Endian unless given); returns the response status."""
    assoc = RawAssociation(port)
    try:
        pdu_type, _ = assoc.associate([(1, CT_STORAGE, [syntax])])
        if pdu_type != 2:
            raise AssertionError("association not accepted (PDU type %r)" % pdu_type)
        assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, ds.SOPInstanceUID)))
        data = data if data is not None else dataset_bytes(ds)
        for start in range(0, len(data), 8000):
            last = start + 8000 >= len(data)
            assoc.send(p_data(1, 0x02 if last else 0x00, data[start:start + 8000]))
        status = assoc.read_command_status()
        assoc.release()
        return status
    finally:
        assoc.close()


def available_peers(count):
    names = [name for name, peer in PEERS.items() if peer.available()]
    if len(names) < count:
        raise unittest.SkipTest("%d of the peers gdcmscu, odil, dcmjs-dimse" % count)
    return [PEERS[name] for name in names[:count]]


class AnonymizationCase(ReceiverTest):
    settings = SETTINGS

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        super().setUp()

    @property
    def anonymized(self):
        return os.path.join(self.keldrin.base, "AnonymizedDicomImages")

    @property
    def database(self):
        return os.path.join(self.keldrin.base, "Receiver", "xyzzy.kdb")

    def study(self, patient, accession, images, kind="CT"):
        """Files of one study of a test patient; returns {path: dataset}."""
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        study_uid = datasets.generate_uid(datasets.ROOT)
        made = {}
        for number in range(1, images + 1):
            uid = even_uid()
            ds = datasets.make_dataset(kind, patient_id=REAL[patient]["PatientID"],
                                       study_uid=study_uid, number=number, accession=accession,
                                       instance_uid=uid, odd_lengths=False)
            for keyword, value in REAL[patient].items():
                setattr(ds, keyword, value)
            path = os.path.join(directory, "%s_%d.dcm" % (accession, number))
            made[datasets.save(ds, path)] = ds
        return made

    def restart(self, trace=None):
        """Stops the receiver and starts it again in the same directory (under strace with
        trace, see Keldrin.start)."""
        self.keldrin.stop()
        old = self.keldrin
        old.owns_workdir = False
        old.close()
        os.remove(old.exe)
        self.keldrin = Keldrin(SETTINGS, workdir=old.workdir).start(trace=trace)
        self.keldrin.owns_workdir = True

    def filed(self, root=None, suffix=".dcm"):
        found = []
        for where, _, files in os.walk(root or self.anonymized):
            found.extend(os.path.join(where, f) for f in files if f.endswith(suffix))
        return sorted(found)

    def wait_filed(self, count, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.filed()) >= count and not self.keldrin.incoming_files():
                return
            time.sleep(0.1)

    def send(self, peer, files):
        result = peer.store(self.keldrin.port, sorted(files))
        self.assertTrue(peer.succeeded(result), result.stdout)

    def assertNoRealValues(self, paths, patients=REAL):
        for path in paths:
            with open(path, "rb") as f:
                data = f.read()
            for patient in patients.values():
                for keyword, value in patient.items():
                    if keyword == "PatientSex":
                        continue
                    self.assertNotIn(value.encode(), data, "%s of %s" % (keyword, path))


class AutomaticAnonymization(AnonymizationCase):
    def test_two_patients_three_studies_two_peers(self):
        first, second = available_peers(2)
        alpha1 = self.study("ALPHA", "ACC-ALPHA-1", 3)
        alpha2 = self.study("ALPHA", "ACC-ALPHA-2", 2)
        beta1 = self.study("BETA", "ACC-BETA-1", 3)
        self.send(first, alpha1)
        self.send(second, alpha2)
        self.send(first, beta1)
        self.wait_filed(8)

        expected = {  # accession -> (anonymous patient, anonymous accession)
            "ACC-ALPHA-1": ("PROJ_00001", "00001"),
            "ACC-ALPHA-2": ("PROJ_00001", "00002"),
            "ACC-BETA-1": ("PROJ_00002", "00001"),
        }
        sent = {}
        for group in (alpha1, alpha2, beta1):
            sent.update({ds.SOPInstanceUID: ds for ds in group.values()})
        stored = self.filed()
        self.assertEqual(len(stored), 8, stored)
        self.assertEqual(self.filed(self.keldrin.images), [])
        self.assertEqual(self.keldrin.incoming_files(), [])
        for path in stored:
            ds = datasets.pydicom.dcmread(path, force=True)
            original = sent[ds.SOPInstanceUID]
            patient, accession = expected[original.AccessionNumber]
            self.assertEqual(ds.PatientID, patient)
            self.assertEqual(ds.PatientName, patient)
            self.assertEqual(ds.AccessionNumber, accession)
            for keyword, value in DEFAULTS.items():
                self.assertEqual(getattr(ds, keyword), value, keyword)
            # Filed in folders named after the anonymous values; the rest is unchanged.
            self.assertEqual(os.path.relpath(path, self.anonymized).split(os.sep)[:3],
                             [patient, "CT", "%s_20020101_101010" % accession])
            self.assertEqual(ds.StudyInstanceUID, original.StudyInstanceUID)
            self.assertEqual(ds.PixelData, original.PixelData)
            self.assertTrue(os.path.exists(path[:-4] + ".txt"))
        # Every file of the tree: objects, dumps, previews, viewer notes.
        self.assertNoRealValues(self.filed(suffix=""))

        # The database holds the three studies, real and anonymous, and reloads the same.
        current, rows = read_database(self.database)
        self.assertEqual(current, b"PROJ_00003")
        self.assertEqual(len(rows), 4)
        self.assertEqual([r[1] for r in rows[1:]],
                         [b"PROJ_00001_00001", b"PROJ_00001_00002", b"PROJ_00002_00001"])
        self.assertEqual([r[2] for r in rows[1:]],
                         [b"MRN-ALPHA-771", b"MRN-ALPHA-771", b"MRN-BETA-882"])
        self.assertEqual(rows[3][22], b"Beta real reason")

        # A restart continues the numbering from the file.
        self.restart()
        self.assertEqual(read_database(self.database)[1], rows)
        REAL["GAMMA"] = dict(REAL["BETA"], PatientID="MRN-GAMMA-993")
        try:
            gamma = self.study("GAMMA", "ACC-GAMMA-1", 1)
            alpha3 = self.study("ALPHA", "ACC-ALPHA-3", 1)
            self.send(second, gamma)
            self.send(second, alpha3)
        finally:
            del REAL["GAMMA"]
        self.wait_filed(10)
        current, rows = read_database(self.database)
        self.assertEqual([r[1] for r in rows[4:]], [b"PROJ_00003_00001", b"PROJ_00001_00003"])
        self.assertEqual(current, b"PROJ_00004")

    def test_same_object_twice_is_filed_once(self):
        alpha = self.study("ALPHA", "ACC-ALPHA-1", 1)
        ds = list(alpha.values())[0]
        self.assertEqual(raw_store(self.keldrin.port, ds), 0)
        self.assertEqual(raw_store(self.keldrin.port, ds), 0)
        self.wait_filed(1)
        self.assertEqual(len(self.filed()), 1)
        self.assertEqual(len(read_database(self.database)[1]), 2)


class Failures(AnonymizationCase):
    def assertNothingFiled(self, ds):
        self.assertEqual(self.filed(), [])
        self.assertEqual(self.filed(self.keldrin.images), [])
        aside = os.path.join(self.keldrin.base, "NotAnonymized", ds.SOPInstanceUID + ".dcm")
        self.assertTrue(os.path.exists(aside), os.listdir(self.keldrin.base))
        # The object's dump (real values) goes aside with it: nothing is left behind in the
        # incoming area, and the log names where the object now lies.
        self.assertTrue(os.path.exists(aside[:-4] + ".txt"), os.listdir(os.path.dirname(aside)))
        self.assertEqual(self.keldrin.incoming_files(), [])
        self.assertTrue(self.keldrin.wait_log("anonymization failed"))
        self.assertTrue(self.keldrin.wait_log("the object was not filed and lies in " + aside),
                        self.keldrin.log()[-2000:])

    def test_copy_of_the_received_file_cannot_be_written(self):
        ds = list(self.study("ALPHA", "ACC-ALPHA-1", 1).values())[0]
        # Where the anonymised copy would be written beside the received file.
        os.makedirs(os.path.join(self.keldrin.incoming, "CT", ds.SOPInstanceUID + ".dcm.1"))
        self.assertNotEqual(raw_store(self.keldrin.port, ds), 0)
        self.assertNothingFiled(ds)

    def test_database_directory_cannot_be_written(self):
        ds = list(self.study("ALPHA", "ACC-ALPHA-1", 1).values())[0]
        receiver = os.path.join(self.keldrin.base, "Receiver")
        for name in os.listdir(receiver):
            os.remove(os.path.join(receiver, name))
        os.rmdir(receiver)
        with open(receiver, "w") as f:
            f.write("a file where the database directory was")
        self.assertNotEqual(raw_store(self.keldrin.port, ds), 0)
        self.assertNothingFiled(ds)
        # Once the directory is back, the sender's retry is filed.
        os.remove(receiver)
        os.mkdir(receiver)
        self.assertEqual(raw_store(self.keldrin.port, ds), 0)
        self.wait_filed(1)
        self.assertEqual(len(self.filed()), 1)


class Database(AnonymizationCase):
    def test_kill_during_saves_leaves_a_loadable_database(self):
        peer = available_peers(1)[0]
        files = {}
        for n in range(40):  # a study each: every object adds a row and rewrites the file
            files.update(self.study("ALPHA", "ACC-%03d" % n, 1))
        started = time.time()
        import threading
        sender = threading.Thread(target=peer.store, args=(self.keldrin.port, sorted(files)))
        sender.start()
        while time.time() - started < 20:
            try:
                if len(read_database(self.database)[1]) >= 10:
                    break
            except (ValueError, struct.error, OSError):
                pass
            time.sleep(0.01)
        self.keldrin.process.send_signal(signal.SIGKILL)
        self.keldrin.process.wait()
        sender.join(60)
        current, rows = read_database(self.database)
        self.assertGreaterEqual(len(rows), 10)
        self.assertLess(len(rows), 41, "the kill came after the last save")
        self.assertEqual(glob.glob(self.database + ".damaged-*"), [])
        self.restart()
        self.assertTrue(self.keldrin.wait_log("Automatic anonymization is on"))
        self.assertNotIn("could not be loaded", self.keldrin.log())
        self.assertEqual(read_database(self.database)[1], rows)

    def test_each_save_is_flushed_before_its_rename(self):
        # Seen in the receiver's system calls: every file renamed into the database's
        # directory was flushed after its last write and before the rename, and the
        # directory after it, so that a power cut leaves the old or the new database whole.
        trace = os.path.join(self.keldrin.workdir, "trace")
        self.restart(trace=trace)
        for n, accession in enumerate(["ACC-ALPHA-1", "ACC-ALPHA-2"]):
            ds = list(self.study("ALPHA", accession, 1).values())[0]
            self.assertEqual(raw_store(self.keldrin.port, ds), 0)
            self.wait_filed(n + 1)
        self.keldrin.stop()
        calls = read_trace(trace)
        directory = os.path.realpath(os.path.dirname(self.database))
        saves = 0
        for i, call in enumerate(calls):
            renamed = call.renamed()
            if not renamed or os.path.dirname(os.path.realpath(renamed[1])) != directory:
                continue
            source = os.path.realpath(renamed[0])
            writes = [j for j in range(i) if calls[j].name.startswith(("write", "pwrite"))
                      and calls[j].fd_path() == source]
            if not writes:
                continue  # not written here (a damaged file put aside)
            saves += 1
            self.assertTrue(any(flushes(c, source) for c in calls[writes[-1] + 1:i]),
                            "%s renamed to %s unflushed" % renamed)
            self.assertTrue(any(flushes(c, directory) for c in calls[i + 1:]),
                            "the directory was not flushed after %s" % renamed[1])
        self.assertGreaterEqual(saves, 2, "no save of the database was seen")

    def test_damaged_database_is_kept_aside(self):
        self.keldrin.stop()
        damaged = b"KeldrinDatabase\0\0\0\0" + b"\xff" * 40
        with open(self.database, "wb") as f:
            f.write(damaged)
        self.restart()
        self.assertTrue(self.keldrin.wait_log("could not be loaded and was kept as"))
        aside = glob.glob(self.database + ".damaged-*")
        self.assertEqual(len(aside), 1)
        with open(aside[0], "rb") as f:
            self.assertEqual(f.read(), damaged)
        # Anonymisation goes on with a new database.
        ds = list(self.study("ALPHA", "ACC-ALPHA-1", 1).values())[0]
        self.assertEqual(raw_store(self.keldrin.port, ds), 0)
        self.wait_filed(1)
        self.assertEqual(len(read_database(self.database)[1]), 2)


class StoredForms(AnonymizationCase):
    """With the example's WritePart10 and TransferSyntaxes the anonymised object keeps the
    form it was received in: Part-10 file, its transfer syntax, compressed or deflated
    data as they came."""

    settings = dict(example_settings(), **SETTINGS)

    def explicit(self, ds, path):
        datasets.save(ds, path)
        explicit = datasets.pydicom.dcmread(path)
        explicit.file_meta.TransferSyntaxUID = EXPLICIT_LE
        explicit.is_implicit_VR = False
        explicit.save_as(path, write_like_original=False)
        return path

    def test_explicit_compressed_and_deflated(self):
        require(have_program("gdcmconv") and have_program("gdcmscu"), "libgdcm-tools")
        import zlib
        from pydicom.filebase import DicomBytesIO
        from pydicom.filewriter import write_dataset as write
        alpha = list(self.study("ALPHA", "ACC-ALPHA-1", 3).items())
        (plain, first), (source, second), (_, third) = alpha
        explicit = self.explicit(first, plain)
        jpeg = source[:-4] + "-jpeg.dcm"
        result = run(["gdcmconv", "--jpeg", self.explicit(second, source), jpeg])
        self.assertEqual(result.returncode, 0, result.stdout)
        result = gdcmscu_store(self.keldrin.port, [explicit, jpeg])
        self.assertIn(result.returncode, (0, -6, 134), result.stdout)
        buffer = DicomBytesIO()
        buffer.is_little_endian = True
        buffer.is_implicit_VR = False
        write(buffer, third)
        compressor = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
        deflated = compressor.compress(buffer.getvalue()) + compressor.flush()
        self.assertEqual(raw_store(self.keldrin.port, third, DEFLATED, deflated), 0)
        self.wait_filed(3)

        sent = {first.SOPInstanceUID: (EXPLICIT_LE, first),
                second.SOPInstanceUID: ("1.2.840.10008.1.2.4.70",
                                        datasets.pydicom.dcmread(jpeg)),
                third.SOPInstanceUID: (DEFLATED, third)}
        stored = self.filed()
        self.assertEqual(len(stored), 3, stored)
        for path in stored:
            ds = datasets.pydicom.dcmread(path)  # no force: still a standard file
            syntax, original = sent[ds.SOPInstanceUID]
            self.assertEqual(ds.file_meta.TransferSyntaxUID, syntax)
            self.assertEqual(ds.PatientID, "PROJ_00001")
            self.assertEqual(ds.AccessionNumber, "00001")
            self.assertEqual(ds.InstitutionName, "XXXXXXXXXXXXXXX")
            self.assertEqual(ds.PixelData, original.PixelData)
            for keyword, value in REAL["ALPHA"].items():
                if keyword != "PatientSex":
                    self.assertNotEqual(str(ds.get(keyword, "")), value, keyword)
        # The deflated file is compressed on disk; the others are searched byte for byte.
        self.assertNoRealValues([p for p in self.filed(suffix="")
                                 if third.SOPInstanceUID + ".dcm" not in p])


class AnonymizedPreviews(AnonymizationCase):
    """The anonymous values are not as long as the real ones, so the rewritten file has its
    pixel values elsewhere: its .gif and .short must still be those of the pixels sent,
    byte for byte what a receiver without anonymisation writes for the same object."""

    def test_previews_show_the_pixels_sent(self):
        ds = datasets.make_dataset("CT", rows=16, columns=520, instance_uid=even_uid(),
                                   odd_lengths=False)
        for keyword, value in REAL["ALPHA"].items():
            setattr(ds, keyword, value)
        plain_settings = {k: v for k, v in self.settings.items() if k != "AutomaticAnonymization"}
        plain = Keldrin(plain_settings).start()
        try:
            previews = {}
            for receiver, root in ((self.keldrin, self.anonymized), (plain, plain.images)):
                self.assertEqual(raw_store(receiver.port, ds), 0)
                self.assertTrue(receiver.wait_log("This image is now available for viewing."))
                previews[root] = [open(self.filed(root, suffix)[0], "rb").read()
                                  for suffix in (".gif", ".short")]
            self.assertEqual(previews[self.anonymized], previews[plain.images])
        finally:
            plain.stop()
            plain.close()
        self.assertNoRealValues(self.filed())


# The same with the filed objects as Part-10 files.
class AnonymizedPreviewsOfPart10Files(AnonymizedPreviews):
    settings = dict(SETTINGS, WritePart10="TRUE")


class SwitchedOff(AnonymizationCase):
    settings = {"ProjectLeader": "PROJ"}

    def test_without_the_setting_objects_are_filed_as_received(self):
        ds = list(self.study("ALPHA", "ACC-ALPHA-1", 1).values())[0]
        self.assertEqual(raw_store(self.keldrin.port, ds), 0)
        deadline = time.time() + 20
        while time.time() < deadline and not self.filed(self.keldrin.images):
            time.sleep(0.1)
        stored = self.filed(self.keldrin.images)
        self.assertEqual(len(stored), 1)
        self.assertEqual(datasets.pydicom.dcmread(stored[0], force=True).PatientID,
                         "MRN-ALPHA-771")
        self.assertEqual(self.filed(), [])
        # The database exists from the start, with the title row only.
        self.assertEqual(len(read_database(self.database)[1]), 1)


if __name__ == "__main__":
    unittest.main()
