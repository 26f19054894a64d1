"""Previews written in the background (PreviewsInBackground=TRUE): the answers do not
wait for them, and a stop while some are still queued ends only once all are written."""

import os
import signal
import tempfile
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: every test here skips
    datasets = None
from keldrin_e2e import ReceiverTest, dcmjs, have_dcmjs, require


class PreviewTest(ReceiverTest):
    """Sends generated images with dcmjs-dimse; skips without pydicom or dcmjs-dimse."""

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_dcmjs(), "dcmjs-dimse")
        super().setUp()

    def send(self, named):
        """Saves each (file name, data set) in a new directory and sends them all, in that
        order, over one association; returns the files."""
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        files = [datasets.save(ds, os.path.join(directory, name)) for name, ds in named]
        result = dcmjs("store", self.keldrin.port, *files)
        self.assertEqual(result.returncode, 0, result.stdout)
        return files


class QueuedPreviews(PreviewTest):
    # Every image also gets an enlarged ".short" of 2048 x 2048, so that previews take
    # longer than the stores and are still queued when the stop comes.
    settings = {"PreviewsInBackground": "TRUE", "Silent": "TRUE",
                "MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile": "100",
                "WidthOrHeightOfShortFile": "2048"}

    def test_stop_while_previews_are_queued_writes_them_all(self):
        files = self.send(("mr%02d.dcm" % n,
                           datasets.make_dataset("MR", number=n + 1, rows=256, columns=256,
                                                 odd_lengths=False)) for n in range(20))
        stored = self.keldrin.stored_files()
        queued = len(stored) - len(self.keldrin.stored_files(".short"))
        status, _ = self.keldrin.stop(signal.SIGTERM)
        self.assertEqual(status, 0)
        self.assertEqual(len(stored), len(files))
        for path in stored:
            for suffix in (".gif", ".short"):
                self.assertTrue(os.path.exists(path[:-4] + suffix), path[:-4] + suffix)
        self.assertEqual(self.keldrin.log().count("This image is now available for viewing."),
                         len(files))
        print("previews still queued when the stop came: %d of %d" % (queued, len(files)))


class SmallPreviewsInLine(PreviewTest):
    # The previews of a 512 x 512 CT take less time than handing them over: even with the
    # worker they are written in line, before the next request is read, so they are all
    # there once the sender is done; a large image's may still be queued then.
    settings = {"PreviewsInBackground": "TRUE", "Silent": "TRUE"}

    def test_ct_previews_are_written_before_the_association_ends(self):
        # A large image among them (over a million values with its .short) still goes to
        # the worker.
        named = [("cr.dcm", datasets.make_dataset("CR", number=9, rows=1100, columns=1100,
                                                  odd_lengths=False))]
        named += [("ct%d.dcm" % n, datasets.make_dataset("CT", number=n + 1, rows=512,
                                                         columns=512, odd_lengths=False))
                  for n in range(4)]
        files = self.send(named)
        stored = self.keldrin.stored_files()
        self.assertEqual(len(stored), len(files))
        ct = [path for path in stored if os.sep + "CT" + os.sep in path]
        self.assertEqual(len(ct), 4, stored)
        for path in ct:
            self.assertTrue(os.path.exists(path[:-4] + ".gif"), path)
        status, _ = self.keldrin.stop(signal.SIGTERM)
        self.assertEqual(status, 0)
        for path in stored:
            self.assertTrue(os.path.exists(path[:-4] + ".gif"), path)
        cr = [path for path in stored if path not in ct]
        self.assertTrue(os.path.exists(cr[0][:-4] + ".short"), cr)
        self.assertEqual(self.keldrin.log().count("This image is now available for viewing."),
                         len(files))


if __name__ == "__main__":
    unittest.main()
