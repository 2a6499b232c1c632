"""deploy/check-systemd-unit fails on the mistakes systemd-analyze only warns about, and on a
unit that lost its hardening; it passes the unit as it is."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "deploy" / "check-systemd-unit"
UNIT = ROOT / "deploy" / "systemd" / "veldra-reconfig.service"
BINARY = os.environ.get("VELDRA_BINARY", str(ROOT / "build" / "reconfig_server" / "veldra-reconfig-server-new"))
HARDENING = ("DynamicUser", "NoNewPrivileges", "Protect", "Private", "Restrict", "SystemCall", "Capability",
             "LockPersonality", "MemoryDenyWriteExecute", "UMask")


def run_check(unit_text):
    with tempfile.TemporaryDirectory() as scratch:
        unit = pathlib.Path(scratch) / UNIT.name
        unit.write_text(unit_text)
        return subprocess.run([str(CHECK), BINARY, str(unit)], capture_output=True, text=True, timeout=120)


class CheckSystemdUnitTest(unittest.TestCase):
    def test_the_unit_passes(self):
        result = run_check(UNIT.read_text())
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_mistakes_fail_the_check(self):
        text = UNIT.read_text()
        cases = [
            ("unknown restart value", text.replace("Restart=always", "Restart=sometimes"), "restart specifier"),
            ("misspelt address family", text.replace("AF_UNIX", "AF_UNIKS"), "address family"),
            ("hardening dropped",
             "\n".join(line for line in text.splitlines() if not line.startswith(HARDENING)) + "\n", "exposure"),
        ]
        for name, unit_text, expected in cases:
            with self.subTest(name):
                self.assertNotEqual(unit_text, text)
                result = run_check(unit_text)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stderr)


if __name__ == "__main__":
    unittest.main()
