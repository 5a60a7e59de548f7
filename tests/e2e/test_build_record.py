"""The build record's explicit revision and date: given as build settings they win over the checkout's metadata,
and a source tree without git metadata still reports them."""
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import ROOT

CMAKE = shutil.which("cmake")
pytestmark = pytest.mark.skipif(CMAKE is None, reason="cmake not installed")

COMMIT = "0123456789abcdef0123456789abcdef01234567"
DATE = "2026-01-02T03:04:05Z"


def generate(tmp_path, source_dir, **defs):
    out = tmp_path / "buildinfo_values.cc"
    args = [CMAKE, f"-DSOURCE_DIR={source_dir}", f"-DOUTPUT={out}", "-DVERSION=v9.9.9", "-DCOMPILER_ID=GNU",
            "-DCOMPILER_VERSION=12", "-DSYSTEM_NAME=Linux", "-DSYSTEM_PROCESSOR=x86_64", "-DTAGS="]
    args += [f"-D{k}={v}" for k, v in defs.items()]
    args += ["-P", str(ROOT / "cmake" / "GenBuildInfo.cmake")]
    subprocess.run(args, check=True, capture_output=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
    return out.read_text()


@pytest.mark.parametrize("source", ["checkout", "archive"])
def test_explicit_commit_and_date_are_carried(tmp_path, source):
    # A source archive is a tree without .git; the checkout is this one.
    src = ROOT if source == "checkout" else tmp_path / "unpacked"
    src.mkdir(exist_ok=True)
    text = generate(tmp_path, src, EXPLICIT_COMMIT=COMMIT, EXPLICIT_BUILD_DATE=DATE)
    assert f'"v9.9.9", "{COMMIT}", "{DATE}"' in text


def test_without_settings_the_fallback_stays(tmp_path):
    unpacked = tmp_path / "unpacked"
    unpacked.mkdir()
    text = generate(tmp_path, unpacked, EXPLICIT_COMMIT="", EXPLICIT_BUILD_DATE="")
    # No revision to fall back on outside a checkout; the date is the time of the build.
    assert '"v9.9.9", "", "20' in text
    assert '{"vcs.revision", ""}' in text
