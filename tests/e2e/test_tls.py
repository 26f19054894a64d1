"""DICOM over TLS and who may store: dcmjs-dimse echoes and stores on TlsPort, mutual TLS
refuses clients without a good certificate in the handshake, the protocol versions that
`openssl s_client` may use, a plain peer on the TLS port, StoragePeers refusing with an
A-ASSOCIATE-RJ, and a C-MOVE to a tls:// destination. The certificates are made for each
run with `openssl req` in a temporary directory."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

try:
    import datasets
except ImportError:  # pydicom is missing: the tests that send images skip
    datasets = None
from keldrin_e2e import (AE_TITLE, CT_STORAGE, IMPLICIT_LE, PEER_JS, PEERS_DIR, VERIFICATION,
                         Keldrin, RawAssociation, associate_rq, echo_rq, for_each, free_port,
                         have_dcmjs, have_program, p_data, require, run, store_rq,
                         expand_tables)

CERTS = None


def openssl(*args):
    result = subprocess.run(["openssl"] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), result.stdout))


def make_certificates(directory):
    """A test CA with a server, a client and a destination certificate, and another CA with
    a client of its own: {name: path}. Keys are written readable by their owner alone."""
    paths = {}

    def authority(name):
        key, pem = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem,
                "-days", "2", "-subj", "/CN=Keldrin test " + name)
        paths[name] = pem
        paths[name + ".key"] = key

    def leaf(name, ca, common_name):
        key, pem = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".pem")
        csr, ext = os.path.join(directory, name + ".csr"), os.path.join(directory, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", "/CN=" + common_name)
        openssl("x509", "-req", "-in", csr, "-CA", paths[ca], "-CAkey", paths[ca + ".key"],
                "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext)
        os.chmod(key, 0o600)
        paths[name] = pem
        paths[name + ".key"] = key

    authority("ca")
    authority("otherca")
    leaf("server", "ca", "keldrin")
    leaf("client", "ca", "modality-7")
    leaf("archive", "ca", "archive")
    leaf("stranger", "otherca", "modality-7")
    return paths


def setUpModule():
    global CERTS
    require(have_program("openssl"), "openssl")
    directory = tempfile.mkdtemp(prefix="keldrin-e2e-tls-")
    CERTS = make_certificates(directory)
    CERTS["dir"] = directory


def tearDownModule():
    if CERTS:
        shutil.rmtree(CERTS["dir"], ignore_errors=True)


def tls_env(cert=None, key=None, ca="ca", **extra):
    env = dict(os.environ, PEER_TLS_CA=CERTS[ca])
    if cert:
        env.update(PEER_TLS_CERT=CERTS[cert], PEER_TLS_KEY=CERTS[key or cert + ".key"])
    env.update(extra)
    return env


def dcmjs_tls(command, port, *args, env=None, calling="DCMJSSCU"):
    return run(["node", PEER_JS, command, "127.0.0.1", str(port), calling, AE_TITLE]
               + [str(a) for a in args], cwd=PEERS_DIR, env=env or tls_env())


class TlsAssociation(RawAssociation):
    """The raw upper-layer client inside Python's ssl."""

    def __init__(self, port, cert=None, version=None, timeout=10):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(CERTS["ca"])
        if cert:
            context.load_cert_chain(CERTS[cert], CERTS[cert + ".key"])
        if version:
            context.minimum_version = context.maximum_version = version
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = context.wrap_socket(raw, server_hostname="127.0.0.1")
        self.buffer = b""


def s_client(port, *args):
    """openssl s_client against the port: (handshake completed, its output)."""
    result = subprocess.run(
        ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", CERTS["ca"],
         "-verify_return_error"] + list(args), input="", stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, text=True, timeout=30)
    return "Cipher is" in result.stdout and "Cipher is (NONE)" not in result.stdout, result.stdout


class TlsReceiver(unittest.TestCase):
    """A receiver with both ports; settings per class."""

    settings = {}

    def __init_subclass__(cls, **kw):
        super().__init_subclass__(**kw)
        expand_tables(cls)

    def start(self, extra=None):
        self.tls_port = free_port()
        values = {
            "TlsPort": str(self.tls_port),
            "TlsCertificate": CERTS["server"],
            "TlsPrivateKey": CERTS["server.key"],
            "AssociationRequestTimeout": "3",
        }
        values.update(self.settings)
        values.update(extra or {})
        keldrin = Keldrin(values)
        self.addCleanup(keldrin.close)
        self.addCleanup(lambda: keldrin.alive() and keldrin.stop())
        self.addCleanup(lambda: self._outcome_failed() and print(
            "---- keldrin log ----\n" + keldrin.log()[-20000:]))
        return keldrin

    def run_receiver(self, extra=None):
        """A receiver started and listening on both ports (the start-up line follows both)."""
        keldrin = self.start(extra).start()
        if not keldrin.wait_log("Listening as"):
            raise AssertionError("no start-up line:\n" + keldrin.log())
        return keldrin

    def setUp(self):
        self.keldrin = self.run_receiver()

    def _outcome_failed(self):
        outcome = getattr(self, "_outcome", None)
        errors = getattr(outcome, "errors", None) or []
        return any(error for _, error in errors) or bool(
            getattr(getattr(outcome, "result", None), "failures", None))

    def make(self, count=2):
        """count files of different kinds: [path]."""
        require(datasets is not None, "pydicom (python3-pydicom)")
        directory = tempfile.mkdtemp(dir=self.keldrin.workdir, prefix="send-")
        return sorted(datasets.make_set(directory, kinds=["CT", "MR", "CR"][:count]))

    def wait_stored(self, count, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if len(self.keldrin.stored_files()) >= count and not self.keldrin.incoming_files():
                return
            time.sleep(0.1)


class StoreOverTls(TlsReceiver):
    def test_echo_and_store_give_what_plain_tcp_gives(self):
        require(have_dcmjs(), "dcmjs-dimse")
        self.assertIn("and TLS on [::]:%d" % self.tls_port, self.keldrin.log())
        result = dcmjs_tls("echo", self.tls_port)
        self.assertEqual(result.returncode, 0, result.stdout)
        sent = self.make(count=3)
        result = dcmjs_tls("store", self.tls_port, *sent)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.wait_stored(len(sent))
        over_tls = {}
        for path in self.keldrin.stored_files():
            with open(path, "rb") as f:
                over_tls[path] = f.read()
        self.assertEqual(len(over_tls), len(sent))
        shutil.rmtree(self.keldrin.images)
        # The same files over the plain port land as the same bytes in the same places.
        result = run(["node", PEER_JS, "store", "127.0.0.1", str(self.keldrin.port), "DCMJSSCU",
                      AE_TITLE] + list(sent), cwd=PEERS_DIR)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.wait_stored(len(sent))
        for path, data in over_tls.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), data, path)
        # And they hold what was sent.
        by_uid = {datasets.read_stored(p).SOPInstanceUID: p for p in over_tls}
        for path in sent:
            original = datasets.pydicom.dcmread(path)
            # dcmjs-dimse leaves private elements out of what it sends.
            self.assertEqual(datasets.differences(
                original, datasets.read_stored(by_uid[original.SOPInstanceUID]),
                ignore_private=True), [])

    def test_plain_port_closed_with_listening_port_zero(self):
        require(have_dcmjs(), "dcmjs-dimse")
        keldrin = self.start({"ListeningPort": "0"})
        keldrin.port = self.tls_port  # the fixture waits for this port
        keldrin.start()
        keldrin.wait_log("Listening as")
        self.assertIn("Listening as AE title KELDRIN on TLS on [::]:%d" % self.tls_port,
                      keldrin.log())
        result = run(["node", PEER_JS, "echo", "127.0.0.1", str(self.tls_port), "DCMJSSCU",
                      AE_TITLE], cwd=PEERS_DIR, env=tls_env())
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_several_slots_serve_tls(self):
        require(have_dcmjs(), "dcmjs-dimse")
        keldrin = self.run_receiver({"nThreads": "3"})
        results = [None] * 3

        def echo(i):
            results[i] = run(["node", PEER_JS, "echo", "127.0.0.1", str(self.tls_port),
                              "DCMJSSCU", AE_TITLE], cwd=PEERS_DIR, env=tls_env())
        # self.tls_port now belongs to the second receiver.
        threads = [threading.Thread(target=echo, args=(i,)) for i in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(keldrin.log().count("Echo Request Received"), 3)


class StartUp(TlsReceiver):
    def setUp(self):
        pass  # each case starts its own receiver

    @for_each({
        "tls_port_without_certificate": ({"TlsCertificate": None, "TlsPrivateKey": None},
                                         "TlsPort needs TlsCertificate and TlsPrivateKey"),
        "key_of_another_certificate": ({"TlsPrivateKey": "client.key"}, "does not belong to"),
        "tls_port_not_a_port": ({"TlsPort": "27x"}, "TlsPort 27x is not between 0 and 65535"),
        "tls_port_past_the_last": ({"TlsPort": "65536"},
                                   "TlsPort 65536 is not between 0 and 65535"),
        "tls_port_below_the_first": ({"TlsPort": "-1"}, "TlsPort -1 is not between 0 and 65535"),
    })
    def test_bad_tls_settings_stop_the_start(self, row):
        settings, reason = row
        settings = {k: CERTS[v] if v in CERTS else v for k, v in settings.items()}
        keldrin = self.start(settings).start(wait=False)
        self.assertEqual(keldrin.process.wait(20), 1)
        keldrin.stderr_done.wait(10)
        self.assertIn(reason, keldrin.stderr)

    def test_a_key_others_may_read_is_warned_about(self):
        loose = os.path.join(CERTS["dir"], "loose.key")
        shutil.copy(CERTS["server.key"], loose)
        os.chmod(loose, 0o644)
        keldrin = self.run_receiver({"TlsPrivateKey": loose})
        self.assertTrue(keldrin.wait_log("is readable by group or others (mode 0644)"))
        with open(loose) as f:
            key_line = f.read().splitlines()[1]
        self.assertNotIn(key_line, keldrin.log())


class Protocols(TlsReceiver):
    @for_each({
        "tls1_1_refused": ("-tls1_1", {}, False),
        "tls1_2_accepted": ("-tls1_2", {}, True),
        "tls1_3_accepted": ("-tls1_3", {}, True),
        "tls1_2_refused_when_raised_to_1_3": ("-tls1_2", {"TlsProtocols": "TLSv1.3"}, False),
        "tls1_3_with_the_minimum_raised": ("-tls1_3", {"TlsProtocols": "TLSv1.3"}, True),
    })
    def test_s_client(self, row):
        option, settings, accepted = row
        keldrin = self.keldrin
        if settings:
            keldrin = self.run_receiver(settings)
        done, output = s_client(self.tls_port, option)
        self.assertEqual(done, accepted, output)
        if not accepted:
            self.assertTrue(keldrin.wait_log("TLS handshake with 127.0.0.1 failed"))
        # The receiver serves the next peer at once.
        association = TlsAssociation(self.tls_port)
        pdu_type, _ = association.associate([(1, VERIFICATION, [IMPLICIT_LE])], calling="RAWSCU")
        self.assertEqual(pdu_type, 2)
        association.close()

    def test_a_plain_request_on_the_tls_port_is_closed_while_another_peer_stores(self):
        require(have_dcmjs(), "dcmjs-dimse")
        sent = self.make(count=2)
        plain = socket.create_connection(("127.0.0.1", self.tls_port), timeout=10)
        started = time.monotonic()
        plain.sendall(associate_rq([(1, VERIFICATION, [IMPLICIT_LE])]))
        store = {}
        worker = threading.Thread(target=lambda: store.update(
            result=dcmjs_tls("store", self.tls_port, *sent)))
        worker.start()
        try:
            data = plain.recv(65536)
        except ConnectionResetError:
            data = b""
        closed_after = time.monotonic() - started
        worker.join(60)
        plain.close()
        # Closed without a DICOM answer, within AssociationRequestTimeout (3 s here).
        self.assertFalse(data.startswith(b"\x02") or data.startswith(b"\x03"), data[:10])
        self.assertLess(closed_after, 3 + 2)
        self.assertEqual(store["result"].returncode, 0, store["result"].stdout)
        self.wait_stored(len(sent))
        self.assertEqual(len(self.keldrin.stored_files()), len(sent))
        self.assertTrue(self.keldrin.wait_log("TLS handshake with 127.0.0.1 failed"))


class SlowHandshake(TlsReceiver):
    settings = {"AssociationRequestTimeout": "8"}

    @for_each({
        "silent": b"",
        # The first bytes of a ClientHello record, and no more.
        "half_a_client_hello": b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03",
    })
    def test_does_not_delay_another_peer(self, first_bytes):
        require(have_dcmjs(), "dcmjs-dimse")
        slow = socket.create_connection(("127.0.0.1", self.tls_port), timeout=30)
        self.addCleanup(slow.close)
        if first_bytes:
            slow.sendall(first_bytes)
        # Another peer is served while the slow one is still waiting for its handshake.
        result = dcmjs_tls("echo", self.tls_port)
        self.assertEqual(result.returncode, 0, result.stdout)
        slow.setblocking(False)
        with self.assertRaises(BlockingIOError, msg="closed before its deadline"):
            slow.recv(1)
        # At its deadline the slow one is closed, with a line in the log.
        slow.setblocking(True)
        try:
            self.assertEqual(slow.recv(4096), b"")
        except ConnectionResetError:
            pass
        self.assertTrue(self.keldrin.wait_log(
            "No complete association request within 8 seconds from 127.0.0.1", timeout=5))
        self.assertIn("Echo Request Received", self.keldrin.log())


class MutualTls(TlsReceiver):
    settings = {"TlsCaCertificates": None}  # set in setUp, once the certificates exist

    def setUp(self):
        self.settings = {"TlsCaCertificates": CERTS["ca"]}
        super().setUp()

    @for_each({
        "no_certificate": None,
        "certificate_of_another_ca": "stranger",
    })
    def test_client_refused_in_the_handshake(self, cert):
        require(have_dcmjs(), "dcmjs-dimse")
        self.assertIn("(client certificates)", self.keldrin.log())
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            association = TlsAssociation(self.tls_port, cert=cert)
            # In TLS 1.3 the refusal arrives with the first read.
            association.associate([(1, VERIFICATION, [IMPLICIT_LE])])
            raise AssertionError("not refused")
        self.assertTrue(self.keldrin.wait_log("TLS handshake with 127.0.0.1 failed"))
        self.assertEqual(self.keldrin.log().count("TLS handshake with"), 1)
        # The next good client is served at once, and its certificate's subject is logged.
        result = dcmjs_tls("echo", self.tls_port, env=tls_env("client"))
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(self.keldrin.wait_log("certificate subject /CN=modality-7"))

    def test_storage_peers_may_require_the_certificate(self):
        keldrin = self.run_receiver({"StoragePeers": "RAWSCU#CN=modality-7, OTHER#CN=someone"})
        good = TlsAssociation(self.tls_port, cert="client")
        self.assertEqual(good.associate([(1, VERIFICATION, [IMPLICIT_LE])])[0], 2)
        good.close()
        other = TlsAssociation(self.tls_port, cert="client")
        pdu_type, body = other.associate([(1, VERIFICATION, [IMPLICIT_LE])], calling="OTHER")
        self.assertEqual((pdu_type, body), (3, bytes([0, 1, 1, 3])))
        other.close()
        self.assertTrue(keldrin.wait_log("not with the certificate of modality-7"))


# The A-ASSOCIATE-RJ of an unlisted peer: rejected-permanent, service user, calling AE
# title not recognised.
REJECTED = struct.pack(">BBI", 3, 0, 4) + bytes([0, 1, 1, 3])


@expand_tables
class StoragePeers(unittest.TestCase):
    def setUp(self):
        self.keldrin = Keldrin({"StoragePeers": "RAWSCU, CT1@127.0.0.2, PACS@127.0.0.1"}).start()
        self.addCleanup(self.keldrin.close)
        self.addCleanup(lambda: self.keldrin.alive() and self.keldrin.stop())

    def associate(self, calling, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(10)
        sock.bind((source, 0))
        sock.connect(("127.0.0.1", self.keldrin.port))
        association = RawAssociation.__new__(RawAssociation)
        association.sock, association.buffer = sock, b""
        association.send(associate_rq([(1, VERIFICATION, [IMPLICIT_LE]),
                                       (3, CT_STORAGE, [IMPLICIT_LE])], calling=calling))
        return association

    @for_each({
        "listed_from_anywhere": ("RAWSCU", "127.0.0.1", True),
        "listed_from_its_address": ("PACS", "127.0.0.1", True),
        "unlisted": ("MR9", "127.0.0.1", False),
        "listed_from_another_address": ("CT1", "127.0.0.1", False),
        "wrong_case": ("rawscu", "127.0.0.1", False),
    })
    def test_who_may_store(self, row):
        calling, source, admitted = row
        association = self.associate(calling, source)
        if not admitted:
            # The bytes on the wire, then the close; nothing filed.
            data = b""
            while True:
                chunk = association.sock.recv(65536)
                if not chunk:
                    break
                data += chunk
            self.assertEqual(data, REJECTED)
            self.assertTrue(self.keldrin.wait_log(
                'Association from "%s" at %s refused' % (calling, source)))
            self.assertEqual(self.keldrin.stored_files(), [])
            return
        pdu_type, _ = association.read_pdu()
        self.assertEqual(pdu_type, 2)
        uid = "1.2.826.0.1.3680043.2.1143.%d" % os.getpid()
        payload = _ct_data_set(uid)
        association.send(p_data(3, 0x03, store_rq(CT_STORAGE, uid)))
        association.send(p_data(3, 0x02, payload))
        self.assertEqual(association.read_command_status(), 0)
        association.release()
        association.close()
        deadline = time.time() + 10
        while time.time() < deadline and not self.keldrin.stored_files():
            time.sleep(0.1)
        self.assertEqual(len(self.keldrin.stored_files()), 1)

    def test_echo_from_an_unlisted_peer_is_refused_as_well(self):
        association = self.associate("ECHOONLY", "127.0.0.1")
        self.assertEqual(association.read_pdu(), (3, bytes([0, 1, 1, 3])))
        association.close()


def _ct_data_set(uid):
    """A small CT data set (implicit VR little endian) with the attributes the placement
    needs."""
    def element(group, elem, value):
        if isinstance(value, str):
            value = value.encode()
            if len(value) % 2:
                value += b" "
        return struct.pack("<HHI", group, elem, len(value)) + value
    return b"".join([
        element(0x0008, 0x0016, CT_STORAGE + "\0"),
        element(0x0008, 0x0018, uid + ("\0" if len(uid) % 2 else "")),
        element(0x0008, 0x0020, "20240101"),
        element(0x0008, 0x0030, "120000"),
        element(0x0008, 0x0050, "ACC1"),
        element(0x0008, 0x0060, "CT"),
        element(0x0010, 0x0010, "Peer^Test"),
        element(0x0010, 0x0020, "PEER1"),
        element(0x0020, 0x000D, "1.2.3.4\0"),
        element(0x0020, 0x000E, "1.2.3.4.5\0"),
        element(0x0020, 0x0011, "1"),
    ])


class MoveToTlsDestination(unittest.TestCase):
    def test_objects_arrive_byte_identical(self):
        require(have_dcmjs(), "dcmjs-dimse")
        require(datasets is not None, "pydicom (python3-pydicom)")
        out = tempfile.mkdtemp(prefix="keldrin-e2e-tls-scp-")
        self.addCleanup(shutil.rmtree, out, True)
        port = free_port()
        scp = subprocess.Popen(["node", PEER_JS, "scp", str(port), out], cwd=PEERS_DIR,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=tls_env("archive"))
        self.addCleanup(lambda: scp.poll() is None and scp.terminate())
        self.assertEqual(scp.stdout.readline().strip(), "LISTENING")
        keldrin = Keldrin({
            "QueryRetrieve": "Stored",
            "QueryRetrievePeers": "DCMJSSCU",
            "MoveDestination.SECURE": "tls://127.0.0.1:%d" % port,
            "TlsCertificate": CERTS["client"],
            "TlsPrivateKey": CERTS["client.key"],
            "TlsCaCertificates": CERTS["ca"],
            "AssociationTimeout": "5",
        }).start()
        self.addCleanup(keldrin.close)
        self.addCleanup(lambda: keldrin.alive() and keldrin.stop())
        sent = sorted(datasets.make_set(tempfile.mkdtemp(dir=keldrin.workdir), kinds=["CT", "MR"],
                                        study_uid="1.2.826.0.1.3680043.2.1143.77"))
        result = run(["node", PEER_JS, "store", "127.0.0.1", str(keldrin.port), "DCMJSSCU",
                      AE_TITLE] + list(sent), cwd=PEERS_DIR)
        self.assertEqual(result.returncode, 0, result.stdout)
        study = datasets.pydicom.dcmread(sent[0]).StudyInstanceUID
        result = run(["node", PEER_JS, "move", "127.0.0.1", str(keldrin.port), "DCMJSSCU",
                      AE_TITLE, "SECURE", study], cwd=PEERS_DIR)
        self.assertEqual(result.returncode, 0, result.stdout + keldrin.log())
        self.assertIn("FINAL 0 0 %d 0 0" % len(sent), result.stdout)
        stored = {os.path.basename(f)[:-4]: f for f in keldrin.stored_files()}
        received = sorted(os.listdir(out))
        self.assertEqual(len(received), len(sent))
        for name in received:
            with open(os.path.join(out, name), "rb") as f:
                data = f.read()
            uid = datasets.read_stored(os.path.join(out, name)).SOPInstanceUID
            with open(stored[uid], "rb") as f:
                self.assertEqual(f.read(), data)
        scp.terminate()
        # The destination saw Keldrin's own certificate (it asks for one).
        self.assertIn("ASSOCIATION KELDRIN SECURE", scp.communicate(timeout=10)[0])


if __name__ == "__main__":
    unittest.main()
