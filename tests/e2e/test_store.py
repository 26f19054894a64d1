"""Storage from the independent peers: files land in the DirectoryStructure tree with their
dumps and the viewer note, equal to what was sent; many contexts, duplicates, unsupported
classes and sender values that try to leave the tree."""

import os
import struct
import tempfile
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import (CT_STORAGE, EXPLICIT_LE, IMPLICIT_LE, PEERS, RawAssociation,
                         ReceiverTest, accepted_contexts, dcmjs, for_each, have_dcmjs,
                         have_program, odil_store, p_data, pillow_image, require,
                         store_rq)


class StoreCase(ReceiverTest):
    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        super().setUp()

    def make(self, **kw):
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        return datasets.make_set(directory, **kw)

    def expected_path(self, ds):
        return os.path.join(self.keldrin.images, ds.PatientID, ds.Modality,
                            "%s_%s_%s" % (ds.AccessionNumber, ds.StudyDate, ds.StudyTime),
                            str(ds.SeriesNumber), ds.SOPInstanceUID + ".dcm")

    def wait_placed(self, paths, timeout=20):
        import time
        deadline = time.time() + timeout
        while time.time() < deadline:
            if all(os.path.exists(p) for p in paths) and not self.keldrin.incoming_files():
                return
            time.sleep(0.1)

    def check_stored(self, sent, ignore_private=False):
        expected = {path: self.expected_path(ds) for path, ds in sent.items()}
        self.wait_placed(expected.values())
        for path, stored in expected.items():
            self.assertTrue(os.path.exists(stored), "%s not stored at %s; stored: %s" % (
                path, stored, self.keldrin.stored_files()))
            directory = os.path.dirname(stored)
            self.assertTrue(os.path.exists(stored[:-4] + ".txt"), "no dump beside " + stored)
            self.assertTrue(os.path.exists(os.path.join(directory, "RequiredForDicomViewer.txt")))
            if "PixelData" in sent[path] and sent[path].BitsAllocated in (8, 16):
                self.assertGif(stored[:-4] + ".gif")
            original = datasets.pydicom.dcmread(path)
            diff = datasets.differences(original, datasets.read_stored(stored),
                                        ignore_private=ignore_private)
            self.assertEqual(diff, [], "stored %s differs from %s" % (stored, path))
        self.assertEqual(self.keldrin.incoming_files(), [])


    def assertGif(self, path):
        Image = pillow_image()
        self.assertTrue(os.path.exists(path), "no thumbnail " + path)
        with Image.open(path) as image:
            self.assertEqual((image.format, image.info.get("version"), image.size),
                             ("GIF", b"GIF87a", (128, 128)))


class StoreFromPeers(StoreCase):
    @for_each(PEERS)
    def test_store_from(self, peer):
        peer.require()
        sent = self.make()
        result = peer.store(self.keldrin.port, sent.keys())
        self.assertTrue(peer.succeeded(result), result.stdout)
        self.check_stored(sent, ignore_private=not peer.sends_private)

    def test_many_presentation_contexts(self):
        require(have_dcmjs(), "dcmjs-dimse")
        sent = self.make(kinds=["CT", "MR"])
        result = dcmjs("store", self.keldrin.port, "--extra-contexts", 125, *sent.keys())
        self.assertEqual(result.returncode, 0, result.stdout)
        self.check_stored(sent, ignore_private=True)


class StoreWithDebugging(StoreCase):
    settings = {"Debug": "TRUE"}

    def test_store_with_the_association_and_message_dumps(self):
        require(have_program("odil"), "odil")
        sent = self.make(kinds=["CT", "RTSSET"])
        result = odil_store(self.keldrin.port, sent.keys())
        self.assertEqual(result.returncode, 0, result.stdout)
        self.check_stored(sent)
        log = self.keldrin.log()
        for line in ("(SimpleStorage::ProcessThread): Application is about to accept an "
                     "association.  ",
                     "(SimpleStorage::DUL_DumpParams):APP CTX NAME:  1.2.840.10008.3.1.1.1",
                     "(SimpleStorage::dump_presentation_ctx): Context ID:           1",
                     "(SimpleStorage::ProcessThread): Supported classes: "):
            self.assertIn(line, log)


class Previews(StoreCase):
    def test_large_image_gets_a_short_file_and_a_512_ct_does_not(self):
        require(have_program("odil"), "odil")
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        sent = {}
        for kind, rows, columns in (("CR", 2500, 2048), ("CT", 512, 512)):
            ds = datasets.make_dataset(kind, rows=rows, columns=columns, odd_lengths=False)
            sent[datasets.save(ds, os.path.join(directory, kind + ".dcm"))] = ds
        self.assertEqual(odil_store(self.keldrin.port, sent.keys()).returncode, 0)
        self.check_stored(sent)
        for ds in sent.values():
            short = self.expected_path(ds)[:-4] + ".short"
            if ds.Modality == "CR":
                with open(short, "rb") as f:
                    head = f.read(4)
                self.assertEqual(struct.unpack("<hh", head), (419, 512))
                self.assertEqual(os.path.getsize(short), 4 + 419 * 512 * 2)
            else:
                self.assertFalse(os.path.exists(short))


class Duplicates(StoreCase):
    def test_same_object_twice_leaves_one_copy(self):
        require(have_program("odil"), "odil")
        sent = self.make(kinds=["CT"])
        (path,) = sent
        self.assertEqual(odil_store(self.keldrin.port, [path]).returncode, 0)
        self.check_stored(sent)
        stored = self.expected_path(sent[path])
        before = os.stat(stored)
        self.assertEqual(odil_store(self.keldrin.port, [path]).returncode, 0)
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!", count=2))
        self.check_stored(sent)
        after = os.stat(stored)
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        self.assertEqual(len(self.keldrin.stored_files()), 1)


class Contexts(StoreCase):
    def test_unsupported_class_and_transfer_syntax_per_context(self):
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, body = assoc.associate([
                (1, CT_STORAGE, [IMPLICIT_LE]),
                (3, "1.2.840.10008.5.1.4.1.1.8", [IMPLICIT_LE]),  # standalone overlay: result 3
                (5, "1.2.840.10008.5.1.4.1.1.4", [EXPLICIT_LE]),  # MR, explicit only
            ])
            self.assertEqual(pdu_type, 2)
            self.assertEqual(accepted_contexts(body), {1: 0, 3: 3, 5: 4})
            assoc.release()
        finally:
            assoc.close()
        log = self.keldrin.log()
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!"))
        log = self.keldrin.log()
        self.assertIn("(SimpleStorage::ProcessThread): Simple server rejects SOP Class with UID: "
                      "1.2.840.10008.5.1.4.1.1.8", log)
        self.assertIn("(SimpleStorage::dumpUIDDescription):    UID Description: ", log)
        self.assertIn("(SimpleStorage::ProcessThread): SRV Facility rejected SOP Class: "
                      "1.2.840.10008.5.1.4.1.1.4", log)


class HostileValues(StoreCase):
    def test_values_that_try_to_leave_the_tree(self):
        require(have_program("odil"), "odil")
        sent = self.make(kinds=["CT"], patient_id="../../x", accession="..")
        (path,) = sent
        self.assertEqual(odil_store(self.keldrin.port, [path]).returncode, 0)
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!"))
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), 1, stored)
        relative = os.path.relpath(stored[0], self.keldrin.images)
        self.assertTrue(relative.startswith(".._.._x" + os.sep + "CT" + os.sep + "___"),
                        relative)
        # "../../x" under the image tree would be <workdir>/x; nothing but the receiver's
        # own entries and the sent files may be there, and nothing links outside.
        top = {n for n in os.listdir(self.keldrin.workdir) if not n.startswith("send-")}
        self.assertEqual(top, {"keldrin", "Keldrin.ini", "data"})
        self.assertEqual(set(os.listdir(self.keldrin.base)),
                         {"DicomImages", "Incoming", "AnonymizedDicomImages", "Receiver"})
        for p in self.keldrin.everything_written():
            self.assertTrue(os.path.realpath(p).startswith(os.path.realpath(self.keldrin.workdir)))

    def test_instance_uid_with_path_characters(self):
        # A raw C-STORE whose instance UID holds "../" cannot name a file: it is refused
        # and nothing is written anywhere.
        ds = datasets.make_dataset("CT", instance_uid="../../evil", odd_lengths=False)
        payload = _implicit_bytes(ds)
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE])])
            self.assertEqual(pdu_type, 2)
            assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, "../../evil")))
            assoc.send(p_data(1, 0x02, payload))
            self.assertEqual(assoc.read_command_status(), 0xC212)
            assoc.release()
        finally:
            assoc.close()
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!"))
        self.assertEqual(self.keldrin.stored_files(), [])
        self.assertEqual(self.keldrin.incoming_files(), [])


def _implicit_bytes(ds):
    from pydicom.filebase import DicomBytesIO
    from pydicom.filewriter import write_dataset
    buffer = DicomBytesIO()
    buffer.is_little_endian = True
    buffer.is_implicit_VR = True
    write_dataset(buffer, ds)
    return buffer.getvalue()


if __name__ == "__main__":
    unittest.main()
