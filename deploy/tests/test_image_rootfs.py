"""The image's root file system: the libraries found are the ones the dynamic loader loads, their
Debian owners are found on a merged /usr, the CA bundle is the one Debian's tool would write, and
an assembled root runs the binary as the image's user."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "image"))
import rootfs  # noqa: E402

LOADER = "/lib64/ld-linux-x86-64.so.2"
BINARY = os.environ.get("VELDRA_BINARY")
# Programs of scripts/bootstrap's packages, linked against several libraries each.
SYSTEM_PROGRAMS = ["/usr/sbin/haproxy", "/usr/bin/redis-cli"]


def loader_list(binary):
    """Real paths of what the dynamic loader loads for `binary` (its --list), interpreter included."""
    output = subprocess.run([LOADER, "--list", binary], capture_output=True, text=True, check=True).stdout
    paths = set()
    for line in output.splitlines():
        found = re.search(r"=> (/\S+) \(0x", line) or re.match(r"\s*(/\S+) \(0x", line)
        if found:
            paths.add(os.path.realpath(found.group(1)))
    return paths


def programs():
    return [p for p in ([BINARY] if BINARY else []) + SYSTEM_PROGRAMS if os.path.exists(p)]


def pem(name):
    return f"-----BEGIN CERTIFICATE-----\n{name}\n-----END CERTIFICATE-----"


class ClosureTest(unittest.TestCase):
    def test_the_closure_is_what_the_loader_loads(self):
        self.assertTrue(programs(), "no program to compare with")
        for program in programs():
            with self.subTest(program):
                found = {os.path.realpath(chain[-1]) for chain in rootfs.closure("/", program).values()}
                self.assertEqual(found, loader_list(program))

    def test_each_path_resolves_through_its_links(self):
        # The interpreter's path goes through at least one link on Debian (/lib64/... -> /lib/...).
        chain = rootfs.link_chain("/", LOADER)
        self.assertGreater(len(chain), 1)
        self.assertEqual(os.path.realpath(LOADER), chain[-1])
        self.assertFalse(os.path.islink(chain[-1]))

    def test_a_library_missing_from_the_root_is_named(self):
        program = programs()[0]
        with tempfile.TemporaryDirectory() as root:
            with self.assertRaisesRegex(rootfs.ElfError, "interpreter /lib64/ld-linux-x86-64.so.2 is not in"):
                rootfs.closure(root, program)
            # The interpreter alone: the first library looked up is missing.
            for path in rootfs.link_chain("/", LOADER):
                target = pathlib.Path(root) / path.lstrip("/")
                target.parent.mkdir(parents=True, exist_ok=True)
                if os.path.islink(path):
                    os.symlink(os.readlink(path), target)
                else:
                    shutil.copy(path, target)
            with self.assertRaisesRegex(rootfs.ElfError, r"\S+\.so[.0-9]* \(needed by .*\) is not in"):
                rootfs.closure(root, program)


class PackagesTest(unittest.TestCase):
    def test_owners_under_either_spelling_of_a_merged_usr(self):
        arch = rootfs.MULTIARCH
        cases = [
            (f"/lib/{arch}/libc.so.6", "libc6"),
            (f"/usr/lib/{arch}/libc.so.6", "libc6"),
            (f"/usr/lib/{arch}/libssl.so.3", "libssl3"),
            (f"/lib/{arch}/libssl.so.3", "libssl3"),
            ("/usr/lib/no-such-library.so.1", None),
        ]
        owners = rootfs.owning_packages([path for path, _ in cases])
        for path, package in cases:
            with self.subTest(path):
                self.assertEqual(owners[path], package)

    @unittest.skipUnless(BINARY, "VELDRA_BINARY (the built service) is not set")
    def test_the_service_needs_the_libraries_it_links(self):
        packages = rootfs.packages(BINARY)
        for package in ("libc6", "libstdc++6", "libssl3", "libnghttp2-14", "libevent-2.1-7"):
            self.assertIn(package, packages)
        for package in ("libc6-dev", "gcc-12", "dash", "bash"):
            self.assertNotIn(package, packages)


class CaBundleTest(unittest.TestCase):
    def test_bundles(self):
        files = {"mozilla/B.crt": pem("b") + "\n", "mozilla/A.crt": pem("a"), "local/C.crt": pem("c") + "\n"}
        cases = [
            ("every certificate, by name; a missing last newline added", None,
             pem("c") + "\n" + pem("a") + "\n" + pem("b") + "\n"),
            ("the configuration's selection and order", ["# comment", "mozilla/B.crt", "!mozilla/A.crt", "", "local/C.crt"],
             pem("b") + "\n" + pem("c") + "\n"),
        ]
        with tempfile.TemporaryDirectory() as share:
            for name, text in files.items():
                (pathlib.Path(share) / name).parent.mkdir(parents=True, exist_ok=True)
                (pathlib.Path(share) / name).write_text(text)
            for name, conf, expected in cases:
                with self.subTest(name):
                    self.assertEqual(rootfs.ca_bundle(share, conf), expected)

    def test_as_update_ca_certificates_writes_it(self):
        # This machine's bundle, less its local certificates, is what Debian's tool made of the
        # same files and configuration.
        def certificates(text):
            return re.findall(r"-----BEGIN CERTIFICATE-----\n.*?-----END CERTIFICATE-----", text, flags=re.DOTALL)

        bundle = certificates(pathlib.Path("/etc/ssl/certs/ca-certificates.crt").read_text())
        local = certificates("".join(p.read_text() for p in pathlib.Path("/usr/local/share/ca-certificates").rglob("*.crt")))
        conf = pathlib.Path("/etc/ca-certificates.conf").read_text().splitlines()
        ours = certificates(rootfs.ca_bundle("/usr/share/ca-certificates", conf))
        self.assertGreater(len(ours), 100)
        self.assertEqual(ours, [c for c in bundle if c not in local])


@unittest.skipUnless(os.geteuid() == 0, "chroot needs root")
class AssembleTest(unittest.TestCase):
    def test_the_root_runs_the_binary_as_the_image_user(self):
        program = BINARY or "/usr/bin/redis-cli"
        with tempfile.TemporaryDirectory() as out:
            os.chmod(out, 0o755)  # the image's root, which the user must be able to enter
            rootfs.assemble("/", program, out, 65532, 65532, ["libc6", "ca-certificates"])
            shutil.copy(program, pathlib.Path(out) / "service")
            result = subprocess.run(["chroot", "--userspec=65532:65532", out, "/service", "--version"],
                                    capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertRegex(result.stdout, r"\d+\.\d+")
            root = pathlib.Path(out)
            self.assertIn("nonroot:x:65532:65532:", (root / "etc/passwd").read_text())
            self.assertEqual(os.readlink(root / "usr/lib/ssl/cert.pem"), "/etc/ssl/certs/ca-certificates.crt")
            self.assertEqual((root / "etc/ssl/certs/ca-certificates.crt").read_text(),
                             rootfs.ca_bundle("/usr/share/ca-certificates"))
            self.assertTrue((root / "usr/share/doc/libc6/copyright").is_file())
            files = {str(p.relative_to(root)) for p in root.rglob("*")}
            self.assertFalse({"bin/sh", "usr/bin/sh", "bin/bash"} & files)
            with self.assertRaises(rootfs.ElfError):
                rootfs.assemble("/", program, tempfile.mkdtemp(dir=out), 65532, 65532, ["no-such-package"])


if __name__ == "__main__":
    unittest.main()
