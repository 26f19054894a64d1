"""Receiving integrity: a success status only for an object that lies in its final place,
failures answered 0xA700 with their reason, and objects placed by their own attributes."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import (CT_STORAGE, IMPLICIT_LE, Keldrin, RawAssociation, ReceiverTest, dcmjs,
                         flushes, have_dcmjs, have_program, odil_store, p_data, pillow_image,
                         read_trace, require, store_rq)

MR_STORAGE = "1.2.840.10008.5.1.4.1.1.4"


def implicit_bytes(ds):
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset
    buffer = DicomBytesIO()
    buffer.is_little_endian = True
    buffer.is_implicit_VR = True
    write_dataset(buffer, ds)
    return buffer.getvalue()


def dcmjs_statuses(port, files):
    """{file: status} of one dcmjs-dimse association that sends every file."""
    result = dcmjs("store", port, *files)
    statuses = {}
    for line in result.stdout.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] == "STATUS":
            statuses[parts[2]] = int(parts[1], 16)
    return statuses, result


def mount_tmpfs(path, size):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "tmpfs",
                           path], capture_output=True).returncode == 0


def remount(path, options):
    subprocess.run(["mount", "-o", "remount," + options, path], check=True, capture_output=True)


class IntegrityCase(ReceiverTest):
    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_dcmjs(), "dcmjs-dimse")
        super().setUp()

    def make(self, count, **kw):
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        made = {}
        for i in range(count):
            ds = datasets.make_dataset("CT", number=i + 1, **kw)
            made[datasets.save(ds, os.path.join(directory, "ct%02d.dcm" % i))] = ds
        return made

    def stored_path(self, ds):
        return os.path.join(self.keldrin.images, ds.PatientID, ds.Modality,
                            "%s_%s_%s" % (ds.AccessionNumber, ds.StudyDate, ds.StudyTime),
                            str(ds.SeriesNumber), ds.SOPInstanceUID + ".dcm")

    @staticmethod
    def companions(stored, ds):
        """The files written beside a stored object: its dump and previews (the reduced copy
        only for the wide images)."""
        return [stored[:-4] + ext
                for ext in (".txt", ".gif") + ((".short",) if ds.Columns == 520 else ())]

    def wait_companions(self, stored, ds, timeout=10):
        wanted = self.companions(stored, ds)
        deadline = time.monotonic() + timeout
        while not all(os.path.exists(p) for p in wanted) and time.monotonic() < deadline:
            time.sleep(0.02)

    def assertAnsweredAsFiled(self, sent, statuses):
        """Every object answered 0x0000 is in the tree, equal to what was sent (dcmjs-dimse
        leaves private elements out); every
        other one was answered 0xA700 and waits in the incoming area."""
        self.assertEqual(set(statuses), set(sent), "not every object was answered")
        for path, status in statuses.items():
            ds = sent[path]
            stored = self.stored_path(ds)
            if status == 0:
                self.assertTrue(os.path.exists(stored), "answered 0x0000 but not at " + stored)
                self.assertEqual(datasets.differences(datasets.pydicom.dcmread(path),
                                                      datasets.read_stored(stored),
                                                      ignore_private=True), [])
            else:
                self.assertEqual(status, 0xA700, path)
                self.assertFalse(os.path.exists(stored), stored)
                self.assertIn(ds.SOPInstanceUID + ".dcm",
                              [os.path.basename(f) for f in self.keldrin.incoming_files()])
                self.assertTrue(self.keldrin.wait_log(
                    "Object %s from DCMJSSCU not stored: " % ds.SOPInstanceUID), self.keldrin.log())


class ImageTreeOnAFullOrReadOnlyFileSystem(IntegrityCase):
    """As root, the image tree is a small tmpfs of its own, filled up and then remounted
    read-only; otherwise it is a read-only directory."""

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_dcmjs(), "dcmjs-dimse")
        self.mounted = None
        self.keldrin = Keldrin()
        os.makedirs(self.keldrin.images)
        if os.geteuid() == 0 and mount_tmpfs(self.keldrin.images, "160k"):
            self.mounted = self.keldrin.images
        self.keldrin.start()

    def tearDown(self):
        if self.mounted:
            self.keldrin.stop()
            subprocess.run(["umount", "-l", self.mounted], capture_output=True)
        else:
            os.chmod(self.keldrin.images, 0o755)
        super().tearDown()

    def test_only_filed_objects_are_answered_success(self):
        sent = self.make(24)
        if self.mounted:
            statuses, result = dcmjs_statuses(self.keldrin.port, sent)
            self.assertAnsweredAsFiled(sent, statuses)
            self.assertIn(0, statuses.values(), result.stdout)
            self.assertIn(0xA700, statuses.values(), "the tree never filled up")
            self.assertTrue(self.keldrin.wait_log("No space left on device"))
            remount(self.mounted, "ro")
            more = self.make(2, patient_id="RO")
            statuses, _ = dcmjs_statuses(self.keldrin.port, more)
            self.assertEqual(set(statuses.values()), {0xA700})
            self.assertAnsweredAsFiled(more, statuses)
            self.assertTrue(self.keldrin.wait_log("Read-only file system"))
            # Space returns: what failed before is stored now.
            remount(self.mounted, "rw,size=8m")
        else:
            os.chmod(self.keldrin.images, 0o555)
            statuses, _ = dcmjs_statuses(self.keldrin.port, sent)
            self.assertEqual(set(statuses.values()), {0xA700})
            self.assertAnsweredAsFiled(sent, statuses)
            self.assertTrue(self.keldrin.wait_log("Permission denied"))
            os.chmod(self.keldrin.images, 0o755)
        failed = [path for path, status in statuses.items() if status != 0]
        again, _ = dcmjs_statuses(self.keldrin.port, failed)
        self.assertEqual(set(again.values()), {0})
        self.assertAnsweredAsFiled({p: sent.get(p) or more[p] for p in failed}, again)


class UnreadableSettingsFile(unittest.TestCase):
    def test_a_settings_file_that_cannot_be_read_ends_with_status_1(self):
        keldrin = Keldrin()
        settings = os.path.join(keldrin.workdir, "Keldrin.ini")
        os.remove(settings)
        os.mkdir(settings)  # unreadable as a file even for root
        try:
            keldrin.start(wait=False)
            keldrin.process.wait(20)
            self.assertEqual(keldrin.process.returncode, 1, keldrin.stderr)
            self.assertTrue(keldrin.wait_log("  Error loading ini file...", timeout=5),
                            keldrin.log())
            self.assertFalse(os.path.exists(keldrin.base))
        finally:
            keldrin.close()


class DirectoriesAndLeftovers(IntegrityCase):
    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_dcmjs(), "dcmjs-dimse")
        self.keldrin = Keldrin()
        os.makedirs(os.path.join(self.keldrin.incoming, "CT"))
        for name in ("1.2.3.4.dcm", "1.2.3.4.txt"):
            with open(os.path.join(self.keldrin.incoming, "CT", name), "w") as f:
                f.write("half")
        self.keldrin.start()

    def test_leftovers_are_listed_and_a_removed_incoming_area_comes_back(self):
        self.assertTrue(self.keldrin.wait_log(
            "2 file(s) left in the incoming area by an earlier run, not filed: "), self.keldrin.log())
        self.assertIn("CT/1.2.3.4.dcm", self.keldrin.log())
        # Moved out of the incoming area into an owner-only place, never filed.
        unfinished = os.path.join(self.keldrin.base, "Unfinished")
        self.assertIn("moved to " + unfinished, self.keldrin.log())
        self.assertEqual(self.keldrin.incoming_files(), [])
        for directory in (unfinished, os.path.join(unfinished, "CT")):
            self.assertEqual(os.stat(directory).st_mode & 0o777, 0o700)
        for name in ("1.2.3.4.dcm", "1.2.3.4.txt"):
            path = os.path.join(unfinished, "CT", name)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            with open(path) as f:
                self.assertEqual(f.read(), "half")
        self.assertEqual(self.keldrin.stored_files(), [])
        subprocess.run(["rm", "-rf", self.keldrin.incoming], check=True)
        sent = self.make(1)
        statuses, result = dcmjs_statuses(self.keldrin.port, sent)
        self.assertEqual(set(statuses.values()), {0}, result.stdout)
        self.assertAnsweredAsFiled(sent, statuses)
        self.assertEqual([os.path.basename(p) for p in self.keldrin.stored_files()],
                         [next(iter(sent.values())).SOPInstanceUID + ".dcm"])
        # A tree level removed while running is made again for the next object.
        subprocess.run(["rm", "-rf", os.path.join(self.keldrin.images, "PID7")], check=True)
        more = self.make(1)
        statuses, result = dcmjs_statuses(self.keldrin.port, more)
        self.assertEqual(set(statuses.values()), {0}, result.stdout)
        self.assertAnsweredAsFiled(more, statuses)


class DirectoriesChangedWithinAnAssociation(IntegrityCase):
    """An association keeps its directories open between objects; what happens to them
    between two objects of one association is seen at the next object, as it is between
    associations."""

    def moved(self, series, incoming, outside):
        os.rename(series, series + ".moved")

    def made_anew(self, series, incoming, outside):
        shutil.rmtree(series)
        os.mkdir(series)

    def incoming_removed(self, series, incoming, outside):
        shutil.rmtree(incoming)

    def linked(self, series, incoming, outside):
        shutil.rmtree(series)
        os.symlink(outside, series)

    # (what happens between the two objects, status of the second)
    CASES = [(moved, 0), (made_anew, 0), (incoming_removed, 0), (linked, 0xA700)]

    def test_the_next_object_goes_where_its_path_says(self):
        outside = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="outside-")
        incoming = os.path.join(self.keldrin.incoming, "CT")
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            number = 0

            def store():
                nonlocal number
                number += 1
                ds = datasets.make_dataset("CT", number=number, odd_lengths=False)
                assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, ds.SOPInstanceUID, number)))
                assoc.send(p_data(1, 0x02, implicit_bytes(ds)))
                return ds, assoc.read_command_status()

            for change, status in self.CASES:
                name = change.__name__
                first, first_status = store()
                self.assertEqual(first_status, 0, name)
                series = os.path.dirname(self.stored_path(first))
                # The previews are written after the answer: the change comes once they are
                # there, or it would race them (a file made while rmtree empties the level).
                self.wait_companions(self.stored_path(first), first)
                change(self, series, incoming, outside)
                second, second_status = store()
                self.assertEqual(second_status, status, name)
                self.assertEqual(os.listdir(outside), [], name)
                if status != 0:
                    continue
                stored = self.stored_path(second)
                self.assertTrue(os.path.isfile(stored), name)
                self.assertTrue(os.path.isfile(stored[:-4] + ".txt"), name)
                self.assertTrue(os.path.isfile(os.path.join(series, "RequiredForDicomViewer.txt")),
                                name)
                self.assertEqual(os.stat(incoming).st_mode & 0o777, 0o700, name)
            assoc.release()
        finally:
            assoc.close()
        moved = os.path.dirname(self.stored_path(first)) + ".moved"
        self.assertEqual(len([n for n in os.listdir(moved) if n.endswith(".dcm")]), 1)


class BaseDirThatCannotBeMade(IntegrityCase):
    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_dcmjs(), "dcmjs-dimse")
        self.keldrin = Keldrin({"BaseDir": "/proc/keldrin-cannot-be-here"})
        self.keldrin.start()

    def test_one_line_at_start_and_stores_answered_a700(self):
        self.assertTrue(self.keldrin.wait_log(
            "Directories Keldrin cannot write, so stores will be answered 0xA700: "
            "/proc/keldrin-cannot-be-here: "), self.keldrin.log())
        sent = self.make(1)
        statuses, result = dcmjs_statuses(self.keldrin.port, sent)
        self.assertEqual(set(statuses.values()), {0xA700}, result.stdout)


class UIDsAreChecked(IntegrityCase):
    # (command class, command instance UID, data set class, data set instance UID, status)
    CASES = [
        ("empty", CT_STORAGE, "", CT_STORAGE, "", 0xC210),
        ("only padding", CT_STORAGE, " ", CT_STORAGE, "1.2.3.9", 0xC210),
        ("65 characters", CT_STORAGE, "1." + "2" * 63, CT_STORAGE, "1." + "2" * 63, 0xC211),
        ("letters", CT_STORAGE, "1.2.abc", CT_STORAGE, "1.2.abc", 0xC212),
        ("other instance", CT_STORAGE, "1.2.3.4", CT_STORAGE, "1.2.3.5", 0xC213),
        ("other class", CT_STORAGE, "1.2.3.6", MR_STORAGE, "1.2.3.6", 0xA900),
        ("padded but good", CT_STORAGE, "1.2.3.7 ", CT_STORAGE, "1.2.3.7", 0),
    ]

    def test_each_uid_case_gets_its_status_and_nothing_is_filed(self):
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            for number, (name, cmd_class, cmd_uid, ds_class, ds_uid, status) in enumerate(
                    self.CASES, 1):
                ds = datasets.make_dataset("CT", odd_lengths=False)
                ds.SOPClassUID = ds_class
                ds.SOPInstanceUID = ds_uid
                assoc.send(p_data(1, 0x03, store_rq(cmd_class, cmd_uid, number)))
                assoc.send(p_data(1, 0x02, implicit_bytes(ds)))
                self.assertEqual(assoc.read_command_status(), status, name)
            assoc.release()
        finally:
            assoc.close()
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!"))
        names = [os.path.basename(p) for p in self.keldrin.stored_files()]
        self.assertEqual(names, ["1.2.3.7.dcm"])
        self.assertEqual(self.keldrin.incoming_files(), [])
        self.assertTrue(self.keldrin.wait_log(" not stored: ", count=len(self.CASES) - 1))

    def test_two_objects_under_an_empty_uid_both_fail(self):
        sent = self.make(2)
        for path, ds in sent.items():
            ds.SOPInstanceUID = ""
            datasets.save(ds, path)
        statuses, result = dcmjs_statuses(self.keldrin.port, sent)
        self.assertEqual(len(statuses), 2, result.stdout)
        self.assertNotIn(0, statuses.values())
        self.assertEqual(self.keldrin.stored_files(), [])


class SloppyObjects(IntegrityCase):
    def test_odd_length_values_sent_raw_are_stored_as_they_came(self):
        ds = datasets.make_dataset("CT", odd_lengths=True)
        payload = implicit_bytes(ds)
        self.assertIn(b"ODD12", payload)
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, ds.SOPInstanceUID)))
            for at in range(0, len(payload), 16000):
                last = at + 16000 >= len(payload)
                assoc.send(p_data(1, 0x02 if last else 0x00, payload[at:at + 16000]))
            self.assertEqual(assoc.read_command_status(), 0)
            assoc.release()
        finally:
            assoc.close()
        with open(self.stored_path(ds), "rb") as f:
            self.assertEqual(f.read(), payload)
        self.assertTrue(self.keldrin.wait_log("has 2 value(s) of odd length; stored as received"),
                        self.keldrin.log())

    def test_text_dump_has_one_line_per_element(self):
        require(have_program("odil"), "odil")
        sent = self.make(1)
        path, ds = next(iter(sent.items()))
        ds.InstitutionAddress = "Main Street 1\nPAT Patient ID=FORGED"
        ds.add_new(0x00091020, "OB", b"\x00\x01\x02\x03")
        datasets.save(ds, path)
        result = odil_store(self.keldrin.port, [path])
        self.assertEqual(result.returncode, 0, result.stdout)
        with open(self.stored_path(ds)[:-4] + ".txt") as f:
            lines = f.read().splitlines()
        self.assertIn("ID Institution Address=Main Street 1 PAT Patient ID=FORGED", lines)
        self.assertEqual([l for l in lines if l.startswith("PAT Patient ID=")],
                         ["PAT Patient ID=" + ds.PatientID])
        for line in lines:
            if line and line != "SEQUENCE":
                self.assertEqual(line.count("="), 1 if "FORGED" not in line else 2, line)


class PlantedLinks(IntegrityCase):
    """A local user who can write into the tree plants links where Keldrin will write:
    neither what they point to nor anything else outside BaseDir changes."""

    CASES = ["directory level", ".dcm", ".txt", ".gif", ".short", "viewer note", "incoming file"]

    def snapshot(self, root):
        seen = {}
        for directory, dirs, files in os.walk(root):
            if os.path.abspath(directory).startswith(os.path.abspath(self.keldrin.base)):
                dirs[:] = []
                continue
            for name in dirs + files:
                path = os.path.join(directory, name)
                st = os.lstat(path)
                content = None
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        content = f.read()
                seen[path] = (st.st_mode, content)
        return seen

    def plant(self, umask):
        outside = os.path.join(self.keldrin.workdir, "outside")
        os.makedirs(outside)
        sent = {}
        for number, case in enumerate(self.CASES):
            wide = case == ".short"
            made = self.make(1, patient_id="LINK%d" % number, rows=16 if wide else 64,
                             columns=520 if wide else 64)
            path, ds = next(iter(made.items()))
            sent[path] = ds
            stored = self.stored_path(ds)
            target = os.path.join(outside, "target%d" % number)
            with open(target, "w") as f:
                f.write("outside %d\n" % number)
            os.chmod(target, 0o600)
            if case == "directory level":
                os.makedirs(os.path.join(outside, "level"))
                os.symlink(os.path.join(outside, "level"),
                           os.path.join(self.keldrin.images, ds.PatientID))
                continue
            if case == "incoming file":
                incoming = os.path.join(self.keldrin.incoming, "CT")
                os.makedirs(incoming, exist_ok=True)
                os.symlink(target, os.path.join(incoming, ds.SOPInstanceUID + ".dcm"))
                os.symlink(target, os.path.join(incoming, ds.SOPInstanceUID + ".txt"))
                continue
            os.makedirs(os.path.dirname(stored))
            name = {".dcm": stored, ".txt": stored[:-4] + ".txt", ".gif": stored[:-4] + ".gif",
                    ".short": stored[:-4] + ".short",
                    "viewer note": os.path.join(os.path.dirname(stored),
                                                "RequiredForDicomViewer.txt")}[case]
            os.symlink(target, name)
        return sent

    def check(self, umask):
        if umask is None:
            umask = os.umask(0o022)
            os.umask(umask)
        sent = self.plant(umask)
        before = self.snapshot(self.keldrin.workdir)
        statuses, result = dcmjs_statuses(self.keldrin.port, sent)
        self.assertEqual(len(statuses), len(self.CASES), result.stdout)
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!"))
        self.assertTrue(self.keldrin.wait_log("This image is now available for viewing.",
                                              count=len(self.CASES) - 1))
        self.assertEqual(self.snapshot(self.keldrin.workdir), before)
        for path, ds in sent.items():
            stored = self.stored_path(ds)
            if ds.PatientID == "LINK0":  # a linked directory level cannot be walked
                self.assertEqual(statuses[path], 0xA700)
                continue
            self.assertEqual(statuses[path], 0, path)
            self.assertFalse(os.path.islink(stored))
            # The umask applies; group and others never get write.
            self.assertEqual(os.stat(stored).st_mode & 0o777, 0o644 & ~umask)
            for derived in self.companions(stored, ds):
                self.assertFalse(os.path.islink(derived), derived)
                self.assertEqual(os.stat(derived).st_mode & 0o777, 0o644 & ~umask)
        self.assertTrue(self.keldrin.wait_log("Too many levels of symbolic links"))

    def test_links_are_never_followed(self):
        self.check(None)


class PlantedLinksUnderUmask000(PlantedLinks):
    umask = 0o000

    def setUp(self):
        old = os.umask(self.umask)
        try:
            super().setUp()
        finally:
            os.umask(old)

    def test_links_are_never_followed(self):
        self.check(self.umask)


# A mask that takes bits of 0644 away: the files are owner-only.
class PlantedLinksUnderUmask077(PlantedLinksUnderUmask000):
    umask = 0o077


class LongNames(IntegrityCase):
    settings = {"DirectoryStructure": "0x00100020/0x00100010_0x00081030_0x00080080"}

    def test_a_joined_level_of_three_long_non_ascii_values_is_filed(self):
        sent = self.make(1)
        path, ds = next(iter(sent.items()))
        ds.SpecificCharacterSet = "ISO_IR 192"
        ds.PatientName = "\u00c4" * 64
        ds.StudyDescription = "\u00d6" * 64
        ds.InstitutionName = "\u20ac" * 64  # three bytes each
        datasets.save(ds, path)
        statuses, result = dcmjs_statuses(self.keldrin.port, [path])
        self.assertEqual(statuses, {path: 0}, result.stdout)
        # The level before the last field is made too, as the script rules say.
        parent = os.path.join(self.keldrin.images, ds.PatientID)
        level = [d for d in os.listdir(parent)
                 if os.path.exists(os.path.join(parent, d, ds.SOPInstanceUID + ".dcm"))]
        self.assertEqual(len(level), 1, os.listdir(parent))
        name = os.fsencode(level[0])
        self.assertLessEqual(len(name), 255)
        # The whole values joined, cut to one name at a character boundary and ended with a
        # digest of the whole name.
        self.assertRegex(name.decode("utf-8"), "^\u00c4{64}_\u00d6+~[0-9a-f]{12}$")
        self.assertTrue(os.path.exists(os.path.join(self.keldrin.images, ds.PatientID, level[0],
                                                    ds.SOPInstanceUID + ".dcm")))


class DeclaredPixels(IntegrityCase):
    def test_unsigned_16_bit_values_above_32767_are_bright(self):
        Image = pillow_image()
        import struct
        sent = self.make(1)
        path, ds = next(iter(sent.items()))
        ds.Modality = "MR"  # the window of 0 to the largest value (CT has a fixed one)
        ds.Rows = ds.Columns = 64
        ds.PixelRepresentation = 0
        row = struct.pack("<32H", *([60000] * 32)) + struct.pack("<32H", *([30000] * 32))
        ds.PixelData = row * 64
        datasets.save(ds, path)
        statuses, result = dcmjs_statuses(self.keldrin.port, [path])
        self.assertEqual(statuses, {path: 0}, result.stdout)
        self.assertTrue(self.keldrin.wait_log("This image is now available for viewing."))
        with Image.open(self.stored_path(ds)[:-4] + ".gif") as gif:
            grey = gif.convert("L")
            self.assertEqual(grey.getpixel((10, 64)), 255)
            self.assertEqual(grey.getpixel((120, 64)), 30000 * 256 // 60001)


class Resent(IntegrityCase):
    def test_changed_content_is_kept_apart_and_the_same_content_once(self):
        sent = self.make(1)
        path, ds = next(iter(sent.items()))
        self.assertEqual(dcmjs_statuses(self.keldrin.port, [path])[0], {path: 0})
        stored = self.stored_path(ds)
        with open(stored, "rb") as f:
            first = f.read()
        self.assertEqual(dcmjs_statuses(self.keldrin.port, [path])[0], {path: 0})
        ds.PatientName = "Corrected^Name"
        datasets.save(ds, path)
        self.assertEqual(dcmjs_statuses(self.keldrin.port, [path])[0], {path: 0})
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), first)
        conflicts = os.path.join(self.keldrin.base, "Conflicts")
        kept = [f for f in os.listdir(conflicts) if f.endswith(".dcm")]
        self.assertEqual(len(kept), 1, os.listdir(conflicts))
        self.assertTrue(kept[0].startswith(ds.SOPInstanceUID + "."))
        second = os.path.join(conflicts, kept[0])
        self.assertEqual(datasets.read_stored(second).PatientName, "Corrected^Name")
        self.assertEqual(datasets.differences(datasets.pydicom.dcmread(path),
                                              datasets.read_stored(second),
                                              ignore_private=True), [])
        self.assertTrue(self.keldrin.wait_log("differs from the one stored as"))
        line = [l for l in self.keldrin.log().splitlines() if "differs from" in l]
        self.assertEqual(len(line), 1, self.keldrin.log())
        self.assertIn(stored, line[0])
        self.assertIn(second, line[0])
        self.assertEqual(self.keldrin.incoming_files(), [])


class SyncedBeforeSuccess(IntegrityCase):
    settings = {"SyncBeforeSuccess": "TRUE"}

    def test_store_with_sync(self):
        sent = self.make(3)
        statuses, result = dcmjs_statuses(self.keldrin.port, sent)
        self.assertEqual(set(statuses.values()), {0}, result.stdout)
        self.assertAnsweredAsFiled(sent, statuses)


class FlushedBeforeSuccess(unittest.TestCase):
    """SyncBeforeSuccess=TRUE, seen in the receiver's system calls: the object's data and
    the directory entry that names it in the tree are flushed before the sender is answered
    (our own raw sender, so no peer is needed)."""

    def test_object_and_its_directory_entry_flushed_before_the_answer(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        from test_anonymization import raw_store
        keldrin = Keldrin({"SyncBeforeSuccess": "TRUE"})
        self.addCleanup(keldrin.close)
        trace = os.path.join(keldrin.workdir, "trace")
        keldrin.start(trace=trace)
        ds = datasets.make_dataset("CT", number=1)
        self.assertEqual(raw_store(keldrin.port, ds), 0)
        keldrin.stop()
        stored = [os.path.realpath(p) for p in keldrin.stored_files()]
        self.assertEqual(len(stored), 1, keldrin.log()[-2000:])
        calls = read_trace(trace)
        placed = [i for i, c in enumerate(calls)
                  if c.renamed() and os.path.realpath(c.renamed()[1]) == stored[0]]
        self.assertEqual(len(placed), 1, "the object was not renamed into its place")
        received = os.path.realpath(calls[placed[0]].renamed()[0])
        # The answer: the first P-DATA-TF written to the sender after the placing.
        answer = next(i for i, c in enumerate(calls) if i > placed[0] and c.to_socket()
                      and c.strings and c.strings[0].startswith("\\4"))
        self.assertTrue(any(flushes(c, stored[0]) or flushes(c, received)
                            for c in calls[:answer]), "the object's data was not flushed")
        self.assertTrue(any(flushes(c, os.path.dirname(stored[0]))
                            for c in calls[placed[0] + 1:answer]),
                        "the directory entry was not flushed before the answer")


class PlacedByItsOwnAttributes(IntegrityCase):
    def test_sequence_items_do_not_place_or_shape_the_object(self):
        sent = self.make(1, rows=32, columns=48)
        path, ds = next(iter(sent.items()))
        item = datasets.Dataset()
        item.PatientID = "OTHER"
        item.Rows = 500
        item.Columns = 7
        ds.ReferencedPatientSequence = datasets.Sequence([item])
        datasets.save(ds, path)
        statuses, result = dcmjs_statuses(self.keldrin.port, [path])
        self.assertEqual(statuses, {path: 0}, result.stdout)
        stored = self.stored_path(ds)
        self.assertTrue(os.path.exists(stored), self.keldrin.stored_files())
        self.assertFalse(os.path.exists(os.path.join(self.keldrin.images, "OTHER")))
        Image = pillow_image()
        self.assertTrue(self.keldrin.wait_log("This image is now available for viewing."))
        with Image.open(stored[:-4] + ".gif") as gif:
            # 48 x 32 scaled to 128 x 85, centred: the rows above and below stay black.
            box = gif.convert("L").getbbox()
        self.assertEqual((box[0], box[2]), (0, 128))
        self.assertLessEqual(box[3] - box[1], 86)


if __name__ == "__main__":
    unittest.main()
