"""A named semaphore "/keldrin-dicom-toolkit" that another program made and never posts
holds nothing up: the receiver still answers and stops on SIGTERM."""

import shutil
import signal
import subprocess
import sys

from keldrin_e2e import AE_TITLE, Keldrin, ReceiverTest, have_program, require, run

SEMAPHORE = "/keldrin-dicom-toolkit"

# Runs its arguments in a mount namespace of its own with a private /dev/shm that holds the
# semaphore at value 0, so that no other receiver on this machine ever sees it.
MAKE_SEMAPHORE = (
    "import ctypes, os, sys\n"
    "libc = ctypes.CDLL(None, use_errno=True)\n"
    "libc.sem_open.restype = ctypes.c_void_p\n"
    "sem = libc.sem_open(%r.encode(), os.O_CREAT | os.O_EXCL, 0o600, 0)\n"
    "sys.exit(0 if sem not in (None, ctypes.c_void_p(-1).value) else 1)\n" % SEMAPHORE)
LAUNCHER = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
            'mount -t tmpfs keldrin-shm /dev/shm && "$0" -c "$1" && test -e /dev/shm/sem.%s '
            '&& shift && exec "$@"' % SEMAPHORE[1:], sys.executable, MAKE_SEMAPHORE]


def private_shm_works():
    if shutil.which("unshare") is None:
        return False
    probe = subprocess.run(LAUNCHER + ["true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=20)
    return probe.returncode == 0


class HeldSemaphore(ReceiverTest):
    def setUp(self):
        require(private_shm_works(), "a private /dev/shm (unshare --user --mount)")
        require(have_program("odil"), "odil")
        self.keldrin = Keldrin(self.settings).start(launcher=LAUNCHER)

    def test_echo_and_sigterm_with_the_semaphore_at_zero(self):
        # A receiver stuck on the lock never answers: fail after a while instead.
        result = run(["odil", "echo", "127.0.0.1", str(self.keldrin.port), "ODILSCU", AE_TITLE],
                     timeout=20)
        self.assertEqual(result.returncode, 0, result.stdout + self.keldrin.log())
        status, seconds = self.keldrin.stop(signal.SIGTERM)
        self.assertEqual(status, 0, self.keldrin.stderr)
        self.assertLess(seconds, 5.5)
