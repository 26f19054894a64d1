"""Receiving integrity: a success status only for an object that lies in its final place,
failures answered 0xA700 with their reason, and objects placed by their own attributes."""

import os
import subprocess
import tempfile
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import Keldrin, ReceiverTest, dcmjs, have_dcmjs, require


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
            self.assertIn("No space left on device", self.keldrin.log())
            remount(self.mounted, "ro")
            more = self.make(2, patient_id="RO")
            statuses, _ = dcmjs_statuses(self.keldrin.port, more)
            self.assertEqual(set(statuses.values()), {0xA700})
            self.assertAnsweredAsFiled(more, statuses)
            self.assertIn("Read-only file system", self.keldrin.log())
            # Space returns: what failed before is stored now.
            remount(self.mounted, "rw,size=8m")
        else:
            os.chmod(self.keldrin.images, 0o555)
            statuses, _ = dcmjs_statuses(self.keldrin.port, sent)
            self.assertEqual(set(statuses.values()), {0xA700})
            self.assertAnsweredAsFiled(sent, statuses)
            self.assertIn("Permission denied", self.keldrin.log())
            os.chmod(self.keldrin.images, 0o755)
        failed = [path for path, status in statuses.items() if status != 0]
        again, _ = dcmjs_statuses(self.keldrin.port, failed)
        self.assertEqual(set(again.values()), {0})
        self.assertAnsweredAsFiled({p: sent.get(p) or more[p] for p in failed}, again)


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
        try:
            from PIL import Image
        except ImportError:
            return
        self.assertTrue(self.keldrin.wait_log("This image is now available for viewing."))
        with Image.open(stored[:-4] + ".gif") as gif:
            # 48 x 32 scaled to 128 x 85, centred: the rows above and below stay black.
            box = gif.convert("L").getbbox()
        self.assertEqual((box[0], box[2]), (0, 128))
        self.assertLessEqual(box[3] - box[1], 86)


if __name__ == "__main__":
    unittest.main()
