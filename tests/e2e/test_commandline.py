"""The command line: --help, --version, a wrong option, and --config, with the rule that a
relative BaseDir is taken from the working directory."""

import os
import subprocess
import tempfile
import time
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: the store case skips
    datasets = None
from keldrin_e2e import (Keldrin, expand_tables, for_each, free_port, have_program,
                         keldrin_executable, odil_store, raw_echo)

OPTIONS = {
    "help": (["--help"], 0, "stdout", ["Usage: keldrin", "--config FILE", "--headless", "--version"]),
    "short_help": (["-h"], 0, "stdout", ["Usage: keldrin"]),
    "version": (["--version"], 0, "stdout", ["Keldrin 3.0 (built 2"]),
    "unknown": (["--port", "104"], 2, "stderr", ["keldrin: unknown option --port", "Usage: keldrin"]),
    "config_without_file": (["--config"], 2, "stderr", ["--config needs a FILE", "Usage: keldrin"]),
    "stray_argument": (["Keldrin.ini"], 2, "stderr", ["unexpected argument Keldrin.ini"]),
}


class Options(unittest.TestCase):
    """Options that answer and end at once; nothing is started, nothing is written."""

    @for_each(OPTIONS)
    def test_option(self, row):
        args, status, stream, texts = row
        with tempfile.TemporaryDirectory() as cwd:
            result = subprocess.run([keldrin_executable()] + args, cwd=cwd, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20)
            self.assertEqual(os.listdir(cwd), [])
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        shown, other = (result.stdout, result.stderr) if stream == "stdout" else (
            result.stderr, result.stdout)
        for text in texts:
            self.assertIn(text, shown)
        self.assertEqual(other, "")


expand_tables(Options)


class ConfigFile(unittest.TestCase):
    """--config FILE is read instead of the Keldrin.ini beside the executable; a relative
    BaseDir in it is taken from the working directory, not from FILE's directory."""

    def setUp(self):
        self.keldrin = Keldrin({"AEtitle": "BESIDE"})  # beside the executable: not read
        self.port = free_port()
        self.settings_dir = os.path.join(self.keldrin.workdir, "etc")
        self.cwd = os.path.join(self.keldrin.workdir, "run")
        os.makedirs(self.settings_dir)
        os.makedirs(self.cwd)
        with open(os.path.join(self.settings_dir, "given.ini"), "w") as f:
            f.write("AEtitle=KELDRIN\nListeningPort=%d\nDebug=FALSE\nBaseDir=data\n"
                    "ImagesDir=DicomImages\nIncomingDir=Incoming\n" % self.port)

    def tearDown(self):
        if self.keldrin.alive():
            self.keldrin.stop()
        self.keldrin.close()

    def test_relative_base_dir_follows_the_working_directory(self):
        self.keldrin.port = self.port
        # The file itself is named relative to the working directory, too.
        self.keldrin.start(args=["--config", "../etc/given.ini"], cwd=self.cwd)
        images = os.path.join(self.cwd, "data", "DicomImages")
        incoming = os.path.join(self.cwd, "data", "Incoming")
        self.assertTrue(self.keldrin.wait_log("images go to %s, incoming files to %s" % (
            images, incoming)), self.keldrin.log())
        self.assertIn(" " * 42 + "file " + os.path.join(self.settings_dir, "given.ini"),
                      self.keldrin.log())
        self.assertIn("Listening as AE title KELDRIN on", self.keldrin.log())
        self.assertFalse(os.path.exists(os.path.join(self.settings_dir, "data")))
        self.assertEqual(raw_echo(self.port), 0)
        if datasets is None or not have_program("odil"):
            return
        sent = datasets.make_set(os.path.join(self.keldrin.workdir, "send"), kinds=["CT"])
        self.assertEqual(odil_store(self.port, sent.keys()).returncode, 0)
        deadline = time.time() + 20
        while time.time() < deadline and not self._stored(images):
            time.sleep(0.1)
        self.assertTrue(self._stored(images), self.keldrin.log())

    @staticmethod
    def _stored(images):
        return any(f.endswith(".dcm") for _, _, files in os.walk(images) for f in files)

    def test_missing_config_file_is_named(self):
        missing = os.path.join(self.settings_dir, "none.ini")
        self.keldrin.start(wait=False, args=["--config", missing])
        self.assertEqual(self.keldrin.process.wait(20), 1)
        self.assertTrue(self.keldrin.wait_log(
            '    The settings file "%s" given with --config' % missing), self.keldrin.log())


if __name__ == "__main__":
    unittest.main()
