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


def run_check(unit_text, env_text=None):
    with tempfile.TemporaryDirectory() as scratch:
        unit = pathlib.Path(scratch) / UNIT.name
        unit.write_text(unit_text)
        argv = [str(CHECK), BINARY, str(unit)]
        if env_text is not None:
            env_file = pathlib.Path(scratch) / "reconfig.env"
            env_file.write_text(env_text)
            argv.append(str(env_file))
        return subprocess.run(argv, capture_output=True, text=True, timeout=120)


def without(text, prefix):
    return "\n".join(line for line in text.splitlines() if not line.startswith(prefix)) + "\n"


def with_service_lines(text, *lines):
    """The unit with `lines` added at the end of its [Service] section (later lines win)."""
    return text.replace("\n[Install]", "\n" + "\n".join(lines) + "\n\n[Install]")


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


    def test_the_stop_must_outlast_the_drain(self):
        # The unit: SHUTDOWN_GRACE_SECONDS=30 and TimeoutStopSec=40s; the check wants above 30 + 2 s.
        text = UNIT.read_text()
        cases = [
            ("grace not set", without(text, "Environment=SHUTDOWN_GRACE_SECONDS"), None,
             "does not set SHUTDOWN_GRACE_SECONDS"),
            ("grace reset by an empty Environment=", with_service_lines(text, "Environment="), None,
             "does not set SHUTDOWN_GRACE_SECONDS"),
            ("grace zero", with_service_lines(text, "Environment=SHUTDOWN_GRACE_SECONDS=0"), None,
             "SHUTDOWN_GRACE_SECONDS=0 in"),
            ("grace above an hour", with_service_lines(text, "Environment=SHUTDOWN_GRACE_SECONDS=3601"), None,
             "is not a whole number from 1 to 3600"),
            ("timeout only just the drain", with_service_lines(text, "TimeoutStopSec=32s"), None,
             "TimeoutStopSec=32s in"),
            ("timeout in bare seconds, too short", with_service_lines(text, "TimeoutStopSec=30"), None,
             "is not above SHUTDOWN_GRACE_SECONDS=30"),
            ("no timeout, grace above the default", with_service_lines(
                without(text, "TimeoutStopSec="), "Environment=SHUTDOWN_GRACE_SECONDS=90"), None,
             "systemd's default stop timeout=90s"),
            ("a signal that does not drain", with_service_lines(text, "KillSignal=SIGKILL"), None,
             "KillSignal=SIGKILL"),
            ("the environment file raises the grace", text, "SHUTDOWN_GRACE_SECONDS=45\n",
             "is not above SHUTDOWN_GRACE_SECONDS=45"),
        ]
        for name, unit_text, env_text, expected in cases:
            with self.subTest(name):
                self.assertNotEqual((unit_text, env_text), (text, None))
                result = run_check(unit_text, env_text)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(expected, result.stderr)

    def test_other_forms_of_a_long_enough_stop_pass(self):
        text = UNIT.read_text()
        cases = [
            ("no timeout at all", with_service_lines(text, "TimeoutStopSec=infinity"), None, "TimeoutStopSec=infinity"),
            ("TimeoutSec= instead", with_service_lines(without(text, "TimeoutStopSec="), "TimeoutSec=1min"), None,
             "within TimeoutSec=1min"),
            ("quoted, among others, SIGINT",
             with_service_lines(without(text, "Environment="), 'Environment="STORE_CLIENT=h2" "SHUTDOWN_GRACE_SECONDS=037"',
                                "KillSignal=SIGINT"), None, "at most 37 s"),
            ("the environment file lowers the grace", text, "# comment\nSHUTDOWN_GRACE_SECONDS=5\n", "at most 5 s"),
        ]
        for name, unit_text, env_text, expected in cases:
            with self.subTest(name):
                result = run_check(unit_text, env_text)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
