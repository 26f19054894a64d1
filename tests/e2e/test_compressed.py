"""Compressed images: the receiver decodes the first frame of JPEG, JPEG-LS, JPEG 2000 and
RLE objects (made here with gdcmconv from the same source images) for its previews, which
equal those of the uncompressed original; an undecodable stream gets no preview and one log
line, and is stored and answered all the same. A C-MOVE to a destination that takes no
compressed syntax sends decoded copies and leaves the stored files as they are."""

import copy
import hashlib
import os
import subprocess
import tempfile
import time

try:
    import numpy
    import datasets
    from pydicom.uid import generate_uid
except ImportError:  # pydicom or numpy is missing: every test here skips
    datasets = None
from keldrin_e2e import (EXPLICIT_LE, IMPLICIT_LE, PEER_JS, PEERS_DIR, ReceiverTest, for_each,
                         free_port, gdcmscu_store, have_dcmjs, have_program, pillow_image, require,
                         run)
from test_part10 import example_settings
from test_query_retrieve import PATIENT_MOVE, identifier, move_rq, raw_query

# How far a lossy image's GIF may lie from the original's, in grey levels (of 255): at no
# pixel more than the first, on average no more than the second.
LOSSY_GREY_TOLERANCE = (16, 2.0)


def source_images():
    """A CT of 12 bits stored (values 700 to 1500, around the CT window of 844 to 1344) that
    gets a .short, and an 8-bit RGB secondary capture; both with edges and gradients."""
    ct = datasets.make_dataset("CT", rows=520, columns=600, odd_lengths=False)
    y, x = numpy.mgrid[0:520, 0:600]
    values = 700 + (x * 3 + y) % 800 + 200 * (((x // 40) + (y // 40)) % 2)
    ct.BitsStored = 12
    ct.HighBit = 11
    ct.PixelData = numpy.clip(values, 0, 4095).astype("<u2").tobytes()
    rgb = datasets.make_dataset("SC", rows=90, columns=128, odd_lengths=False)
    rgb.SamplesPerPixel = 3
    rgb.PhotometricInterpretation = "RGB"
    rgb.PlanarConfiguration = 0
    y, x = numpy.mgrid[0:90, 0:128]
    planes = [(x * 2) % 256, (y * 3 + 60 * ((x // 16) % 2)) % 256, (x + y) % 256]
    rgb.PixelData = numpy.stack(planes, -1).astype("u1").tobytes()
    # Three frames that differ: the previews show the first, a retrieve sends them all.
    frames = datasets.make_dataset("CT", rows=100, columns=120, odd_lengths=False)
    frames.BitsStored = 12
    frames.HighBit = 11
    frames.NumberOfFrames = 3
    # Ultrasound Multi-frame: gdcmconv turns a multi-frame CT Image into an Enhanced CT.
    frames.SOPClassUID = "1.2.840.10008.5.1.4.1.1.3.1"
    y, x = numpy.mgrid[0:100, 0:120]
    frames.PixelData = b"".join(
        numpy.clip(800 + (x * (n + 2) + y * 5) % 600, 0, 4095).astype("<u2").tobytes()
        for n in range(3))
    # Signed values of 12 bits stored, from -1500 up, some in the CT window.
    signed = datasets.make_dataset("CT", rows=64, columns=80, odd_lengths=False)
    signed.BitsStored = 12
    signed.HighBit = 11
    signed.PixelRepresentation = 1
    y, x = numpy.mgrid[0:64, 0:80]
    signed.PixelData = ((x * 37 + y * 11) % 3000 - 1500).astype("<i2").tobytes()
    return {"CT": ct, "RGB": rgb, "CT3": frames, "SIGNED": signed}


# name: (source image, gdcmconv options, transfer syntax made, lossy)
VARIANTS = {
    "ct_jpeg_lossless": ("CT", ["--jpeg"], "1.2.840.10008.1.2.4.70", False),
    "ct_jpegls": ("CT", ["--jpegls"], "1.2.840.10008.1.2.4.80", False),
    "ct_j2k": ("CT", ["--j2k"], "1.2.840.10008.1.2.4.90", False),
    "ct_rle": ("CT", ["--rle"], "1.2.840.10008.1.2.5", False),
    "ct_j2k_lossy": ("CT", ["--j2k", "--lossy"], "1.2.840.10008.1.2.4.91", True),
    "signed_ct_jpeg_lossless": ("SIGNED", ["--jpeg"], "1.2.840.10008.1.2.4.70", False),
    "signed_ct_jpegls": ("SIGNED", ["--jpegls"], "1.2.840.10008.1.2.4.80", False),
    "three_frames_rle": ("CT3", ["--rle"], "1.2.840.10008.1.2.5", False),
    "three_frames_jpegls": ("CT3", ["--jpegls"], "1.2.840.10008.1.2.4.80", False),
    "rgb_jpeg_baseline": ("RGB", ["--jpeg", "--lossy", "-q", "90"], "1.2.840.10008.1.2.4.50",
                          True),
    "rgb_jpeg_lossless": ("RGB", ["--jpeg"], "1.2.840.10008.1.2.4.70", False),
    "rgb_jpegls": ("RGB", ["--jpegls"], "1.2.840.10008.1.2.4.80", False),
    "rgb_j2k": ("RGB", ["--j2k"], "1.2.840.10008.1.2.4.90", False),
    "rgb_rle": ("RGB", ["--rle"], "1.2.840.10008.1.2.5", False),
}


class CompressedCase(ReceiverTest):
    settings = example_settings()

    def setUp(self):
        require(datasets is not None, "pydicom and numpy (python3-pydicom, python3-numpy)")
        require(have_program("gdcmconv") and have_program("gdcmscu"), "libgdcm-tools")
        super().setUp()
        self.directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")

    def variant(self, ds, options, syntax):
        """A copy of ds under a new SOP Instance UID, converted by gdcmconv; its path."""
        copied = copy.deepcopy(ds)
        copied.SOPInstanceUID = generate_uid(datasets.ROOT)
        source = datasets.save(copied, os.path.join(self.directory, "plain-%s.dcm" %
                                                    copied.SOPInstanceUID))
        if not options:
            return source, copied.SOPInstanceUID
        target = source.replace("plain-", "")
        result = run(["gdcmconv"] + options + [source, target])
        self.assertEqual(result.returncode, 0, result.stdout)
        made = datasets.pydicom.dcmread(target)
        self.assertEqual(made.file_meta.TransferSyntaxUID, syntax)
        return target, made.SOPInstanceUID  # a lossy conversion gives the image a new UID

    def send(self, paths):
        result = gdcmscu_store(self.keldrin.port, paths)
        self.assertIn(result.returncode, (0, -6, 134), result.stdout)

    def stored(self, uid, suffix=".dcm", timeout=20):
        """The stored file of an instance (its companion with suffix), once it is there."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for path in self.keldrin.stored_files(suffix):
                if os.path.basename(path) == uid + suffix:
                    return path
            time.sleep(0.05)
        self.fail("no %s for %s:\n%s" % (suffix, uid, self.keldrin.log()[-3000:]))


class Previews(CompressedCase):
    @for_each(VARIANTS)
    def test_gif_equals_the_uncompressed_originals(self, row):
        kind, options, syntax, lossy = row
        Image = pillow_image()
        require(Image is not None, "Pillow (python3-pil)")
        image = source_images()[kind]
        original, original_uid = self.variant(image, [], None)
        compressed, compressed_uid = self.variant(image, options, syntax)
        self.send([original, compressed])
        # Both previews written whole (the worker may still be at them).
        self.assertTrue(self.keldrin.wait_log("This image is now available for viewing.",
                                              timeout=20, count=2), self.keldrin.log()[-3000:])
        with Image.open(self.stored(original_uid, ".gif")) as gif:
            expected = list(gif.getdata())
        with Image.open(self.stored(compressed_uid, ".gif")) as gif:
            got = list(gif.getdata())
        self.assertEqual(len(got), 128 * 128)
        if lossy:
            differences = [abs(a - b) for a, b in zip(expected, got)]
            worst, mean = max(differences), sum(differences) / len(differences)
            print("%s: grey levels differ by %d at most, %.2f on average" % (syntax, worst, mean))
            self.assertLessEqual(worst, LOSSY_GREY_TOLERANCE[0])
            self.assertLessEqual(mean, LOSSY_GREY_TOLERANCE[1])
        else:
            self.assertEqual(got, expected)
        self.assertGreater(len(set(got)), 10)  # not a blank square
        if kind == "CT":
            # The .short holds the decoded values reduced by the same rules.
            with open(self.stored(original_uid, ".short"), "rb") as f:
                expected_short = f.read()
            with open(self.stored(compressed_uid, ".short"), "rb") as f:
                got_short = f.read()
            self.assertEqual(got_short[:4], expected_short[:4])
            if not lossy:
                self.assertEqual(got_short, expected_short)
        self.assertNotIn("No preview", self.keldrin.log())


class PreviewsInBackground(Previews):
    # The worker decodes and writes them, off the receive path.
    settings = dict(example_settings(), PreviewsInBackground="TRUE")


class Undecodable(CompressedCase):
    def check_stored_without_preview(self, uid, reason):
        """Stored and answered, no preview, one log line that names the reason."""
        stored = self.stored(uid)
        self.assertTrue(self.keldrin.wait_log("No preview files for"))
        time.sleep(0.5)  # nothing more comes after the one line
        lines = [line for line in self.keldrin.log().splitlines() if "No preview" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(uid + ".dcm: its pixel data (", lines[0])
        self.assertIn(reason, lines[0])
        self.assertFalse(os.path.exists(stored[:-4] + ".gif"))
        self.assertFalse(os.path.exists(stored[:-4] + ".short"))
        # Filed, so answered with success (a refusal logs "not stored" and files nothing).
        self.assertNotIn("not stored", self.keldrin.log())
        self.assertServing()
        return stored

    def test_corrupt_jpeg2000_is_stored_and_answered_without_preview(self):
        path, uid = self.variant(source_images()["CT"], ["--j2k"], "1.2.840.10008.1.2.4.90")
        with open(path, "rb") as f:
            stream = bytearray(f.read())
        start = stream.index(b"\xff\x4f\xff\x51")  # the code stream's SOC and SIZ markers
        stream[start + 4:start + 44] = b"\xaa" * 40  # the image and tile sizes garbled
        with open(path, "wb") as f:
            f.write(stream)
        self.send([path])
        stored = self.check_stored_without_preview(
            uid, "JPEG 2000 Lossless (1.2.840.10008.1.2.4.90)) cannot be decoded: JPEG 2000: ")
        with open(stored, "rb") as f:
            self.assertIn(bytes(stream[start:start + 200]), f.read())  # stored as received

    def test_jpeg_of_more_than_8_bits_is_stored_without_preview(self):
        # gdcmconv's lossy JPEG of a 16-bit CT: samples Debian 12's libjpeg-turbo cannot read.
        path, uid = self.variant(source_images()["CT"], ["--jpeg", "--lossy"],
                                 "1.2.840.10008.1.2.4.51")
        self.send([path])
        self.check_stored_without_preview(
            uid, "-bit samples are not supported by this libjpeg-turbo (8-bit only)")


class DestinationScp:
    """The dcmjs-dimse storage SCP of the test peers, accepting only the given syntaxes (on
    the given port, answering every store with the given status when one is named)."""

    def __init__(self, directory, syntaxes, port=None, status=None):
        self.port = port or free_port()
        self.out = os.path.join(directory, "scp-received")
        self.process = subprocess.Popen(
            ["node", PEER_JS, "scp", str(self.port), self.out] + ([status] if status else []),
            cwd=PEERS_DIR,
            env=dict(os.environ, SCP_SYNTAXES=",".join(syntaxes)), stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, text=True)
        if self.process.stdout.readline().strip() != "LISTENING":
            raise AssertionError("the dcmjs-dimse SCP did not start")

    def received(self):
        names = sorted(os.listdir(self.out)) if os.path.isdir(self.out) else []
        return [os.path.join(self.out, name) for name in names]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.communicate(timeout=10)


class MoveDecoded(CompressedCase):
    """A C-MOVE of compressed objects to a destination that takes no compressed syntax:
    each leaves as a decoded copy in the syntax the destination accepted."""

    settings = dict(example_settings(), QueryRetrieve="Stored", QueryRetrievePeers="RAWSCU")

    def setUp(self):
        require(have_dcmjs(), "dcmjs-dimse")
        super().setUp()

    @for_each({"implicit_only": IMPLICIT_LE, "explicit_only": EXPLICIT_LE})
    def test_jpegls_study_arrives_decoded(self, accepted):
        scp = DestinationScp(self.keldrin.workdir, [accepted])
        self.addCleanup(scp.stop)
        # The destination's address: the receiver reads its settings only at start.
        self.keldrin.stop()
        with open(os.path.join(self.keldrin.workdir, "Keldrin.ini"), "a") as f:
            f.write("MoveDestination.DEST=127.0.0.1:%d\n" % scp.port)
        self.keldrin.start()

        images = source_images()
        study = generate_uid(datasets.ROOT)
        originals = {}
        paths = []
        for kind, options, syntax in (("CT", ["--jpegls"], "1.2.840.10008.1.2.4.80"),
                                      ("CT", ["--jpegls"], "1.2.840.10008.1.2.4.80"),
                                      ("RGB", ["--jpegls"], "1.2.840.10008.1.2.4.80"),
                                      ("CT3", ["--jpegls"], "1.2.840.10008.1.2.4.80"),
                                      ("RGB", ["--jpeg", "--lossy"], "1.2.840.10008.1.2.4.50")):
            image = copy.deepcopy(images[kind])
            image.PatientID = "MOVED"
            image.StudyInstanceUID = study
            path, uid = self.variant(image, options, syntax)
            originals[uid] = (image, syntax)
            paths.append(path)
        self.send(paths)
        stored = {uid: self.stored(uid) for uid in originals}
        digests = {uid: digest(path) for uid, path in stored.items()}

        responses = raw_query(self.keldrin.port, PATIENT_MOVE,
                              (move_rq(PATIENT_MOVE, "DEST"),
                               identifier("PATIENT", [((0x0010, 0x0020), "MOVED")])))
        final = responses[-1]
        self.assertEqual(final.status, 0, self.keldrin.log()[-3000:])
        self.assertEqual([final.count(e) for e in (0x1020, 0x1021, 0x1022, 0x1023)],
                         [0, len(originals), 0, 0])
        received = {}
        for path in scp.received():
            ds = datasets.pydicom.dcmread(path, force=True)
            received[ds.SOPInstanceUID] = ds
        self.assertEqual(sorted(received), sorted(originals))
        for uid, (image, syntax) in originals.items():
            ds = received[uid]
            self.assertEqual((ds.Rows, ds.Columns, ds.SamplesPerPixel, ds.BitsAllocated),
                             (image.Rows, image.Columns, image.SamplesPerPixel, image.BitsAllocated))
            self.assertEqual(ds.PhotometricInterpretation, image.PhotometricInterpretation)
            if syntax.endswith(".80"):
                self.assertEqual(ds.PixelData, image.PixelData)  # lossless: every value
                self.assertNotIn("LossyImageCompression", ds)
            else:
                self.assertEqual(len(ds.PixelData), len(image.PixelData))
                self.assertEqual(ds.LossyImageCompression, "01")
                self.assertEqual(ds.LossyImageCompressionMethod, "ISO_10918_1")
        for uid, path in stored.items():
            self.assertEqual(digest(path), digests[uid], "the stored file changed")
        # Uncompressed data in the syntax the destination accepted.
        with open(scp.received()[0], "rb") as f:
            head = f.read(16)
        self.assertEqual(head[4:6] in (b"UL", b"CS", b"UI", b"SH", b"DA"), accepted == EXPLICIT_LE)

    def test_undecodable_object_fails_its_sub_operation_with_the_reason(self):
        scp = DestinationScp(self.keldrin.workdir, [IMPLICIT_LE])
        self.addCleanup(scp.stop)
        self.keldrin.stop()
        with open(os.path.join(self.keldrin.workdir, "Keldrin.ini"), "a") as f:
            f.write("MoveDestination.DEST=127.0.0.1:%d\n" % scp.port)
        self.keldrin.start()
        image = copy.deepcopy(source_images()["CT"])
        image.PatientID = "BROKEN"
        path, uid = self.variant(image, ["--rle"], "1.2.840.10008.1.2.5")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        # The last bytes of the last segment go: it decodes to fewer values than the image has.
        end = data.rindex(b"\xfe\xff\xdd\xe0")
        data[end - 4000:end] = b"\x80" * 4000  # no-op runs
        with open(path, "wb") as f:
            f.write(data)
        self.send([path])
        self.stored(uid)
        responses = raw_query(self.keldrin.port, PATIENT_MOVE,
                              (move_rq(PATIENT_MOVE, "DEST"),
                               identifier("PATIENT", [((0x0010, 0x0020), "BROKEN")])))
        final = responses[-1]
        self.assertEqual(final.status, 0xB000)
        self.assertEqual([final.count(e) for e in (0x1020, 0x1021, 0x1022, 0x1023)], [0, 0, 1, 0])
        self.assertEqual(scp.received(), [])
        # The log reaches standard output through a queue: it may follow the answer.
        self.assertTrue(self.keldrin.wait_log(
            "cannot be sent decoded: frame 1 of 1 cannot be decoded: RLE segment"),
            self.keldrin.log()[-3000:])
        self.assertServing()


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()
