"""Installation and the Debian packages: `cmake --install` into a staging prefix lays out
the files and the systemd unit passes `systemd-analyze verify`; the two packages built with
CPack (keldrin-server without the window, keldrin with it) list them, lintian finds no
errors, and nothing the server package depends on, however deep, is Qt, X11 or Mesa; as
root, the packages are installed on this machine, the installed keldrin run as the service
user receives a C-STORE into /var/lib/keldrin, and the packages, their user and data are
removed again."""

import fcntl
import glob
import grp
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from keldrin_e2e import AE_TITLE, free_port, have_program, listening, require  # noqa: E402

try:
    import datasets
except ImportError:  # pydicom is missing: the store case skips
    datasets = None

BUILD = os.environ.get("KELDRIN_BUILD_DIR", "")
SOURCE = os.path.dirname(os.path.dirname(HERE))
USER = "keldrin"
DATA = "/var/lib/keldrin"
# Other checkouts on this machine may run this test at the same time: one at a time.
LOCK = "/var/tmp/keldrin-package-test.lock"
# Present while this test has the package installed; lets a later run clean up after an
# interrupted one, and tells such a leftover from a real installation.
MARKER = "/var/tmp/keldrin-package-test.installed"

SERVER_LAYOUT = [
    "bin/keldrin",
    "etc/keldrin/Keldrin.ini",
    "lib/systemd/system/keldrin.service",
    "share/doc/keldrin-server/changelog.gz",
    "share/doc/keldrin-server/copyright",
    "share/man/man1/keldrin.1.gz",
]
WINDOW_LAYOUT = [
    "lib/keldrin/keldrin",
    "share/applications/keldrin.desktop",
    "share/doc/keldrin/changelog.gz",
    "share/doc/keldrin/copyright",
    "share/icons/hicolor/256x256/apps/keldrin.png",
    "share/keldrin/Keldrin.ini",
]
LAYOUT = sorted(SERVER_LAYOUT + WINDOW_LAYOUT)


def packaged(layout):
    """The paths dpkg-deb lists for files installed under the /usr prefix."""
    return sorted("./" + p if p.startswith(("etc/", "lib/systemd/")) else "./usr/" + p
                  for p in layout)


PACKAGED = {"keldrin-server": packaged(SERVER_LAYOUT), "keldrin": packaged(WINDOW_LAYOUT)}
# What a headless server must not be made to install.
DESKTOP_STACK = ("libqt", "qt6-", "qt5", "libx11", "libxcb", "libxext", "libxrender", "libgl",
                 "libegl", "libgbm", "mesa", "libllvm", "libgtk", "libwayland", "libdrm")


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", timeout=240, **kw)


def files_under(root):
    found = []
    for directory, _, files in os.walk(root):
        found += [os.path.relpath(os.path.join(directory, f), root) for f in files]
    return sorted(found)


def unit_lines(path):
    with open(path) as f:
        return [line.strip() for line in f if "=" in line and not line.startswith("#")]


WORK = tempfile.mkdtemp(prefix="keldrin-package-")
_deb = []


def tearDownModule():
    shutil.rmtree(WORK, ignore_errors=True)


def require_build():
    require(BUILD and os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")),
            "a configured build directory (KELDRIN_BUILD_DIR)")


def packages():
    """Builds the Debian packages once, from the build directory's own binaries: a dict
    of package name to .deb file."""
    if not _deb:
        out = os.path.join(WORK, "deb")
        result = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                      "-B", out])
        debs = {name: glob.glob(os.path.join(out, name + "_*.deb")) for name in PACKAGED}
        if result.returncode != 0 or any(len(found) != 1 for found in debs.values()):
            raise AssertionError("cpack failed:\n" + result.stdout)
        _deb.append({name: found[0] for name, found in debs.items()})
    return _deb[0]


def dependency_closure(names):
    """Every package that installing packages with these Depends could pull in, as apt
    resolves them on this machine (recommends and suggests left out, as a server installs)."""
    result = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                  "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + names)
    if result.returncode != 0:
        raise AssertionError("apt-cache depends failed:\n" + result.stdout)
    return sorted({line.strip().strip("<>") for line in result.stdout.splitlines()
                   if line and not line[0].isspace()})


class Installation(unittest.TestCase):
    def setUp(self):
        require_build()

    def test_install_into_a_staging_prefix(self):
        stage = os.path.join(WORK, "stage")
        result = run(["cmake", "--install", BUILD, "--prefix", stage])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(files_under(stage), LAYOUT)
        self.assertTrue(os.access(os.path.join(stage, "bin/keldrin"), os.X_OK))

        unit = unit_lines(os.path.join(stage, "lib/systemd/system/keldrin.service"))
        for wanted in [
                "ExecStart=%s/bin/keldrin --headless --config %s/etc/keldrin/Keldrin.ini"
                % (stage, stage),
                "User=keldrin", "WorkingDirectory=/var/lib/keldrin", "Restart=on-failure",
                "NoNewPrivileges=yes", "ProtectSystem=strict", "ReadWritePaths=/var/lib/keldrin",
                "PrivateTmp=yes", "AmbientCapabilities=CAP_NET_BIND_SERVICE"]:
            self.assertIn(wanted, unit)
        # The service's settings are the example's, with BaseDir in the data directory.
        with open(os.path.join(SOURCE, "config/Keldrin.ini")) as f:
            example = f.read().splitlines()
        with open(os.path.join(stage, "etc/keldrin/Keldrin.ini")) as f:
            service = f.read().splitlines()
        self.assertIn("BaseDir=/var/lib/keldrin", service)
        self.assertEqual([l for l in service if not l.startswith("BaseDir=")],
                         [l for l in example if not l.startswith("BaseDir=")])

        require(have_program("systemd-analyze"), "systemd-analyze (systemd)")
        # verify also looks up the man page of Documentation=, here the staged one.
        result = run(["systemd-analyze", "verify",
                      os.path.join(stage, "lib/systemd/system/keldrin.service")],
                     env=dict(os.environ, MANPATH=os.path.join(stage, "share/man")))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout.strip(), "")
        if have_program("desktop-file-validate"):
            result = run(["desktop-file-validate",
                          os.path.join(stage, "share/applications/keldrin.desktop")])
            self.assertEqual(result.returncode, 0, result.stdout)
        result = run(["man", "--warnings", "-l", os.path.join(stage, "share/man/man1/keldrin.1.gz")])
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_packages_list_the_files_and_lintian_finds_no_errors(self):
        require(have_program("dpkg-deb"), "dpkg-deb (dpkg)")
        for name, deb in packages().items():
            with self.subTest(package=name):
                listed = run(["dpkg-deb", "-c", deb]).stdout
                files = sorted(line.split()[5] for line in listed.splitlines()
                               if not line.startswith("d"))
                self.assertEqual(files, PACKAGED[name], listed)
                depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
                self.assertIn("libc6", depends)  # found from the shared libraries
                info = run(["dpkg-deb", "-I", deb]).stdout
                scripts = ("postinst", "prerm", "postrm", "conffiles")
                if name == "keldrin-server":
                    self.assertIn("adduser", depends)
                    for script in scripts:
                        self.assertIn(script, info)
                else:
                    self.assertIn("keldrin-server (= ", depends)
                    self.assertIn("libqt6widgets6", depends)
                    for script in scripts:
                        self.assertNotIn(script, info)
                require(have_program("lintian"), "lintian")
                result = run(["lintian", deb])
                errors = [l for l in result.stdout.splitlines() if l.startswith("E:")]
                self.assertEqual(errors, [], result.stdout)
                print("lintian %s:\n%s" % (name, result.stdout))

    def test_server_package_pulls_no_desktop_stack(self):
        require(have_program("dpkg-deb") and have_program("apt-cache"), "dpkg-deb and apt-cache")
        deb = packages()["keldrin-server"]
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        names = [d.split()[0] for d in depends.replace("|", ",").split(",") if d.strip()]
        closure = dependency_closure(names)
        print("keldrin-server pulls at most: " + " ".join(closure))
        self.assertIn("libsqlite3-0", closure)
        self.assertEqual([p for p in closure if p.startswith(DESKTOP_STACK)], [])


class InstalledService(unittest.TestCase):
    """The package on this machine itself (root only); removed again afterwards."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing the package needs root")
        require(have_program("dpkg") and have_program("setpriv"), "dpkg and setpriv")
        require(have_program("odil"), "odil")
        require(datasets is not None, "pydicom (python3-pydicom)")
        require_build()
        self.lock = open(LOCK, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if os.path.exists(MARKER):
            self.remove_everything()  # left by an interrupted run of this test
        if self.installed() or self.user_exists() or os.path.exists(DATA):
            self.lock.close()
            self.skipTest("keldrin, its user or %s exists already on this machine" % DATA)
        self.process = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.remove_everything()
        self.assertFalse(self.installed())
        self.assertFalse(self.user_exists())
        self.assertFalse(os.path.exists(DATA))
        self.lock.close()

    @staticmethod
    def installed():
        result = run(["dpkg-query", "-W", "-f", "${Status}\n", "keldrin", "keldrin-server"])
        return "installed" in result.stdout or "config-files" in result.stdout

    @staticmethod
    def user_exists():
        for lookup in (pwd.getpwnam, grp.getgrnam):
            try:
                lookup(USER)
                return True
            except KeyError:
                pass
        return False

    def remove_everything(self):
        if self.installed():
            result = run(["dpkg", "--purge", "keldrin", "keldrin-server"])
            self.assertEqual(result.returncode, 0, result.stdout)
        # The package leaves the user and the received images on purge; this test made
        # both, so it removes them.
        try:
            pwd.getpwnam(USER)
            run(["userdel", USER])
        except KeyError:
            pass
        try:
            grp.getgrnam(USER)
            run(["groupdel", USER])
        except KeyError:
            pass
        shutil.rmtree(DATA, ignore_errors=True)
        if os.path.exists(MARKER):
            os.remove(MARKER)

    def test_installed_receiver_stores_into_the_data_directory(self):
        debs = packages()
        open(MARKER, "w").close()
        result = run(["dpkg", "-i", debs["keldrin-server"]])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertFalse(os.path.exists("/usr/lib/keldrin/keldrin"))
        user = pwd.getpwnam(USER)
        self.assertEqual(user.pw_dir, DATA)
        self.assertEqual(os.stat(DATA).st_uid, user.pw_uid)
        self.assertFalse(os.access("/etc/keldrin", os.W_OK) and user.pw_uid == 0)

        # What an administrator does: pick the port in the installed settings.
        port = free_port()
        settings = "/etc/keldrin/Keldrin.ini"
        with open(settings) as f:
            lines = [l for l in f.read().splitlines() if not l.startswith("ListeningPort=")]
        with open(settings, "w") as f:
            f.write("\n".join(lines + ["ListeningPort=%d" % port]) + "\n")

        self.process = subprocess.Popen(
            ["setpriv", "--reuid", USER, "--regid", USER, "--init-groups", "--",
             "/usr/bin/keldrin", "--headless", "--config", settings],
            cwd=DATA, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.time() + 15
        while time.time() < deadline and not listening(port) and self.process.poll() is None:
            time.sleep(0.05)
        self.assertTrue(listening(port), "the installed keldrin does not listen")

        sent = datasets.make_set(tempfile.mkdtemp(dir=WORK), kinds=["CT"])
        result = run(["odil", "store", "localhost", str(port), "ODILSCU", AE_TITLE]
                     + list(sent.keys()))
        self.assertEqual(result.returncode, 0, result.stdout)
        images = os.path.join(DATA, "DicomImages")
        stored = []
        deadline = time.time() + 20
        while time.time() < deadline and not stored:
            stored = [os.path.join(d, f) for d, _, fs in os.walk(images) for f in fs
                      if f.endswith(".dcm")]
            time.sleep(0.1)
        self.process.send_signal(signal.SIGTERM)
        log, _ = self.process.communicate(timeout=20)
        self.assertEqual(self.process.returncode, 0, log)
        self.assertEqual(len(stored), 1, log)
        self.assertEqual(os.stat(stored[0]).st_uid, user.pw_uid)
        self.assertIn("Listening as AE title KELDRIN on [::]:%d (IPv6 and IPv4); images go to "
                      "%s/DicomImages, incoming files to %s/Incoming" % (port, DATA, DATA), log)

        # The window package goes on top and its program starts.
        result = run(["dpkg", "-i", debs["keldrin"]])
        self.assertEqual(result.returncode, 0, result.stdout)
        result = run(["/usr/lib/keldrin/keldrin", "--version"])
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(result.stdout.startswith("Keldrin "), result.stdout)

        result = run(["dpkg", "--purge", "keldrin", "keldrin-server"])
        self.assertEqual(result.returncode, 0, result.stdout)
        for gone in ("/usr/bin/keldrin", "/usr/lib/keldrin", "/etc/keldrin",
                     "/lib/systemd/system/keldrin.service"):
            self.assertFalse(os.path.exists(gone), gone)
        self.assertTrue(os.path.exists(stored[0]), "purge must not delete received images")


if __name__ == "__main__":
    unittest.main()
