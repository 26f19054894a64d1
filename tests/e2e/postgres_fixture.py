"""A real PostgreSQL server for the tests of the shared index: Debian's own binaries
(initdb, pg_ctl), a cluster in a temporary directory listening on a loopback port only,
a database and a user with a password (scram-sha-256), stopped and removed after.
Missing binaries fail the test with the reason: nothing is skipped silently."""

import glob
import os
import pwd
import shutil
import subprocess
import tempfile
import time

from keldrin_e2e import free_port

USER = "keldrin"
DATABASE = "keldrin"


def postgres_bindir():
    """The directory of initdb and pg_ctl (pg_config's answer, else Debian's usual place)."""
    candidates = []
    if shutil.which("pg_config"):
        out = subprocess.run(["pg_config", "--bindir"], capture_output=True, text=True)
        candidates.append(out.stdout.strip())
    candidates += sorted(glob.glob("/usr/lib/postgresql/*/bin"), reverse=True)
    for directory in candidates:
        if os.path.exists(os.path.join(directory, "initdb")) and \
                os.path.exists(os.path.join(directory, "pg_ctl")):
            return directory
    raise AssertionError(
        "PostgreSQL's initdb and pg_ctl are not installed (Debian packages postgresql and "
        "libpq-dev; ./keldrin.sh installs them): the shared-index tests need a real server")


class PostgresServer:
    """One cluster: start(), stop() (and start() again: an outage), close()."""

    def __init__(self):
        self.bindir = postgres_bindir()
        self.directory = tempfile.mkdtemp(prefix="keldrin-pg-")
        self.data = os.path.join(self.directory, "data")
        self.sockets = os.path.join(self.directory, "sockets")
        self.logfile = os.path.join(self.directory, "postgres.log")
        os.mkdir(self.sockets)
        self.port = free_port()
        self.password = "pw-" + os.urandom(6).hex()
        self.password_file = os.path.join(self.directory, "index-password")
        with open(self.password_file, "w") as f:
            f.write(self.password + "\n")
        os.chmod(self.password_file, 0o600)
        # initdb refuses to run as root: then the cluster belongs to Debian's postgres user.
        self.as_user = []
        if os.geteuid() == 0:
            owner = pwd.getpwnam("postgres")
            for path in (self.directory, self.sockets):
                os.chown(path, owner.pw_uid, owner.pw_gid)
            os.chmod(self.directory, 0o755)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        pwfile = os.path.join(self.sockets, "initdb-password")
        with open(pwfile, "w") as f:
            f.write(self.password + "\n")
        if self.as_user:
            os.chown(pwfile, pwd.getpwnam("postgres").pw_uid, -1)
        self._run(["initdb", "-D", self.data, "-U", USER, "--pwfile", pwfile,
                   "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"])
        os.unlink(pwfile)
        self.running = False
        self.start()
        env = dict(os.environ, PGPASSWORD=self.password)
        # The database compares text in a language's order, as one made on a system whose
        # locale is en_US.UTF-8 does (Debian's usual): the matching must not depend on it.
        subprocess.run([os.path.join(self.bindir, "createdb"), "-h", "127.0.0.1", "-p",
                        str(self.port), "-U", USER, "--template=template0",
                        "--locale-provider=icu", "--icu-locale=en-US", DATABASE], check=True,
                       env=env, capture_output=True)

    def _run(self, command):
        full = self.as_user + [os.path.join(self.bindir, command[0])] + command[1:]
        result = subprocess.run(full, capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("%s failed: %s%s" % (command[0], result.stdout, result.stderr))
        return result

    @property
    def url(self):
        return "postgresql://%s@127.0.0.1:%d/%s" % (USER, self.port, DATABASE)

    def settings(self):
        """The receiver's settings for this database."""
        return {"IndexDatabase": self.url, "IndexDatabasePasswordFile": self.password_file}

    def start(self):
        options = "-p %d -k %s -c listen_addresses=127.0.0.1 -c max_connections=200" % (
            self.port, self.sockets)
        self._run(["pg_ctl", "-D", self.data, "-l", self.logfile, "-o", options, "-w", "-t",
                   "30", "start"])
        self.running = True

    def stop(self):
        self._run(["pg_ctl", "-D", self.data, "-m", "fast", "-w", "-t", "30", "stop"])
        self.running = False

    def query(self, sql):
        """Rows of one statement, through psql (tab-separated)."""
        env = dict(os.environ, PGPASSWORD=self.password)
        out = subprocess.run([os.path.join(self.bindir, "psql"), "-h", "127.0.0.1", "-p",
                              str(self.port), "-U", USER, "-d", DATABASE, "-At", "-F", "\t",
                              "-c", sql], capture_output=True, text=True, env=env, check=True)
        return [line.split("\t") for line in out.stdout.splitlines()]

    def close(self):
        if self.running:
            try:
                self.stop()
            except AssertionError:
                pass
        shutil.rmtree(self.directory, ignore_errors=True)


def wait_for(predicate, timeout=30, step=0.2):
    end = time.time() + timeout
    while time.time() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()
