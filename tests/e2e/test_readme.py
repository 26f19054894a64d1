"""The README's "Try it" commands, run as written against the receiver started as
`./keldrin.sh run` starts it: the built program beside a copy of config/Keldrin.ini, in
its own directory. Only the two ports differ (the example's 11112 and 11113 become ports
of this test), so that it runs beside the other tests. Each block is marked in the README
by a comment "<!-- test_readme: NAME -->" before its indented lines."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

from keldrin_e2e import SOURCE_DIR, Keldrin, free_port, have_program, require

README = os.path.join(SOURCE_DIR, "README.md")
EXAMPLE_SETTINGS = os.path.join(SOURCE_DIR, "config", "Keldrin.ini")
SAMPLE_PATIENT = "KELDRIN-SAMPLE"
SAMPLE_INSTANCES = ["1.2.826.0.1.3680043.8.498.4711.3.1", "1.2.826.0.1.3680043.8.498.4711.3.2"]
# Debian 12's gdcmscu aborts (SIGABRT: status 134 in a shell) while it closes an
# association whose work is done; the test checks what the command did instead.
GDCMSCU_CLOSE_ABORT = -signal.SIGABRT


def readme_block(name):
    """The command lines of the README block marked "<!-- test_readme: name -->"."""
    with open(README) as f:
        lines = f.read().splitlines()
    marker = "<!-- test_readme: %s -->" % name
    start = lines.index(marker) + 1
    commands = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        commands.append(line.strip())
    return commands


class ReadmeTryIt(unittest.TestCase):
    def setUp(self):
        for program in ("odil", "gdcmscu"):
            require(have_program(program), program)
        self.receiver = Keldrin()
        self.move_port = free_port()
        with open(EXAMPLE_SETTINGS) as f:
            example = f.read()
        # The example settings as they are, on this test's ports.
        settings = re.sub(r"(?m)^ListeningPort=11112$", "ListeningPort=%d" % self.receiver.port,
                          example)
        settings = settings.replace(":11113", ":%d" % self.move_port)
        self.assertNotEqual(settings, example)
        with open(os.path.join(self.receiver.workdir, "Keldrin.ini"), "w") as f:
            f.write(settings)
        self.receiver.start()
        # Where the commands run: relative paths as in a checkout's top directory.
        self.shell_dir = tempfile.mkdtemp(prefix="keldrin-readme-")
        os.symlink(os.path.join(SOURCE_DIR, "config"), os.path.join(self.shell_dir, "config"))

    def tearDown(self):
        self.receiver.stop()
        self.receiver.close()
        shutil.rmtree(self.shell_dir, ignore_errors=True)

    def run_block(self, name):
        outputs = []
        for command in readme_block(name):
            command = command.replace("11112", str(self.receiver.port))
            command = command.replace("11113", str(self.move_port))
            argv = shlex.split(command)
            result = subprocess.run(argv, cwd=self.shell_dir, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace",
                                    timeout=60)
            allowed = (0, GDCMSCU_CLOSE_ABORT) if argv[0] == "gdcmscu" else (0,)
            self.assertIn(result.returncode, allowed, "%s\n%s\n%s" % (
                command, result.stdout, self.receiver.log()))
            outputs.append(result.stdout)
        return outputs

    def filed(self):
        images = os.path.join(self.receiver.workdir, "KeldrinData", "DicomImages")
        return sorted(name[:-4] for _, _, names in os.walk(images) for name in names
                      if name.endswith(".dcm"))

    def test_try_it_then_query_and_retrieve(self):
        self.assertEqual(len(readme_block("try")), 3)
        self.run_block("try")
        self.assertEqual(self.filed(), SAMPLE_INSTANCES, self.receiver.log())
        conflicts = os.path.join(self.receiver.workdir, "KeldrinData", "Conflicts")
        self.assertEqual(os.listdir(conflicts) if os.path.isdir(conflicts) else [], [],
                         "the same sample sent by odil and by gdcmscu is one object")

        find, _, _ = self.run_block("query")
        self.assertIn("1 answer", find)
        self.assertIn(SAMPLE_PATIENT, find)
        retrieved = os.path.join(self.shell_dir, "retrieved")
        self.assertEqual(sorted(n[:-4] for n in os.listdir(retrieved) if n.endswith(".dcm")),
                         SAMPLE_INSTANCES, self.receiver.log())


if __name__ == "__main__":
    unittest.main()
