"""The README's commands as a newcomer runs them, in a fresh clone of the repository (git
clone of this checkout into a directory of the test's own, with the changes to tracked
files not yet committed applied, of which CI has none): the quick
start's `./keldrin.sh run` (which installs nothing here, configures and builds the
receiver into the clone's build/, copies the example settings beside it and starts it,
headless without a display), then, from the clone's top directory while it runs, every
command of the "Try it" and query/retrieve blocks as written; then it is stopped as
Ctrl-C stops it. Only the two ports differ (the example's 11112 and 11113 become ports of
this test, in the clone's config/Keldrin.ini and in the commands), so that it runs beside
the other tests. Each block is marked in the README by a comment
"<!-- test_readme: NAME -->" before its indented lines."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from keldrin_e2e import SOURCE_DIR, free_port, have_program, listening, require

SAMPLE_PATIENT = "KELDRIN-SAMPLE"
SAMPLE_INSTANCES = ["1.2.826.0.1.3680043.8.498.4711.3.1", "1.2.826.0.1.3680043.8.498.4711.3.2"]
# Debian 12's gdcmscu aborts (SIGABRT: status 134 in a shell) while it closes an
# association whose work is done; the test checks what the command did instead.
GDCMSCU_CLOSE_ABORT = -signal.SIGABRT
# Configuring and building the receiver in the clone, then its start.
START_TIMEOUT = 480
# What the test's own environment sets for the other tests and a newcomer's shell has
# not: the README's commands run without them (no display: the receiver runs headless).
NOT_A_NEWCOMERS = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "KELDRIN_EXE",
                   "KELDRIN_BUILD_DIR", "KELDRIN_PACKAGE_DIR", "KELDRIN_EXTRA_TARGETS")


def readme_block(readme, name):
    """The command lines of the README block marked "<!-- test_readme: name -->"."""
    with open(readme) as f:
        lines = f.read().splitlines()
    marker = "<!-- test_readme: %s -->" % name
    start = lines.index(marker) + 1
    commands = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        commands.append(line.strip())
    return commands


class ReadmeInAFreshClone(unittest.TestCase):
    def setUp(self):
        for program in ("git", "odil", "gdcmscu"):
            require(have_program(program), program)
        inside = subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--is-inside-work-tree"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if inside.stdout.strip() != "true":
            self.skipTest("%s is not a git checkout: there is nothing to clone" % SOURCE_DIR)
        self.process = None
        self.top = tempfile.mkdtemp(prefix="keldrin-readme-")
        self.clone = os.path.join(self.top, "keldrin")
        result = subprocess.run(["git", "clone", "-q", SOURCE_DIR, self.clone],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(result.returncode, 0, result.stdout)
        # What a developer has changed and not yet committed goes along (in CI there is none).
        changes = subprocess.run(["git", "-C", SOURCE_DIR, "diff", "HEAD", "--binary"],
                                 stdout=subprocess.PIPE, check=True).stdout
        if changes:
            subprocess.run(["git", "-C", self.clone, "apply", "--whitespace=nowarn"],
                           input=changes, check=True)
        self.readme = os.path.join(self.clone, "README.md")
        self.port, self.move_port = free_port(), free_port()
        example = os.path.join(self.clone, "config", "Keldrin.ini")
        with open(example) as f:
            text = f.read()
        # The example settings as they are, on this test's ports.
        settings = re.sub(r"(?m)^ListeningPort=11112$", "ListeningPort=%d" % self.port, text)
        settings = settings.replace(":11113", ":%d" % self.move_port)
        self.assertIn("ListeningPort=%d\n" % self.port, settings)
        self.assertIn(":%d" % self.move_port, settings)
        with open(example, "w") as f:
            f.write(settings)
        self.env = {k: v for k, v in os.environ.items() if k not in NOT_A_NEWCOMERS}
        # The build leaves most of the machine's cores to the tests that run beside this one.
        self.env["KELDRIN_JOBS"] = str(min(4, os.cpu_count() or 1))
        self.run_log = os.path.join(self.top, "keldrin-sh-run.log")

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        shutil.rmtree(self.top, ignore_errors=True)

    def log(self):
        with open(self.run_log, errors="replace") as f:
            return f.read()[-20000:]

    def start(self, command):
        """Runs the quick start's command in the clone until the receiver listens."""
        with open(self.run_log, "w") as out:
            # A session of its own: the stop below is what Ctrl-C in its terminal sends.
            self.process = subprocess.Popen(shlex.split(command), cwd=self.clone, env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.time() + START_TIMEOUT
        while time.time() < deadline and not listening(self.port) and self.process.poll() is None:
            time.sleep(0.2)
        self.assertTrue(listening(self.port), "%s does not listen on %d:\n%s"
                        % (command, self.port, self.log()))

    def run_block(self, name):
        outputs = []
        for command in readme_block(self.readme, name):
            command = command.replace("11112", str(self.port))
            command = command.replace("11113", str(self.move_port))
            argv = shlex.split(command)
            result = subprocess.run(argv, cwd=self.clone, env=self.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace",
                                    timeout=60)
            allowed = (0, GDCMSCU_CLOSE_ABORT) if argv[0] == "gdcmscu" else (0,)
            self.assertIn(result.returncode, allowed, "%s\n%s\n%s" % (
                command, result.stdout, self.log()))
            outputs.append(result.stdout)
        return outputs

    def test_quick_start_then_try_it_query_and_retrieve(self):
        quick_start = readme_block(self.readme, "quickstart")
        self.assertEqual(quick_start, ["./keldrin.sh run", "./keldrin.sh test"])
        # The second, every test, is what CI runs (.ci/run); the first is run here.
        self.start(quick_start[0])
        build = os.path.join(self.clone, "build")
        self.assertTrue(os.access(os.path.join(build, "keldrin"), os.X_OK))
        with open(os.path.join(build, "Keldrin.ini")) as copied, \
                open(os.path.join(self.clone, "config", "Keldrin.ini")) as example:
            self.assertEqual(copied.read(), example.read(), "the example settings, copied")

        self.assertEqual(len(readme_block(self.readme, "try")), 3)
        self.run_block("try")
        data = os.path.join(build, "KeldrinData")
        patient = os.path.join(data, "DicomImages", SAMPLE_PATIENT)
        filed = sorted(name[:-4] for _, _, names in os.walk(patient) for name in names
                       if name.endswith(".dcm"))
        self.assertEqual(filed, SAMPLE_INSTANCES, self.log())
        conflicts = os.path.join(data, "Conflicts")
        self.assertEqual(os.listdir(conflicts) if os.path.isdir(conflicts) else [], [],
                         "the same sample sent by odil and by gdcmscu is one object")

        find, _, _ = self.run_block("query")
        self.assertIn("1 answer", find)
        self.assertIn(SAMPLE_PATIENT, find)
        retrieved = os.path.join(self.clone, "retrieved")
        self.assertEqual(sorted(n[:-4] for n in os.listdir(retrieved) if n.endswith(".dcm")),
                         SAMPLE_INSTANCES, self.log())

        os.killpg(self.process.pid, signal.SIGINT)
        self.assertEqual(self.process.wait(timeout=20), 0, self.log())
        self.assertIn("Keldrin Started Successfully.", self.log())


if __name__ == "__main__":
    unittest.main()
