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


class QueuedPreviews(ReceiverTest):
    # Every image also gets an enlarged ".short" of 2048 x 2048, so that previews take
    # longer than the stores and are still queued when the stop comes.
    settings = {"PreviewsInBackground": "TRUE", "Silent": "TRUE",
                "MinimumWidthOrHeightOfOriginalFileBeforeCreatingAShortFile": "100",
                "WidthOrHeightOfShortFile": "2048"}

    def setUp(self):
        require(datasets is not None, "pydicom (python3-pydicom)")
        require(have_dcmjs(), "dcmjs-dimse")
        super().setUp()

    def test_stop_while_previews_are_queued_writes_them_all(self):
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        files = []
        for n in range(20):
            ds = datasets.make_dataset("MR", number=n + 1, rows=256, columns=256,
                                       odd_lengths=False)
            files.append(datasets.save(ds, os.path.join(directory, "mr%02d.dcm" % n)))
        result = dcmjs("store", self.keldrin.port, *files)
        self.assertEqual(result.returncode, 0, result.stdout)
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


if __name__ == "__main__":
    unittest.main()
