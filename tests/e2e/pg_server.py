"""A throwaway PostgreSQL server for end-to-end tests (scripts/pg-test-server)."""
import subprocess
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "pg-test-server"


class PgServer:
    """Data in a temporary directory, 127.0.0.1 on a free port; stopped by stop()."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tolvek-e2e-pg-"))
        self._run("start")
        self.dsn_file = self.dir / "dsn"
        self.dsn = self.dsn_file.read_text().strip()
        self.password = self.dsn.split("password=")[1].split()[0]

    def _run(self, cmd):
        subprocess.run([str(SCRIPT), cmd, str(self.dir)], check=True, timeout=120, capture_output=True,
                       stdin=subprocess.DEVNULL)

    def halt(self):
        self._run("halt")

    def resume(self):
        self._run("resume")

    def stop(self):
        self._run("stop")

    def psql(self, sql):
        r = subprocess.run(["psql", self.dsn, "-AtXq", "-v", "ON_ERROR_STOP=1", "-c", sql], check=True,
                           timeout=60, capture_output=True, stdin=subprocess.DEVNULL)
        return r.stdout.decode()
