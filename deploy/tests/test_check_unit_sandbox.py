"""What the sandbox check reads from a trace and a unit, on small made-up traces."""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import check_unit_sandbox as check  # noqa: E402

TRACE = """\
101 socket(AF_INET6, SOCK_STREAM|SOCK_CLOEXEC, 0) = 5
101 mmap(NULL, 8192, PROT_READ|PROT_WRITE, MAP_PRIVATE|MAP_ANONYMOUS, -1, 0) = 0x7f00
102 epoll_wait(3,  <unfinished ...>
101 socket(AF_UNIX, SOCK_STREAM|SOCK_NONBLOCK, 0) = 6
102 <... epoll_wait resumed>[], 100, 0) = 0
103 <... io_uring_enter resumed>) = 0
"""
GROUPS = {"@basic": ["mmap", "socket", "@wait"], "@wait": ["epoll_wait"], "@ring": ["io_uring_enter"]}


class ProblemsTest(unittest.TestCase):
    def test_each_restriction_is_compared_with_the_trace(self):
        cases = [
            ("all allowed", "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\nSystemCallFilter=@basic @ring\n", []),
            ("a family left out", "RestrictAddressFamilies=AF_INET AF_INET6\n", ["['AF_UNIX'], outside"]),
            ("a later line adds a family", "RestrictAddressFamilies=AF_INET6\nRestrictAddressFamilies=AF_UNIX\n", []),
            ("an empty line resets", "RestrictAddressFamilies=AF_UNIX\nRestrictAddressFamilies=\n"
                                     "RestrictAddressFamilies=AF_INET6\n", ["['AF_UNIX'], outside"]),
            ("a call seen only as resumed", "SystemCallFilter=@basic\n", ["['io_uring_enter']"]),
            ("nested groups are expanded", "SystemCallFilter=@ring mmap socket\n", ["['epoll_wait']"]),
            ("writable and executable memory", "MemoryDenyWriteExecute=yes\n", []),
        ]
        for name, unit, expected in cases:
            with self.subTest(name):
                found, _, _ = check.problems(TRACE, unit, GROUPS)
                self.assertEqual(len(found), len(expected), found)
                for problem, part in zip(found, expected):
                    self.assertIn(part, problem)

    def test_a_stop_strace_could_not_tie_to_a_call_is_not_a_call(self):
        trace = TRACE + "104 syscall_0xffffffffffffff92(0x7f00, 0x80, 0, 0, 0, 0) = -1 ETIMEDOUT\n"
        self.assertEqual(check.problems(trace, "SystemCallFilter=@basic @ring\n", GROUPS)[0], [])
        unknown = TRACE + "104 syscall_0x1b6(0, 0) = -1 ENOSYS\n"
        found, _, _ = check.problems(unknown, "SystemCallFilter=@basic @ring\n", GROUPS)
        self.assertEqual(len(found), 1)
        self.assertIn("syscall_0x1b6", found[0])

    def test_a_writable_executable_mapping_is_reported(self):
        trace = TRACE + "101 mprotect(0x7f00, 4096, PROT_READ|PROT_WRITE|PROT_EXEC) = 0\n"
        found, _, _ = check.problems(trace, "MemoryDenyWriteExecute=yes\n", GROUPS)
        self.assertEqual(len(found), 1)
        self.assertIn("PROT_READ|PROT_WRITE|PROT_EXEC", found[0])
        self.assertEqual(check.problems(trace, "MemoryDenyWriteExecute=no\n", GROUPS)[0], [])


class UnitEnvironmentTest(unittest.TestCase):
    def test_environment_lines_are_read_as_systemd_reads_them(self):
        cases = [
            ("one assignment", "Environment=SHUTDOWN_GRACE_SECONDS=30\n", {"SHUTDOWN_GRACE_SECONDS": "30"}),
            ("quoted, several on a line", 'Environment="A=1" B=2\n', {"A": "1", "B": "2"}),
            ("later lines add and override", "Environment=A=1\nEnvironment=A=2 B=3\n", {"A": "2", "B": "3"}),
            ("an empty line resets", "Environment=A=1\nEnvironment=\nEnvironment=B=2\n", {"B": "2"}),
            ("other keys are not the environment", "EnvironmentFile=/etc/x\nExecStart=/bin/x A=1\n", {}),
        ]
        for name, unit, expected in cases:
            with self.subTest(name):
                self.assertEqual(check.unit_environment(unit), expected)


if __name__ == "__main__":
    unittest.main()
