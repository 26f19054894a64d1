"""Installation and the Debian packages: `cmake --install` into a staging prefix lays out
the files and the systemd unit passes `systemd-analyze verify`; the two packages built with
CPack (keldrin-server without the window, keldrin with it) list them, lintian finds no
errors, and nothing the server package depends on, however deep, is Qt, X11 or Mesa; as
root, the packages are installed on this machine, the installed keldrin run as the service
user receives a C-STORE into /var/lib/keldrin, an installed single keldrin 3.0 package of
before the split is upgraded to the two, and the packages, their user and data are removed
again; in a fresh minimal Debian 12 root (debootstrap, kept in a cache), `apt-get install
./keldrin-server_*.deb` pulls no package of the desktop stack and the service it installs
receives a C-STORE."""

import fcntl
import glob
import grp
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from keldrin_e2e import AE_TITLE, free_port, have_program, in_ci, listening, require  # noqa: E402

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
    "share/doc/keldrin-server/changelog.Debian.gz",
    "share/doc/keldrin-server/copyright",
    "share/man/man1/keldrin.1.gz",
]
WINDOW_LAYOUT = [
    "lib/keldrin/keldrin",
    "share/applications/keldrin.desktop",
    "share/doc/keldrin/changelog.Debian.gz",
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
        # The install step writes its files in the build directory before they are
        # packaged: the package tests running at once build their packages one at a time.
        with open(os.path.join(BUILD, "package-test.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            result = run(["cpack", "-G", "DEB", "--config",
                          os.path.join(BUILD, "CPackConfig.cmake"), "-B", out])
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


def single_package_of_before_the_split(debs):
    """The single keldrin 3.0 package as it was before keldrin-server came: the files of
    both packages, the window program as /usr/bin/keldrin, the server package's
    maintainer scripts and configuration file list (unchanged since), one package keldrin
    of version 3.0 that depends on what the window program needs."""
    tree = os.path.join(WORK, "single-3.0")
    shutil.rmtree(tree, ignore_errors=True)
    for deb in (debs["keldrin-server"], debs["keldrin"]):
        result = run(["dpkg-deb", "-x", deb, tree])
        if result.returncode != 0:
            raise AssertionError(result.stdout)
    os.replace(os.path.join(tree, "usr/lib/keldrin/keldrin"), os.path.join(tree, "usr/bin/keldrin"))
    os.rmdir(os.path.join(tree, "usr/lib/keldrin"))
    shutil.rmtree(os.path.join(tree, "usr/share/doc/keldrin-server"))
    control = os.path.join(tree, "DEBIAN")
    run(["dpkg-deb", "-e", debs["keldrin-server"], control])
    os.remove(os.path.join(control, "md5sums"))
    depends = run(["dpkg-deb", "-f", debs["keldrin"], "Depends"]).stdout.strip()
    depends = ", ".join(["adduser"] + [d for d in depends.split(", ")
                                       if not d.startswith("keldrin-server")])
    fields = {}
    for name in ("Architecture", "Maintainer", "Section", "Priority", "Description"):
        fields[name] = run(["dpkg-deb", "-f", debs["keldrin-server"], name]).stdout.rstrip("\n")
    with open(os.path.join(control, "control"), "w") as f:
        f.write("Package: keldrin\nVersion: 3.0\nDepends: %s\n" % depends)
        f.write("".join("%s: %s\n" % item for item in fields.items()))
    out = os.path.join(WORK, "keldrin_3.0_%s.deb" % fields["Architecture"])
    result = run(["dpkg-deb", "--root-owner-group", "--build", tree, out])
    if result.returncode != 0:
        raise AssertionError(result.stdout)
    return out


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
        # dpkg may keep a record "unknown ok not-installed" of a package it knew once.
        # (Packages it never knew it names on standard error.)
        result = subprocess.run(["dpkg-query", "-W", "-f", "${Status}\n", "keldrin",
                                 "keldrin-server"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        return any(line.split()[-1] != "not-installed"
                   for line in result.stdout.splitlines() if line.strip())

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
        try:
            os.rmdir("/etc/keldrin")  # left empty by a failed upgrade
        except OSError:
            pass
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

    def test_upgrade_from_the_single_package(self):
        """An installed keldrin of before the split (3.0: the window program as
        /usr/bin/keldrin, the unit, the settings, one package), then `apt-get install` of
        both new packages (an upgrade) or of keldrin-server alone (the old package goes):
        the administrator's settings stay, keldrin-server owns them and the receiver's
        files from then on, and purging the window package, new or old, afterwards leaves
        the receiver and its settings alone."""
        require(have_program("apt-get"), "apt-get")
        debs = packages()
        old = single_package_of_before_the_split(debs)
        version = run(["dpkg-deb", "-f", debs["keldrin-server"], "Version"]).stdout.strip()
        directory = os.path.dirname(debs["keldrin-server"])
        settings = "/etc/keldrin/Keldrin.ini"
        for arguments, window in (("./keldrin-server_*.deb ./keldrin_*.deb", True),
                                  ("./keldrin-server_*.deb", False)):
            with self.subTest(install=arguments):
                self.remove_everything()
                open(MARKER, "w").close()
                result = run(["dpkg", "-i", old])
                self.assertEqual(result.returncode, 0, result.stdout)
                with open(settings, "a") as f:
                    f.write("; changed by the administrator\n")
                with open(settings) as f:
                    changed = f.read()

                # (Waiting for another apt on this machine rather than failing at once.)
                result = run(["sh", "-c", "apt-get install -y -o DPkg::Lock::Timeout=120 "
                              + arguments], cwd=directory,
                             env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
                self.assertEqual(result.returncode, 0, result.stdout)
                status = subprocess.run(
                    ["dpkg-query", "-W", "-f", "${Package} ${Version} ${db:Status-Abbrev}\n",
                     "keldrin", "keldrin-server"], stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL, text=True).stdout.splitlines()
                self.assertIn("keldrin-server %s ii " % version, status)
                if window:
                    self.assertIn("keldrin %s ii " % version, status)
                else:
                    self.assertFalse([l for l in status if l.startswith("keldrin ")
                                      and l.endswith(" ii ")], status)
                    self.assertFalse(os.path.exists("/usr/share/applications/keldrin.desktop"))
                owners = [("/usr/bin/keldrin", "keldrin-server"), (settings, "keldrin-server"),
                          ("/lib/systemd/system/keldrin.service", "keldrin-server")]
                if window:
                    owners.append(("/usr/lib/keldrin/keldrin", "keldrin"))
                for path, owner in owners:
                    self.assertEqual(run(["dpkg-query", "-S", path]).stdout.split(":")[0],
                                     owner, path)
                with open(settings) as f:
                    self.assertEqual(f.read(), changed, "the administrator's settings are kept")
                result = run(["/usr/bin/keldrin", "--version"])
                self.assertEqual(result.returncode, 0, result.stdout)

                # The window package (or what is left of the old one) no longer holds the
                # settings: purging it keeps them.
                result = run(["dpkg", "--purge", "keldrin"])
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertTrue(os.path.exists(settings))
                self.assertTrue(os.path.exists("/usr/bin/keldrin"))
                result = run(["dpkg", "--audit"])
                self.assertEqual(result.stdout.strip(), "", result.stdout)


# ---- a fresh Debian 12 root -----------------------------------------------------------

# A minimal Debian 12 made once by debootstrap, kept as a tarball for later runs (made
# again when older than a month); each run unpacks it into a root of its own.
CACHE = os.environ.get("KELDRIN_TEST_CACHE", "/var/cache/keldrin-tests")
BASE_TARBALL = os.path.join(CACHE, "debian12-minbase.tar")
BASE_MAX_AGE = 30 * 24 * 3600
RELEASE = "bookworm"
ROOT_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "DEBIAN_FRONTEND": "noninteractive", "LANG": "C.UTF-8", "HOME": "/root"}
# A proxy that apt and debootstrap on this machine go through is used in the root too.
ROOT_ENV.update({k: v for k, v in os.environ.items()
                 if k.lower() in ("http_proxy", "https_proxy", "no_proxy")})


def debian_sources(paths=None):
    """(URI, suite) of every Debian 12 `deb` source this machine's apt is configured
    with, in the order apt reads them: one-line sources.list and deb822 .sources files."""
    if paths is None:
        paths = ["/etc/apt/sources.list"] + sorted(
            glob.glob("/etc/apt/sources.list.d/*.list")
            + glob.glob("/etc/apt/sources.list.d/*.sources"))
    found = []
    for path in paths:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in text.split("\n\n"):
                fields = {}
                for line in stanza.splitlines():
                    if ":" in line and not line.startswith(("#", " ", "\t")):
                        name, value = line.split(":", 1)
                        fields[name.strip().lower()] = value.split()
                if ("deb" in fields.get("types", [])
                        and fields.get("enabled", ["yes"]) != ["no"]):
                    found += [(uri.rstrip("/"), suite) for uri in fields.get("uris", [])
                              for suite in fields.get("suites", [])]
        else:
            for line in text.splitlines():
                words = line.split("#", 1)[0].split()
                if words and words[0] == "deb":
                    words = words[1:]
                    if words and words[0].startswith("["):  # [options]
                        while words and not words[0].endswith("]"):
                            words = words[1:]
                        words = words[1:]
                    if len(words) >= 2:
                        found.append((words[0].rstrip("/"), words[1]))
    return [(uri, suite) for uri, suite in found
            if suite == RELEASE or suite.startswith(RELEASE + "-")]


def network_unreachable(what):
    """The Debian mirror cannot be reached: skipped with the reason, a failure in CI."""
    message = "the Debian mirror is unreachable (%s): the fresh Debian 12 root is not tested" % what
    if in_ci():
        raise AssertionError(message)
    raise unittest.SkipTest(message)


def mounts_under(path):
    prefix = os.path.realpath(path).rstrip("/") + "/"
    with open("/proc/self/mountinfo") as f:
        return [line.split()[4] for line in f if line.split()[4].startswith(prefix)]


def remove_root(path):
    """Removes an unpacked root; never one with something still mounted inside."""
    mounted = mounts_under(path)
    if mounted:
        raise AssertionError("not removing %s: %s still mounted" % (path, ", ".join(mounted)))
    shutil.rmtree(path, ignore_errors=True)


def in_root(root, command, archives=None):
    """command chrooted into root, with a /proc of its own mounted in a mount namespace of
    its own (and archives, when given, as its apt's package cache): when the command ends
    nothing stays mounted. The processes are exec'd one into the other, so the pid is the
    command's."""
    script = 'mount -t proc proc "$0/proc"'
    if archives:
        script += ' && mount --bind %s "$0/var/cache/apt/archives"' % shlex.quote(archives)
    script += ' && exec chroot "$0" "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, root] + command


def root_run(root, command, timeout=300, archives=None):
    return subprocess.run(in_root(root, command, archives), env=ROOT_ENV,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", timeout=timeout)


def installed_packages(root):
    result = root_run(root, ["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package}\n"])
    if result.returncode != 0:
        raise AssertionError(result.stdout)
    return {line.split()[1] for line in result.stdout.splitlines() if line.startswith("ii")}


def unit_service_settings(path):
    """The [Service] settings of a systemd unit file, name to value."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                name, value = line.split("=", 1)
                settings[name] = value
    return settings


def passwd_entry(root, name):
    with open(os.path.join(root, "etc/passwd")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return fields
    raise AssertionError("no user %s in %s/etc/passwd" % (name, root))


class FreshRootCase(unittest.TestCase):
    """A minimal Debian 12 root of the test's own, unpacked from the cached one, with the
    sources of a Debian 12 machine and the packages in its /tmp."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("debootstrap and chroot need root")
        require(have_program("debootstrap"), "debootstrap")
        require(have_program("unshare") and have_program("chroot"), "unshare and chroot")
        require(have_program("odil"), "odil")
        require(datasets is not None, "pydicom (python3-pydicom)")
        require_build()
        sources = debian_sources()
        if not any(suite == RELEASE for _, suite in sources):
            self.skipTest("this machine's apt has no Debian 12 (%s) source" % RELEASE)
        self.sources = sources
        self.mirror = next(uri for uri, suite in sources if suite == RELEASE)
        try:
            urllib.request.urlopen("%s/dists/%s/InRelease" % (self.mirror, RELEASE),
                                   timeout=20).close()
        except OSError as e:
            network_unreachable("%s: %s" % (self.mirror, e))
        self.root = None
        self.process = None

    def tearDown(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.root:
            remove_root(self.root)

    def base_tarball(self):
        """The cached minimal root, made (once, one checkout at a time) when missing or old."""
        os.makedirs(CACHE, exist_ok=True)
        with open(os.path.join(CACHE, "lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if (os.path.exists(BASE_TARBALL)
                    and time.time() - os.path.getmtime(BASE_TARBALL) < BASE_MAX_AGE):
                return BASE_TARBALL
            made = tempfile.mkdtemp(prefix="debootstrap-", dir=CACHE)
            os.chmod(made, 0o755)
            try:
                # In a mount namespace of its own: what it mounts inside goes with it.
                result = subprocess.run(
                    ["unshare", "--mount", "--propagation", "private", "debootstrap",
                     "--variant=minbase", RELEASE, made, self.mirror],
                    env=dict(os.environ, PATH=ROOT_ENV["PATH"]),
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                    errors="replace", timeout=900)
                if result.returncode != 0:
                    raise AssertionError("debootstrap failed:\n" + result.stdout[-4000:])
                part = BASE_TARBALL + ".part"
                result = run(["tar", "-C", made, "--numeric-owner", "-cf", part, "."])
                self.assertEqual(result.returncode, 0, result.stdout)
                os.replace(part, BASE_TARBALL)
            finally:
                remove_root(made)
        return BASE_TARBALL

    def make_root(self):
        """Unpacks a fresh root, gives it a Debian 12 machine's sources (the release, its
        updates and security), copies the packages into its /tmp and reads the sources."""
        debs = packages()
        tarball = self.base_tarball()
        self.root = tempfile.mkdtemp(prefix="keldrin-debian12-", dir="/var/tmp")
        result = run(["tar", "-C", self.root, "--numeric-owner", "-xf", tarball])
        self.assertEqual(result.returncode, 0, result.stdout)
        os.chmod(self.root, 0o755)  # the root directory of a system, also for its users
        with open(os.path.join(self.root, "etc/apt/sources.list"), "w") as f:
            f.write("".join("deb %s %s main\n" % source for source in self.sources))
        shutil.copy("/etc/resolv.conf", os.path.join(self.root, "etc/resolv.conf"))
        for deb in debs.values():
            shutil.copy(deb, os.path.join(self.root, "tmp"))
            os.chmod(os.path.join(self.root, "tmp", os.path.basename(deb)), 0o644)
        self.before = installed_packages(self.root)
        self.assertNotIn("libqt6core6", self.before)
        result = root_run(self.root, ["apt-get", "update"])
        if result.returncode != 0:
            network_unreachable("apt-get update in the root:\n" + result.stdout[-2000:])

    def apt_get_install(self, arguments, keep_downloads=False):
        """`apt-get install -y ARGUMENTS` in the root's /tmp, as the README and the service
        page say; returns the packages it installed beside keldrin's own (and prints them).
        keep_downloads: the packages it downloads are kept in the cache for the next run
        (one run at a time uses them), so that a large install is fetched once."""
        command = "cd /tmp && apt-get install -y " + arguments
        if not keep_downloads:
            result = root_run(self.root, ["sh", "-c", command], timeout=600)
        else:
            archives = os.path.join(CACHE, "archives-" + type(self).__name__)
            os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
            with open(archives + ".lock", "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                # autoclean: what the mirror no longer has goes from the cache.
                result = root_run(self.root, ["sh", "-c", command + " && apt-get autoclean -qq"],
                                  timeout=600, archives=archives)
        self.assertEqual(result.returncode, 0, result.stdout)
        after = installed_packages(self.root)
        pulled = sorted(after - self.before - {"keldrin", "keldrin-server"})
        print("apt-get install %s on a fresh Debian 12 (%s) pulled %d packages: %s"
              % (arguments, RELEASE, len(pulled), " ".join(pulled)))
        return after, pulled, result.stdout

    def set_port(self, settings):
        """Sets ListeningPort in a settings file of the root to a free port of this test."""
        port = free_port()
        path = os.path.join(self.root, settings.lstrip("/"))
        with open(path) as f:
            lines = [l for l in f.read().splitlines() if not l.startswith("ListeningPort=")]
        with open(path, "w") as f:
            f.write("\n".join(lines + ["ListeningPort=%d" % port]) + "\n")
        return port

    def start_in_root(self, script, port, env=ROOT_ENV):
        """Runs the shell script in the root until something listens on the port."""
        self.process = subprocess.Popen(in_root(self.root, ["sh", "-c", script]), env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, errors="replace")
        deadline = time.time() + 20
        while time.time() < deadline and not listening(port) and self.process.poll() is None:
            time.sleep(0.05)
        if not listening(port):
            self.process.kill()
            self.fail("keldrin does not listen in the root:\n" + self.process.communicate()[0])

    def store_one(self, port, images, stopped=(0,)):
        """Sends one image from this machine over the loopback; the file that appears under
        images (a path in the root) and the program's log once SIGTERM stopped it with an
        exit status of stopped."""
        sent = datasets.make_set(tempfile.mkdtemp(dir=WORK), kinds=["MR"])
        result = run(["odil", "store", "127.0.0.1", str(port), "ODILSCU", AE_TITLE]
                     + list(sent.keys()))
        self.assertEqual(result.returncode, 0, result.stdout)
        images = os.path.join(self.root, images.lstrip("/"))
        stored = []
        deadline = time.time() + 20
        while time.time() < deadline and not stored:
            stored = [os.path.join(d, f) for d, _, fs in os.walk(images) for f in fs
                      if f.endswith(".dcm")]
            time.sleep(0.1)
        self.process.send_signal(signal.SIGTERM)
        log, _ = self.process.communicate(timeout=20)
        self.assertIn(self.process.returncode, stopped, log)
        self.assertEqual(len(stored), 1, log)
        return stored[0], log


class FreshDebianRoot(FreshRootCase):
    """What a newcomer with a fresh Debian 12 server does, in a minimal Debian 12 root made
    by debootstrap: `apt-get install ./keldrin-server_*.deb` (every package it pulls is
    listed; none may belong to the desktop stack), then the installed service, started as
    its unit starts it (no systemd in a chroot: the unit's ExecStart in its
    WorkingDirectory, as its User and Group, with its UMask), receives a C-STORE sent from
    this machine over the loopback."""

    def test_apt_get_install_pulls_no_desktop_stack_and_the_service_receives(self):
        self.make_root()
        after, pulled, output = self.apt_get_install("./keldrin-server_*.deb")
        self.assertIn("keldrin-server", after)
        self.assertNotIn("keldrin", after)
        self.assertIn("libsqlite3-0", pulled)
        self.assertEqual([p for p in pulled if p.startswith(DESKTOP_STACK)], [], output)

        # The service as its unit runs it.
        unit = unit_service_settings(os.path.join(self.root, "lib/systemd/system/keldrin.service"))
        user, group = unit["User"], unit.get("Group", unit["User"])
        home = unit["WorkingDirectory"]
        account = passwd_entry(self.root, user)
        self.assertEqual(account[5], home)
        port = self.set_port("/etc/keldrin/Keldrin.ini")
        self.start_in_root(
            "umask %s && cd %s && exec setpriv --reuid %s --regid %s --init-groups -- %s" % (
                unit.get("UMask", "0022"), shlex.quote(home), shlex.quote(user),
                shlex.quote(group), unit["ExecStart"]), port)
        stored, log = self.store_one(port, home + "/DicomImages")
        self.assertEqual(os.stat(stored).st_uid, int(account[2]), "stored as the service user")
        self.assertEqual(os.stat(stored).st_mode & 0o777, 0o640, "the unit's UMask")
        self.assertIn("images go to %s/DicomImages" % home, log)


class FreshDebianDesktop(FreshRootCase):
    """The window package on a fresh Debian 12: `apt-get install` of both packages (what
    it pulls is listed: the Qt stack now), then the desktop entry's command, run as a user
    in the home directory with the offscreen display platform (a chroot has no display),
    opens the window program, which receives a C-STORE into that user's KeldrinData."""

    def test_both_packages_install_and_the_desktop_entry_receives(self):
        self.make_root()
        after, pulled, _ = self.apt_get_install("./keldrin-server_*.deb ./keldrin_*.deb",
                                                keep_downloads=True)
        self.assertTrue({"keldrin", "keldrin-server", "libqt6widgets6"} <= after)

        entry = {}
        with open(os.path.join(self.root, "usr/share/applications/keldrin.desktop")) as f:
            for line in f:
                if "=" in line:
                    name, value = line.rstrip("\n").split("=", 1)
                    entry.setdefault(name, value)
        argv = shlex.split(entry["Exec"])
        self.assertEqual(argv[0], "/usr/lib/keldrin/keldrin")
        config = argv[argv.index("--config") + 1]
        port = self.set_port(config)
        result = root_run(self.root, ["useradd", "--create-home", "newcomer"])
        self.assertEqual(result.returncode, 0, result.stdout)
        account = passwd_entry(self.root, "newcomer")
        env = dict(ROOT_ENV, HOME=account[5], USER="newcomer", QT_QPA_PLATFORM="offscreen")
        self.start_in_root("cd %s && exec setpriv --reuid newcomer --regid newcomer "
                           "--init-groups -- %s" % (shlex.quote(account[5]), entry["Exec"]),
                           port, env)
        # The window program leaves SIGTERM to its default action (the window's own close
        # is how it stops).
        stored, _ = self.store_one(port, account[5] + "/KeldrinData/DicomImages",
                                   stopped=(0, -signal.SIGTERM))
        self.assertEqual(os.stat(stored).st_uid, int(account[2]))


if __name__ == "__main__":
    unittest.main()
