"""Standard DICOM files and more transfer syntaxes: with the example settings (WritePart10
and TransferSyntaxes from config/Keldrin.ini) every filed object is a Part-10 file that
pydicom reads without force and odil reads, holding the sender's AE title; Explicit VR
sends are stored element for element; JPEG, JPEG-LS, JPEG 2000, RLE and deflated objects
are stored as received and dumped. Settings that disagree, and refused contexts, say so."""

import os
import shutil
import struct
import tempfile
import time
import unittest
import zlib

try:
    import datasets
    from pydicom.uid import ExplicitVRLittleEndian
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import (CT_STORAGE, EXPLICIT_LE, IMPLICIT_LE, SOURCE_DIR, RawAssociation,
                         ReceiverTest, accepted_contexts, dcmjs, gdcmscu_store, have_dcmjs,
                         have_program, odil_store, p_data, pillow_image, require, run,
                         store_rq)

DEFLATED = "1.2.840.10008.1.2.1.99"
STUDY_ROOT_FIND = "1.2.840.10008.5.1.4.1.2.2.1"


def example_settings():
    """WritePart10, TransferSyntaxes and nThreads as the example settings file has them."""
    values = {}
    with open(os.path.join(SOURCE_DIR, "config", "Keldrin.ini")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key in ("WritePart10", "TransferSyntaxes", "nThreads"):
                values[key] = value
    return values


class Part10Case(ReceiverTest):
    settings = example_settings()

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        super().setUp()
        self.directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")

    def save(self, ds, name, syntax=None):
        path = datasets.save(ds, os.path.join(self.directory, name))
        if syntax == EXPLICIT_LE:
            original = datasets.pydicom.dcmread(path)
            original.file_meta.TransferSyntaxUID = ExplicitVRLittleEndian
            original.is_implicit_VR = False
            original.save_as(path, write_like_original=False)
        return path

    def explicit_set(self, kinds):
        sent = {}
        for kind in kinds:
            ds = datasets.make_dataset(kind)
            sent[self.save(ds, kind + ".dcm", EXPLICIT_LE)] = ds
        return sent

    def send_deflated(self, path):
        """Sends the file's data set as a deflated sender puts it on the wire (explicit VR,
        raw deflate) with the raw client; returns the deflated bytes."""
        from pydicom.filebase import DicomBytesIO
        from pydicom.filewriter import write_dataset
        plain = datasets.pydicom.dcmread(path)
        buffer = DicomBytesIO()
        buffer.is_little_endian = True
        buffer.is_implicit_VR = False
        write_dataset(buffer, plain)
        compressor = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
        deflated = compressor.compress(buffer.getvalue()) + compressor.flush()
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, body = assoc.associate([(1, CT_STORAGE, [DEFLATED])], calling="RAWSCU")
            self.assertEqual(pdu_type, 2)
            self.assertEqual(accepted_contexts(body), {1: 0})
            assoc.send(p_data(1, 0x03, store_rq(CT_STORAGE, plain.SOPInstanceUID)))
            for start in range(0, len(deflated), 8000):
                last = start + 8000 >= len(deflated)
                assoc.send(p_data(1, 0x02 if last else 0x00, deflated[start:start + 8000]))
            self.assertEqual(assoc.read_command_status(), 0)
            assoc.release()
        finally:
            assoc.close()
        return deflated

    def stored_path(self, ds):
        return os.path.join(self.keldrin.images, ds.PatientID, ds.Modality,
                            "%s_%s_%s" % (ds.AccessionNumber, ds.StudyDate, ds.StudyTime),
                            str(ds.SeriesNumber), ds.SOPInstanceUID + ".dcm")

    def wait_stored(self, paths, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if all(os.path.exists(p) for p in paths) and not self.keldrin.incoming_files():
                return
            time.sleep(0.1)
        self.fail("not stored: %s; stored: %s" % (
            [p for p in paths if not os.path.exists(p)], self.keldrin.stored_files()))

    def check_part10(self, sent, syntax, calling, ignore_private=False):
        """Every sent file is stored as a Part-10 file in `syntax`, equal to what was sent."""
        import odil
        stored = {path: self.stored_path(datasets.pydicom.dcmread(path)) for path in sent}
        self.wait_stored(stored.values())
        for path, target in stored.items():
            ds = datasets.pydicom.dcmread(target)  # no force: the file must be standard
            meta = ds.file_meta
            self.assertEqual(meta.TransferSyntaxUID, syntax)
            self.assertEqual(meta.SourceApplicationEntityTitle, calling)
            self.assertEqual(meta.MediaStorageSOPInstanceUID, ds.SOPInstanceUID)
            self.assertEqual(meta.MediaStorageSOPClassUID, ds.SOPClassUID)
            self.assertEqual(meta.FileMetaInformationVersion, b"\x00\x01")
            self.assertEqual(meta.ImplementationVersionName, "VASTRO17APR98")
            original = datasets.pydicom.dcmread(path)
            self.assertEqual(datasets.differences(original, ds, ignore_private=ignore_private),
                             [], "stored %s differs from %s" % (target, path))
            if "PixelData" in ds and not ds.file_meta.TransferSyntaxUID.is_compressed:
                self.assertEqual(ds.pixel_array.shape[:2], (ds.Rows, ds.Columns))
            if syntax != DEFLATED:  # odil reads no deflated file, whoever wrote it
                header, data = odil.Reader.read_file(target)
                self.assertEqual(header.as_string(odil.registry.TransferSyntaxUID)[0].decode(),
                                 syntax)
                # (gdcmconv writes the data set's own elements as UN: only look them up)
                self.assertTrue(data.has(odil.registry.SOPInstanceUID))
                self.assertEqual(header.as_string(
                    odil.registry.SourceApplicationEntityTitle)[0].decode().strip(), calling)
            with open(target[:-4] + ".txt", errors="replace") as f:
                dump = f.read()
            self.assertIn("META Transfer Syntax UID=" + syntax + "\n", dump)
            self.assertIn("PAT Patient Name=" + str(ds.PatientName), dump)
        self.assertEqual(self.keldrin.incoming_files(), [])
        return stored


class ExplicitFromPeers(Part10Case):
    def test_gdcmscu_explicit_only(self):
        require(have_program("gdcmscu"), "gdcmscu")
        sent = self.explicit_set(["CT", "US", "RTPLAN"])
        result = gdcmscu_store(self.keldrin.port, sent.keys())
        self.assertIn(result.returncode, (0, -6, 134), result.stdout)
        stored = self.check_part10(sent, EXPLICIT_LE, "GDCMSCU")
        for target in stored.values():
            if "RTPLAN" not in target:
                self.assertTrue(os.path.exists(target[:-4] + ".gif"), target)

    def test_odil_and_dcmjs(self):
        require(have_program("odil"), "odil")
        require(have_dcmjs(), "dcmjs-dimse")
        sent = self.explicit_set(["MR", "RTSSET"])
        self.assertEqual(odil_store(self.keldrin.port, sent.keys()).returncode, 0)
        self.check_part10(sent, EXPLICIT_LE, "ODILSCU")
        # The same objects once more from dcmjs-dimse, after the first copies are gone.
        shutil.rmtree(self.keldrin.images)
        result = dcmjs("store", self.keldrin.port, *sent.keys())
        self.assertEqual(result.returncode, 0, result.stdout)
        self.check_part10(sent, EXPLICIT_LE, "DCMJSSCU", ignore_private=True)

    def test_implicit_sender_gets_a_part10_file_too(self):
        require(have_program("odil"), "odil")
        ds = datasets.make_dataset("CR")
        path = self.save(ds, "CR.dcm")
        # Explicit VR is preferred whenever the sender offers it; the file says which.
        self.assertEqual(odil_store(self.keldrin.port, [path]).returncode, 0)
        stored = self.stored_path(ds)
        self.wait_stored([stored])
        syntax = datasets.pydicom.dcmread(stored).file_meta.TransferSyntaxUID
        self.check_part10({path: ds}, syntax, "ODILSCU")


class Duplicates(Part10Case):
    def test_same_object_from_another_sender_is_a_duplicate(self):
        require(have_program("odil") and have_program("gdcmscu"), "odil and gdcmscu")
        sent = self.explicit_set(["CT"])
        self.assertEqual(odil_store(self.keldrin.port, sent.keys()).returncode, 0)
        (stored,) = self.check_part10(sent, EXPLICIT_LE, "ODILSCU").values()
        before = os.stat(stored)
        # Only the meta group (the sender's AE title) differs: the data set is the same.
        gdcmscu_store(self.keldrin.port, sent.keys())
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!", count=2))
        after = os.stat(stored)
        self.assertEqual((before.st_ino, before.st_mtime_ns), (after.st_ino, after.st_mtime_ns))
        self.assertNotIn("differs from the one stored", self.keldrin.log())
        self.assertEqual(len(self.keldrin.stored_files()), 1, self.keldrin.stored_files())


class Compressed(Part10Case):
    # gdcmconv options, the source kind (8 bits for the baseline JPEG), the syntax made.
    CONVERSIONS = [
        (["--jpeg", "--lossy", "-q", "90"], "SC", "1.2.840.10008.1.2.4.50"),
        (["--jpeg"], "CT", "1.2.840.10008.1.2.4.70"),
        (["--jpegls"], "CT", "1.2.840.10008.1.2.4.80"),
        (["--j2k"], "MR", "1.2.840.10008.1.2.4.90"),
        (["--rle"], "CR", "1.2.840.10008.1.2.5"),
    ]

    def test_encapsulated_syntaxes_stored_as_received(self):
        require(have_program("gdcmconv") and have_program("gdcmscu"), "libgdcm-tools")
        made = {}
        for options, kind, syntax in self.CONVERSIONS:
            ds = datasets.make_dataset(kind, odd_lengths=False)
            source = self.save(ds, "plain-%s.dcm" % syntax)
            target = os.path.join(self.directory, "%s.dcm" % syntax)
            result = run(["gdcmconv"] + options + [source, target])
            self.assertEqual(result.returncode, 0, result.stdout)
            os.remove(source)
            converted = datasets.pydicom.dcmread(target)
            self.assertEqual(converted.file_meta.TransferSyntaxUID, syntax)
            made[target] = syntax
        result = gdcmscu_store(self.keldrin.port, made.keys())
        self.assertIn(result.returncode, (0, -6, 134), result.stdout)
        for path, syntax in made.items():
            stored = self.check_part10({path: None}, syntax, "GDCMSCU")[path]
            original = datasets.pydicom.dcmread(path)
            ds = datasets.pydicom.dcmread(stored)
            self.assertEqual(ds.PixelData, original.PixelData)  # every fragment, as sent
            with open(stored, "rb") as f:
                self.assertIn(original.PixelData, f.read())
            with open(stored[:-4] + ".txt", errors="replace") as f:
                self.assertIn("PXL Pixel Data=Data on disk\n", f.read())
            # Decoded for its previews (test_compressed compares them with the original's).
            self.assertTrue(os.path.exists(stored[:-4] + ".gif"), self.keldrin.log()[-2000:])
        self.assertNotIn("No preview", self.keldrin.log())


class Deflated(Part10Case):
    def test_deflated_object_is_stored_and_dumped(self):
        ds = datasets.make_dataset("CT", odd_lengths=False)
        path = self.save(ds, "CT.dcm", EXPLICIT_LE)
        deflated = self.send_deflated(path)
        stored = self.stored_path(ds)
        self.wait_stored([stored])
        with open(stored, "rb") as f:
            self.assertTrue(f.read().endswith(deflated))  # the data set as received
        self.check_part10({path: ds}, DEFLATED, "RAWSCU")
        with open(stored[:-4] + ".txt", errors="replace") as f:
            dump = f.read()
        self.assertIn("ACQ KVP=120", dump)
        self.assertIn("PXL Pixel Data=Data on disk\n", dump)
        # The preview is made from the inflated pixel data.
        self.assertTrue(os.path.exists(stored[:-4] + ".gif"), self.keldrin.log()[-2000:])
        Image = pillow_image()
        with Image.open(stored[:-4] + ".gif") as image:
            self.assertEqual((image.format, image.size), ("GIF", (128, 128)))
            self.assertGreater(len(set(image.getdata())), 1)  # not a blank square


class Anonymised(Part10Case):
    settings = dict(example_settings(), AutomaticAnonymization="TRUE", ProjectLeader="PROJ")

    def test_anonymised_files_keep_their_form_and_transfer_syntax(self):
        require(have_program("gdcmconv") and have_program("gdcmscu"), "libgdcm-tools")
        sent = {}
        explicit = datasets.make_dataset("MR", odd_lengths=False)
        sent[explicit.SOPInstanceUID] = (self.save(explicit, "MR.dcm", EXPLICIT_LE), EXPLICIT_LE)
        compressed = datasets.make_dataset("CT", odd_lengths=False)
        source = self.save(compressed, "plain-CT.dcm")
        jpegls = os.path.join(self.directory, "CT-jpegls.dcm")
        self.assertEqual(run(["gdcmconv", "--jpegls", source, jpegls]).returncode, 0)
        os.remove(source)
        sent[compressed.SOPInstanceUID] = (jpegls, "1.2.840.10008.1.2.4.80")
        result = gdcmscu_store(self.keldrin.port, [p for p, _ in sent.values()])
        self.assertIn(result.returncode, (0, -6, 134), result.stdout)
        deflated = datasets.make_dataset("CT", odd_lengths=False)
        path = self.save(deflated, "CT-deflated.dcm", EXPLICIT_LE)
        self.send_deflated(path)
        sent[deflated.SOPInstanceUID] = (path, DEFLATED)

        root = os.path.join(self.keldrin.base, "AnonymizedDicomImages")
        deadline = time.time() + 20
        filed = {}
        while time.time() < deadline and len(filed) < len(sent):
            for directory, _, names in os.walk(root):
                for name in names:
                    if name.endswith(".dcm"):
                        filed[name[:-4]] = os.path.join(directory, name)
            time.sleep(0.1)
        self.assertEqual(set(filed), set(sent), self.keldrin.log()[-3000:])
        for uid, (path, syntax) in sent.items():
            original = datasets.pydicom.dcmread(path)
            ds = datasets.pydicom.dcmread(filed[uid])  # still a standard file, no force
            self.assertEqual(ds.file_meta.TransferSyntaxUID, syntax)
            self.assertEqual(ds.file_meta.SourceApplicationEntityTitle,
                             "RAWSCU" if syntax == DEFLATED else "GDCMSCU")
            self.assertTrue(str(ds.PatientID).startswith("PROJ_"), ds.PatientID)
            self.assertNotEqual(str(ds.PatientName), str(original.PatientName))
            self.assertEqual(ds.PixelData, original.PixelData)
            self.assertEqual(ds.SOPInstanceUID, original.SOPInstanceUID)
            if not ds.file_meta.TransferSyntaxUID.is_compressed:
                self.assertEqual(ds.pixel_array.shape, (ds.Rows, ds.Columns))


class RefusedContexts(Part10Case):
    def associate(self, contexts):
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, body = assoc.associate(contexts, calling="RAWSCU")
            self.assertEqual(pdu_type, 2)
            assoc.release()
            return accepted_contexts(body)
        finally:
            assoc.close()

    def test_each_refusal_says_why_in_one_line(self):
        results = self.associate([
            (1, CT_STORAGE, ["1.2.840.10008.1.2.4.100"]),            # MPEG2: not storable
            (3, STUDY_ROOT_FIND, [EXPLICIT_LE]),                       # query in explicit VR
            (5, "1.2.840.10008.5.1.4.1.1.8", [IMPLICIT_LE]),           # class not taken
            (7, CT_STORAGE, ["1.2.840.10008.1.2.4.50", IMPLICIT_LE]),  # receiver's order
        ])
        self.assertEqual(results, {1: 4, 3: 4, 5: 3, 7: 0})
        self.assertTrue(self.keldrin.wait_log("Finished Writing Files!!!!"))
        lines = [l for l in self.keldrin.log().splitlines() if "Refused presentation" in l]
        self.assertEqual(len(lines), 3, lines)
        head = "(SimpleStorage::ProcessThread): Refused presentation context "
        self.assertTrue(lines[0].startswith(
            head + "1 from RAWSCU: CT Image Storage (1.2.840.10008.5.1.4.1.1.2) proposed in "
            "1.2.840.10008.1.2.4.100; this receiver cannot store the proposed transfer "
            "syntaxes, so no setting accepts it"), lines[0])
        self.assertTrue(lines[1].startswith(
            head + "3 from RAWSCU: Study Root Query/Retrieve Information Model-FIND"), lines[1])
        self.assertIn("accepted here in Implicit VR Little Endian (1.2.840.10008.1.2) only",
                      lines[1])
        self.assertIn("5 from RAWSCU: Standalone Overlay Storage", lines[2])
        self.assertIn("does not take that SOP class", lines[2])


class WithoutThePart10Setting(Part10Case):
    # TransferSyntaxes alone: the receiver says it falls back to Implicit VR Little Endian.
    settings = {"TransferSyntaxes": EXPLICIT_LE + "," + IMPLICIT_LE + ",1.2.3.4", "nThreads": "4"}

    def test_settings_that_disagree_fall_back(self):
        log = self.keldrin.log()
        self.assertEqual(log.count("need WritePart10=TRUE"), 1, log)  # not once per slot
        self.assertIn("(SimpleStorage) TransferSyntaxes: 1.2.3.4 is not a transfer syntax this "
                      "receiver can store; left out", log)
        self.assertIn("need WritePart10=TRUE", log)
        self.assertIn("so only Implicit VR Little Endian is accepted", log)
        assoc = RawAssociation(self.keldrin.port)
        try:
            pdu_type, body = assoc.associate([(1, CT_STORAGE, [EXPLICIT_LE]),
                                              (3, CT_STORAGE, [EXPLICIT_LE, IMPLICIT_LE])])
            self.assertEqual(accepted_contexts(body), {1: 4, 3: 0})
            assoc.release()
        finally:
            assoc.close()
        self.assertTrue(self.keldrin.wait_log("Refused presentation context 1 from RAWSCU"))
        self.assertIn("it would be accepted with 1.2.840.10008.1.2.1 in TransferSyntaxes and "
                      "WritePart10=TRUE", self.keldrin.log())


if __name__ == "__main__":
    unittest.main()
