"""Shared pieces of the end-to-end tests: a real `keldrin --headless` in its own
directory with its own settings and port, the independent peers, a small raw DICOM
upper-layer client for the misbehaving-peer cases, and the data set generator."""

import atexit
import errno
import fcntl
import os
import random
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
PEERS_DIR = os.path.join(SOURCE_DIR, "tests", "peers")
PEER_JS = os.path.join(PEERS_DIR, "keldrin_peer.js")
AE_TITLE = "KELDRIN"
SCRIPT = "0x00100020/0x00080060/0x00080050_0x00080020_0x00080030/0x00200011"

IMPLICIT_LE = "1.2.840.10008.1.2"
EXPLICIT_LE = "1.2.840.10008.1.2.1"
VERIFICATION = "1.2.840.10008.1.1"
CT_STORAGE = "1.2.840.10008.5.1.4.1.1.2"
MR_STORAGE = "1.2.840.10008.5.1.4.1.1.4"


def in_ci():
    """On a CI machine (CI=true) every peer must be installed: a missing one is a failure."""
    return os.environ.get("CI") == "true"


# Why ./keldrin.sh could not install the dcmjs-dimse peer (npm ci failed, no npm), when
# it could not: the tests that need it say so as they skip.
PEERS_MISSING = os.environ.get("KELDRIN_PEERS_MISSING", "")


def require(condition, what):
    """Skips the test when `what` is missing (a failure in CI)."""
    if condition:
        return
    missing = what + " is not installed"
    if what.startswith("dcmjs-dimse") and PEERS_MISSING:
        missing += " (%s)" % PEERS_MISSING
    if in_ci():
        raise AssertionError(missing + "; in CI (CI=true) every peer must be")
    raise unittest.SkipTest(missing)


def pillow_image():
    """PIL.Image for the checks of a picture; without Pillow the test skips there (in CI a
    missing Pillow is a failure)."""
    try:
        from PIL import Image
    except ImportError:
        Image = None
    require(Image is not None, "Pillow (python3-pil)")
    return Image


def keldrin_executable():
    exe = os.environ.get("KELDRIN_EXE")
    require(exe and os.path.exists(exe), "the built keldrin executable (KELDRIN_EXE)")
    return exe


def have_program(name):
    return shutil.which(name) is not None


def have_dcmjs():
    return have_program("node") and os.path.isdir(
        os.path.join(PEERS_DIR, "node_modules", "dcmjs-dimse"))


# Ports for receivers come from below the kernel's ephemeral range, so that no client
# connection of a test running beside this one can take the port between the choice and the
# receiver's bind. A lock file held for the life of this process keeps two tests running at
# once from choosing the same port; the lock files live in a directory of the user's own
# (another user's tests on the same machine keep theirs apart, and the ports they hold are
# not bindable anyway) and are removed when this process ends.
PORT_RANGE = (20000, 32000)
_port_locks = []


def port_lock_directory():
    """The user's own directory for port locks: under XDG_RUNTIME_DIR when that is the
    user's, else keldrin-e2e-ports-<uid> in the temporary directory, mode 0700. A directory
    of that name that is not a directory of this user's (a link, someone else's) is refused."""
    uid = os.getuid()
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    candidates = []
    if runtime and os.path.isabs(runtime):
        candidates.append(os.path.join(runtime, "keldrin-e2e-ports"))
    candidates.append(os.path.join(tempfile.gettempdir(), "keldrin-e2e-ports-%d" % uid))
    for directory in candidates:
        try:
            os.mkdir(directory, 0o700)
        except FileExistsError:
            pass
        except OSError:
            continue
        try:
            st = os.lstat(directory)
        except OSError:
            continue
        if stat.S_ISDIR(st.st_mode) and st.st_uid == uid and not st.st_mode & 0o077:
            return directory
    raise AssertionError("no directory of this user's for port locks among %s" % candidates)


def _release_port_locks():
    # Removed while still locked: a process that opened the same name before the removal
    # finds, once it holds the lock, that the name no longer leads to its file, and moves on.
    while _port_locks:
        lock = _port_locks.pop()
        try:
            os.unlink(lock.name)
        except OSError:
            pass
        lock.close()


atexit.register(_release_port_locks)


def _same_file(lock):
    try:
        return os.stat(lock.name).st_ino == os.fstat(lock.fileno()).st_ino
    except OSError:
        return False


def _bindable(port):
    for family, address in ((socket.AF_INET6, "::"), (socket.AF_INET, "0.0.0.0")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((address, port))
        except OSError as error:
            if family == socket.AF_INET6 and error.errno == errno.EAFNOSUPPORT:
                continue
            return False
    return True


def free_port():
    directory = port_lock_directory()
    rng = random.Random()
    for _ in range(500):
        port = rng.randrange(*PORT_RANGE)
        lock = open(os.path.join(directory, str(port)), "a")
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            lock.close()
            continue
        if not _same_file(lock):
            lock.close()
            continue
        if _bindable(port):
            _port_locks.append(lock)
            return port
        os.unlink(lock.name)
        lock.close()
    raise AssertionError("no free port in %d..%d" % PORT_RANGE)


def listening(port):
    """True when some socket listens on the TCP port (read from /proc, no connection)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state = fields[1], fields[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            continue
    return False


class Keldrin:
    """One receiver: its directory (executable, Keldrin.ini, data) and its process."""

    def __init__(self, settings=None, workdir=None):
        self.owns_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="keldrin-e2e-")
        self.port = free_port()
        self.base = os.path.join(self.workdir, "data")
        self.images = os.path.join(self.base, "DicomImages")
        self.incoming = os.path.join(self.base, "Incoming")
        values = {
            "AEtitle": AE_TITLE,
            "ListeningPort": str(self.port),
            "Debug": "FALSE",
            "Silent": "FALSE",
            "BaseDir": self.base,
            "ImagesDir": "DicomImages",
            "IncomingDir": "Incoming",
            "DirectoryStructure": SCRIPT,
        }
        values.update(settings or {})
        self.exe = os.path.join(self.workdir, "keldrin")
        source = keldrin_executable()
        try:
            os.link(source, self.exe)
        except OSError:
            shutil.copy2(source, self.exe)
        with open(os.path.join(self.workdir, "Keldrin.ini"), "w") as f:
            for key, value in values.items():
                if value is not None:
                    f.write("%s=%s\n" % (key, value))
        self.process = None
        self.lines = []
        self.stderr = ""
        self._lock = threading.Lock()
        self.stderr_done = threading.Event()
        self.stdout_done = threading.Event()
        self.reading = threading.Event()  # cleared: standard output is left unread
        self.reading.set()
        self._last_line = 0.0

    def start(self, wait=True, args=(), cwd=None, launcher=(), trace=None):
        """Starts `keldrin --headless` with the extra arguments, in cwd (default: its
        directory); a launcher (a command that ends by executing its arguments) goes
        before it. With trace (a file name) it runs under strace, which writes the calls
        that place and flush files and that write to sockets into that file (see
        read_trace)."""
        command = list(launcher) + [self.exe, "--headless"] + list(args)
        env = None
        self.traced = trace is not None
        if self.traced:
            require(have_program("strace"), "strace")
            command = ["strace", "-f", "-qq", "-yy", "-s", "4", "-o", trace,
                       "-e", "trace=" + TRACED_CALLS, "--"] + command
            # LeakSanitizer cannot stop the threads of a process that is being traced.
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                       ":detect_leaks=0")
        self.process = subprocess.Popen(
            command, cwd=cwd or self.workdir, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, errors="replace", env=env)
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()
        if wait:
            self.wait_listening()
        return self

    def _read_stdout(self):
        for line in self.process.stdout:
            self.reading.wait()
            with self._lock:
                self.lines.append(line.rstrip("\n"))
                self._last_line = time.time()
        self.stdout_done.set()

    def _read_stderr(self):
        self.stderr = self.process.stderr.read()
        self.stderr_done.set()

    def wait_listening(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("keldrin ended with %s:\n%s\n%s" % (
                    self.process.returncode, self.log(), self.stderr))
            if listening(self.port):
                return
            time.sleep(0.05)
        raise AssertionError("keldrin does not listen on %d:\n%s" % (self.port, self.log()))

    def log(self):
        """What the receiver has logged so far. Its log writer thread writes the lines a
        moment after they are made (within about a millisecond, later on a busy machine),
        so a test that looks right after an answer might miss the lines that preceded it:
        this waits a little, and until no line has come for a while (at most a second),
        unless the receiver has ended and all its output has been read."""
        started = time.time()
        while not self.stdout_done.is_set() and time.time() - started < 1.0:
            quiet = time.time() - self._last_line
            if time.time() - started >= 0.03 and quiet >= 0.01:
                break
            time.sleep(0.005)
        return self._log_now()

    def _log_now(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_log(self, text, timeout=10, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self._log_now().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=20):
        """Sends the signal; returns (exit status, seconds until the process ended)."""
        if not self.alive():
            return (self.process.returncode if self.process else None), 0.0
        started = time.time()
        self.signal(sig)
        try:
            self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.signal(signal.SIGKILL)
            self.process.kill()
            self.process.wait()
            return None, time.time() - started
        self.stderr_done.wait(5)
        return self.process.returncode, time.time() - started

    def signal(self, sig):
        """Sends the signal to keldrin (not to the strace it runs under)."""
        pid = self.process.pid
        if getattr(self, "traced", False):
            try:
                with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                    children = f.read().split()
            except OSError:
                children = []
            if not children:
                return
            pid = int(children[0])
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

    def close(self):
        if self.alive():
            self.signal(signal.SIGKILL)
            self.process.kill()
            self.process.wait()
        if self.process is not None:
            for stream in (self.process.stdout, self.process.stderr):
                try:
                    stream.close()
                except OSError:
                    pass
        if self.owns_workdir and not os.environ.get("KELDRIN_E2E_KEEP"):
            shutil.rmtree(self.workdir, ignore_errors=True)

    def stored_files(self, suffix=".dcm"):
        found = []
        for root, _, files in os.walk(self.images):
            found.extend(os.path.join(root, f) for f in files if f.endswith(suffix))
        return sorted(found)

    def incoming_files(self):
        found = []
        for root, _, files in os.walk(self.incoming):
            found.extend(os.path.join(root, f) for f in files)
        return found

    def everything_written(self):
        found = []
        for root, dirs, files in os.walk(self.workdir):
            found.extend(os.path.join(root, f) for f in files + dirs)
        return found


# ---- the calls a receiver makes, as strace writes them -------------------------------

# Calls that place, write and flush files, and writes to sockets.
TRACED_CALLS = ("rename,renameat,renameat2,link,linkat,fsync,fdatasync,syncfs,sync,"
                "sync_file_range,write,writev,pwrite64,pwritev,pwritev2,sendto,sendmsg")


class Call:
    """One system call of a trace: its name, and each descriptor argument's path (strace
    -yy writes `7</dir/name>`, `7<TCP:[...]>`), and its path arguments."""

    def __init__(self, pid, name, arguments):
        self.pid = pid
        self.name = name
        self.arguments = arguments
        self.fds = re.findall(r"\b\d+<([^>]*)>", arguments)
        self.strings = re.findall(r'"((?:[^"\\]|\\.)*)"', arguments)

    def fd_path(self):
        return self.fds[0] if self.fds else None

    def to_socket(self):
        return bool(self.fds) and self.fds[0].startswith(("TCP:", "TCPv6:"))

    def renamed(self):
        """(from, to) as whole paths for a rename, link or renameat; else None."""
        if self.name in ("rename", "link"):
            return tuple(self.strings[:2]) if len(self.strings) >= 2 else None
        if self.name in ("renameat", "renameat2", "linkat"):
            parts = re.match(r"\s*(\w+|\d+<[^>]*>), \"((?:[^\"\\]|\\.)*)\", "
                             r"(\w+|\d+<[^>]*>), \"((?:[^\"\\]|\\.)*)\"", self.arguments)
            if parts is None:
                return None
            def whole(directory, name):
                if name.startswith("/"):
                    return name
                inside = re.match(r"\d+<([^>]*)>", directory)
                return os.path.join(inside.group(1) if inside else "", name)
            return whole(parts.group(1), parts.group(2)), whole(parts.group(3), parts.group(4))
        return None


def read_trace(path):
    """The calls of a strace -f -yy file, in the order they began (a call another thread
    interrupted is taken from its first part)."""
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            match = re.match(r"(\d+) +([a-z0-9_]+)\((.*)", line.rstrip("\n"))
            if match is None:
                continue
            calls.append(Call(int(match.group(1)), match.group(2), match.group(3)))
    return calls


def flushes(call, path):
    """True when the call flushes what `path` names (its data or, for a directory, its
    entries): fsync or fdatasync of a descriptor for it, or a file-system-wide sync."""
    if call.name in ("sync", "syncfs"):
        return True
    return call.name in ("fsync", "fdatasync", "sync_file_range") and call.fd_path() == path


def for_each(table):
    """Makes a test method a table: one test per row, named <method>_<row name>, that passes,
    fails or skips by itself. table: {row name: row}; the method is called with the row.
    Expanded by expand_tables (every ReceiverTest does that on its own)."""
    def mark(method):
        method.table = table
        return method
    return mark


def expand_tables(cls):
    for name, method in list(vars(cls).items()):
        table = getattr(method, "table", None)
        if table is None or not callable(method):
            continue
        delattr(cls, name)
        for row_name, row in table.items():
            def test(self, method=method, row=row):
                return method(self, row)
            test.__name__ = "%s_%s" % (name, row_name)
            test.__doc__ = method.__doc__
            setattr(cls, test.__name__, test)
    return cls


class ReceiverTest(unittest.TestCase):
    """Starts a fresh receiver per test; settings can be adjusted per class."""

    settings = {}

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        expand_tables(cls)

    def setUp(self):
        self.keldrin = Keldrin(self.settings).start()

    def tearDown(self):
        if self._outcome_failed():
            print("---- keldrin log ----\n" + self.keldrin.log()[-20000:])
            print("---- keldrin stderr ----\n" + self.keldrin.stderr)
        if self.keldrin.alive():
            self.keldrin.stop()
        self.keldrin.close()
        # A sanitizer build reports memory faults on standard error (also of a process
        # that ended by itself: wait until all of it has been read).
        self.keldrin.stderr_done.wait(10)
        for marker in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"):
            self.assertNotIn(marker, self.keldrin.stderr)

    def _outcome_failed(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is None:
            return False
        errors = getattr(outcome, "errors", None)
        if errors is None:
            result = getattr(outcome, "result", None)
            return bool(result and (result.failures or result.errors))
        return any(error for _, error in errors)

    def assertServing(self):
        """The receiver still answers a C-ECHO (our own raw client, so no peer needed)."""
        self.keldrin.wait_listening()
        status = raw_echo(self.keldrin.port)
        self.assertEqual(status, 0, "C-ECHO after the misbehaving peer failed")


# ---- peers -------------------------------------------------------------------------

def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", timeout=timeout, **kw)


def gdcmscu_echo(port):
    return run(["gdcmscu", "--echo", "--call", AE_TITLE, "--aetitle", "GDCMSCU",
                "127.0.0.1", str(port)])


def gdcmscu_store(port, files):
    cmd = ["gdcmscu", "--store", "--call", AE_TITLE, "--aetitle", "GDCMSCU"]
    for f in files:
        cmd += ["-i", f]
    return run(cmd + ["127.0.0.1", str(port)])


def odil_echo(port):
    return run(["odil", "echo", "127.0.0.1", str(port), "ODILSCU", AE_TITLE])


def odil_store(port, files):
    return run(["odil", "store", "127.0.0.1", str(port), "ODILSCU", AE_TITLE] + list(files))


def dcmjs(command, port, *args, called=AE_TITLE):
    require(have_dcmjs(), "dcmjs-dimse (tests/peers, npm ci)")
    return run(["node", PEER_JS, command, "127.0.0.1", str(port), "DCMJSSCU", called]
               + [str(a) for a in args], cwd=PEERS_DIR)


class Peer:
    """An independent sender, for tables of tests that run once per peer."""

    def __init__(self, name, available, echo, store, aborts_after_release=False,
                 sends_private=True):
        self.name = name
        self.available = available
        self.echo = echo
        self.store = store
        self.aborts_after_release = aborts_after_release
        self.sends_private = sends_private

    def require(self):
        require(self.available(), self.name)

    def succeeded(self, result):
        if result.returncode == 0:
            return True
        # gdcmscu 3.0 answers the A-RELEASE-RP with an internal abort (against any SCP);
        # its requests have been answered by then, which the caller checks on the receiver.
        return (self.aborts_after_release and result.returncode in (-6, 134)
                and "ProtocolStream as nullptr" in result.stdout)


PEERS = {
    "gdcmscu": Peer("gdcmscu (libgdcm-tools)", lambda: have_program("gdcmscu"), gdcmscu_echo,
                    gdcmscu_store, aborts_after_release=True),
    "odil": Peer("odil", lambda: have_program("odil"), odil_echo, odil_store),
    # dcmjs-dimse leaves private elements out of what it sends (to any SCP).
    "dcmjs": Peer("dcmjs-dimse (tests/peers, npm ci)", have_dcmjs, lambda port: dcmjs("echo", port),
                  lambda port, files: dcmjs("store", port, *files), sends_private=False),
}


# ---- a raw upper-layer client for the misbehaving peers ------------------------------

def _item(item_type, body):
    return struct.pack(">BBH", item_type, 0, len(body)) + body


def associate_rq(contexts, called=AE_TITLE, calling="RAWSCU", max_pdu=16384,
                 implementation_uid="1.2.3.4.5.6", roles=(), extended=()):
    """contexts: list of (id, abstract syntax, [transfer syntaxes]); roles: list of
    (abstract syntax, SCU role, SCP role) proposed for role selection; extended: list of
    (abstract syntax, application information bytes) for SOP Class Extended Negotiation."""
    body = struct.pack(">HH", 1, 0) + called.ljust(16).encode() + calling.ljust(16).encode()
    body += bytes(32)
    body += _item(0x10, b"1.2.840.10008.3.1.1.1")
    for ctx_id, abstract, syntaxes in contexts:
        sub = _item(0x30, abstract.encode())
        for ts in syntaxes:
            sub += _item(0x40, ts.encode())
        body += _item(0x20, struct.pack(">BBBB", ctx_id, 0, 0, 0) + sub)
    user = _item(0x51, struct.pack(">I", max_pdu))
    if implementation_uid:
        user += _item(0x52, implementation_uid.encode())
    for abstract, scu, scp in roles:
        uid = abstract.encode()
        user += _item(0x54, struct.pack(">H", len(uid)) + uid + bytes([scu, scp]))
    for abstract, info in extended:
        uid = abstract.encode()
        user += _item(0x56, struct.pack(">H", len(uid)) + uid + bytes(info))
    body += _item(0x50, user)
    return struct.pack(">BBI", 1, 0, len(body)) + body


def p_data(ctx_id, control, payload):
    pdv = struct.pack(">I", len(payload) + 2) + bytes([ctx_id, control]) + payload
    return struct.pack(">BBI", 4, 0, len(pdv)) + pdv


RELEASE_RQ = struct.pack(">BBI", 5, 0, 4) + bytes(4)
ABORT = struct.pack(">BBI", 7, 0, 4) + bytes(4)


def _element(group, element, value):
    if isinstance(value, int):
        value = struct.pack("<H", value)
    elif isinstance(value, str):
        value = value.encode()
        if len(value) % 2:
            value += b"\0"
    return struct.pack("<HHI", group, element, len(value)) + value


def command(fields):
    """A command set (implicit VR little endian) with its group length first."""
    body = b"".join(_element(0, e, v) for e, v in fields)
    return _element(0, 0, struct.pack("<I", len(body))) + body


def echo_rq(message_id=1):
    return command([(0x0002, VERIFICATION), (0x0100, 0x0030), (0x0110, message_id),
                    (0x0800, 0x0101)])


def store_rq(sop_class, sop_instance, message_id=1):
    return command([(0x0002, sop_class), (0x0100, 0x0001), (0x0110, message_id),
                    (0x0700, 0), (0x0800, 0x0000), (0x1000, sop_instance)])


class RawAssociation:
    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data)

    def read_pdu(self):
        """(type, body), or (None, b"") when the connection closed."""
        while len(self.buffer) < 6:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None, b""
            self.buffer += chunk
        pdu_type, _, length = struct.unpack(">BBI", self.buffer[:6])
        while len(self.buffer) < 6 + length:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None, b""
            self.buffer += chunk
        body = self.buffer[6:6 + length]
        self.buffer = self.buffer[6 + length:]
        return pdu_type, body

    def associate(self, contexts, **kw):
        self.send(associate_rq(contexts, **kw))
        return self.read_pdu()

    def fragments(self):
        """(message control header, fragment) of each PDV of the P-DATA-TF PDUs that come;
        anything but a P-DATA-TF fails the test."""
        while True:
            pdu_type, body = self.read_pdu()
            if pdu_type != 4:
                raise AssertionError("expected P-DATA-TF, got %r" % pdu_type)
            offset = 0
            while offset < len(body):
                (length,) = struct.unpack(">I", body[offset:offset + 4])
                yield body[offset + 5], body[offset + 6:offset + 4 + length]
                offset += 4 + length

    def read_command_status(self):
        """Reads P-DATA-TF PDUs up to the last command fragment; returns the status."""
        payload = b""
        for control, fragment in self.fragments():
            payload += fragment
            if control & 0x02:
                return _command_status(payload)

    def release(self):
        self.send(RELEASE_RQ)
        return self.read_pdu()

    def close(self):
        self.sock.close()


def _command_status(payload):
    offset = 0
    while offset + 8 <= len(payload):
        group, element, length = struct.unpack("<HHI", payload[offset:offset + 8])
        if (group, element) == (0, 0x0900):
            return struct.unpack("<H", payload[offset + 8:offset + 10])[0]
        offset += 8 + length
    return None


def accepted_contexts(ac_body):
    """{context id: result} of an A-ASSOCIATE-AC body."""
    results = {}
    offset = 68
    while offset + 4 <= len(ac_body):
        item_type, _, length = struct.unpack(">BBH", ac_body[offset:offset + 4])
        if item_type == 0x21:
            results[ac_body[offset + 4]] = ac_body[offset + 6]
        offset += 4 + length
    return results


def extended_answers(ac_body):
    """{abstract syntax: application information bytes} of the SOP Class Extended
    Negotiation items of an A-ASSOCIATE-AC body."""
    answers = {}
    offset = 68
    while offset + 4 <= len(ac_body):
        item_type, _, length = struct.unpack(">BBH", ac_body[offset:offset + 4])
        if item_type == 0x50:
            sub, end = offset + 4, offset + 4 + length
            while sub + 4 <= end:
                sub_type, _, sub_length = struct.unpack(">BBH", ac_body[sub:sub + 4])
                if sub_type == 0x56:
                    (uid_length,) = struct.unpack(">H", ac_body[sub + 4:sub + 6])
                    uid = ac_body[sub + 6:sub + 6 + uid_length].decode()
                    answers[uid] = ac_body[sub + 6 + uid_length:sub + 4 + sub_length]
                sub += 4 + sub_length
        offset += 4 + length
    return answers


def storage_association(port):
    """A raw association with CT storage on context 1 and Verification on context 3."""
    assoc = RawAssociation(port)
    pdu_type, _ = assoc.associate([(1, CT_STORAGE, [IMPLICIT_LE]),
                                   (3, VERIFICATION, [IMPLICIT_LE])])
    if pdu_type != 2:
        assoc.close()
        raise AssertionError("association not accepted (PDU type %r)" % pdu_type)
    return assoc


def raw_echo(port):
    assoc = RawAssociation(port)
    try:
        pdu_type, _ = assoc.associate([(1, VERIFICATION, [IMPLICIT_LE])])
        if pdu_type != 2:
            return "association not accepted (PDU type %r)" % pdu_type
        assoc.send(p_data(1, 0x03, echo_rq()))
        status = assoc.read_command_status()
        assoc.release()
        return status
    finally:
        assoc.close()
