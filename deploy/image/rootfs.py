#!/usr/bin/python3
"""The image's root file system: what the service binary needs at run time, and nothing else.

    rootfs.py packages BINARY
        The Debian packages that own the shared libraries BINARY loads on this machine (its ELF
        interpreter and the closure of its DT_NEEDED entries), one a line, sorted.
    rootfs.py assemble --staging DIR --binary BINARY --out DIR [--uid N] [--gid N] [--package P ...]
        Fills DIR (empty) from STAGING, a root made by mmdebstrap's extract variant: the binary's
        libraries as they are in STAGING (symbolic links and the files they name, at the same
        paths), the CA bundle made from the Mozilla certificates of STAGING's ca-certificates,
        OpenSSL's default paths pointing at it, /etc/passwd, /etc/group and /etc/nsswitch.conf
        with the service's user, and the copyright files of the packages given. The binary itself
        is not copied: the caller places it.

The libraries are found the way the dynamic loader finds them for this binary: the binary's
RUNPATH, then the multiarch and the plain library directories of the root; no ld.so.cache.
"""
import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

MULTIARCH = sysconfig.get_config_var("MULTIARCH") or "x86_64-linux-gnu"
LIBRARY_DIRS = (f"/lib/{MULTIARCH}", f"/usr/lib/{MULTIARCH}", "/lib64", "/usr/lib64", "/lib", "/usr/lib")
USER_NAME = "nonroot"


class ElfError(Exception):
    pass


def elf_dynamic(path):
    """(interpreter or None, [DT_NEEDED names], [DT_RUNPATH/DT_RPATH directories]) of an ELF file."""
    result = subprocess.run(["readelf", "--wide", "--program-headers", "--dynamic", str(path)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise ElfError(f"readelf {path}: {result.stderr.strip()}")
    interpreter = re.search(r"\[Requesting program interpreter: ([^\]]+)\]", result.stdout)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", result.stdout)
    paths = []
    for found in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[([^\]]+)\]", result.stdout):
        paths.extend(p for p in found.split(":") if p)
    return (interpreter.group(1) if interpreter else None), needed, paths


def inside(root, path):
    """`path` (absolute, as the program sees it) under `root`."""
    return pathlib.Path(root) / str(path).lstrip("/")


def link_chain(root, path):
    """Every path (as seen inside `root`) that resolving `path` passes through: symbolic links in
    its directories and at its end, then the file itself. Links are resolved inside `root`."""
    chain = []
    pending = pathlib.PurePosixPath(path)
    for _ in range(40):  # the kernel's limit on symbolic links in one resolution
        resolved = pathlib.PurePosixPath("/")
        parts = pending.parts[1:]
        for index, part in enumerate(parts):
            candidate = resolved / part
            host = inside(root, candidate)
            if host.is_symlink():
                target = pathlib.PurePosixPath(os.readlink(host))
                chain.append(str(candidate))
                rest = pathlib.PurePosixPath(*parts[index + 1:]) if index + 1 < len(parts) else None
                base = target if target.is_absolute() else resolved / target
                pending = pathlib.PurePosixPath(os.path.normpath(str(base / rest if rest else base)))
                break
            resolved = candidate
        else:
            chain.append(str(resolved))
            return chain
    raise ElfError(f"too many symbolic links resolving {path} in {root}")


def real_path(root, path):
    return link_chain(root, path)[-1]


def find_library(root, name, search):
    for directory in search:
        candidate = f"{directory.rstrip('/')}/{name}"
        if os.path.lexists(inside(root, candidate)) and os.path.exists(inside(root, real_path(root, candidate))):
            return candidate
    return None


def closure(root, binary):
    """{path in root: [paths resolving it passes through]} for the ELF interpreter and every
    shared library `binary` loads, resolved in `root`; the binary itself is read from where it
    is. Raises ElfError naming a library that is not found."""
    interpreter, needed, runpath = elf_dynamic(binary)
    found = {}
    if interpreter is not None:
        if not os.path.exists(inside(root, real_path(root, interpreter))):
            raise ElfError(f"{binary}: its interpreter {interpreter} is not in {root}")
        found[interpreter] = link_chain(root, interpreter)
    origin = str(pathlib.Path(binary).resolve().parent)
    pending = [(name, [p.replace("$ORIGIN", origin) for p in runpath]) for name in needed]
    seen = set()
    while pending:
        name, extra = pending.pop()
        if name in seen:
            continue
        seen.add(name)
        path = find_library(root, name, [*extra, *LIBRARY_DIRS])
        if path is None:
            raise ElfError(f"{name} (needed by {binary} or one of its libraries) is not in {root}")
        found[path] = link_chain(root, path)
        _, more, more_runpath = elf_dynamic(inside(root, found[path][-1]))
        pending.extend((lib, more_runpath) for lib in more)
    return found


def spellings(path):
    """`path` and its other spelling on a merged /usr (dpkg may know a file under /lib or /usr/lib)."""
    return [path, path[len("/usr"):] if path.startswith("/usr/") else "/usr" + path]


def owning_packages(paths):
    """{path: the Debian package owning it on this machine, or None}; one dpkg-query for all."""
    asked = sorted({spelling for path in paths for spelling in spellings(path)})
    # Exit status 1 when some spelling is not known: the others are still listed.
    result = subprocess.run(["dpkg-query", "--search", *asked], capture_output=True, text=True)
    owner = {}
    for line in result.stdout.splitlines():
        package, _, owned = line.partition(": ")
        if "diversion" not in package and "," not in package:
            owner[owned] = package.split(":")[0]
    return {path: next((owner[s] for s in spellings(path) if s in owner), None) for path in paths}


def packages(binary, root="/"):
    """The Debian packages owning the files of the binary's interpreter and libraries (the files
    the links lead to; a library's links come with its package)."""
    files = [chain[-1] for chain in closure(root, binary).values()]
    owners = owning_packages(files)
    unowned = sorted(path for path, package in owners.items() if package is None)
    if unowned:
        raise ElfError(f"no Debian package owns {', '.join(unowned)}")
    return sorted(set(owners.values()))


def ca_bundle(share_dir, conf_lines=None):
    """The PEM bundle update-ca-certificates would write: the certificates under `share_dir`
    (e.g. /usr/share/ca-certificates) that `conf_lines` (ca-certificates.conf) selects, in its
    order; without a configuration, every certificate, in the order of their names. A file
    whose last line lacks its newline gets one, so two certificates never share a line."""
    share_dir = pathlib.Path(share_dir)
    if conf_lines is None:
        names = sorted(str(p.relative_to(share_dir)) for p in share_dir.rglob("*.crt"))
    else:
        names = [line.strip() for line in conf_lines
                 if line.strip() and not line.startswith(("#", "!"))]
    parts = []
    for name in names:
        text = (share_dir / name).read_text()
        parts.append(text if text.endswith("\n") else text + "\n")
    return "".join(parts)


def copy_entry(staging, out, path):
    """Copies `path` (a file or a symbolic link, as seen in the root) from staging to out."""
    source, target = inside(staging, path), inside(out, path)
    target.parent.mkdir(parents=True, exist_ok=True)
    if target.exists() or target.is_symlink():
        return
    if source.is_symlink():
        os.symlink(os.readlink(source), target)
    else:
        shutil.copy2(source, target)


def assemble(staging, binary, out, uid, gid, package_names):
    out = pathlib.Path(out)
    for chain in closure(staging, binary).values():
        for path in chain:
            # A link among the directories (such as /lib64 on a merged /usr) is copied as a link;
            # its target's directory comes with the file it leads to.
            copy_entry(staging, out, path)
    certificates = ca_bundle(inside(staging, "/usr/share/ca-certificates"))
    if certificates.count("-----BEGIN CERTIFICATE-----") == 0:
        raise ElfError(f"no CA certificates under {staging}/usr/share/ca-certificates")
    bundle = inside(out, "/etc/ssl/certs/ca-certificates.crt")
    bundle.parent.mkdir(parents=True, exist_ok=True)
    bundle.write_text(certificates)
    # OpenSSL's defaults (X509_get_default_cert_file and _dir), as Debian's openssl package links them.
    ssl_dir = inside(out, "/usr/lib/ssl")
    ssl_dir.mkdir(parents=True, exist_ok=True)
    os.symlink("/etc/ssl/certs/ca-certificates.crt", ssl_dir / "cert.pem")
    os.symlink("/etc/ssl/certs", ssl_dir / "certs")
    etc = inside(out, "/etc")
    (etc / "passwd").write_text(f"root:x:0:0:root:/root:/sbin/nologin\n"
                                f"{USER_NAME}:x:{uid}:{gid}:{USER_NAME}:/nonexistent:/sbin/nologin\n")
    (etc / "group").write_text(f"root:x:0:\n{USER_NAME}:x:{gid}:\n")
    (etc / "nsswitch.conf").write_text("passwd: files\ngroup: files\nhosts: files dns\n")
    for package in package_names:
        copyright_file = f"/usr/share/doc/{package}/copyright"
        if not inside(staging, copyright_file).exists():
            raise ElfError(f"{package} has no {copyright_file} in {staging}")
        copy_entry(staging, out, copyright_file)
    # The directories the runtime mounts over or that a process may expect.
    for directory in ("proc", "sys", "dev", "tmp"):
        (out / directory).mkdir(exist_ok=True)
    (out / "tmp").chmod(0o1777)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("packages")
    listing.add_argument("binary")
    build = commands.add_parser("assemble")
    build.add_argument("--staging", required=True)
    build.add_argument("--binary", required=True)
    build.add_argument("--out", required=True)
    build.add_argument("--uid", type=int, default=65532)
    build.add_argument("--gid", type=int, default=65532)
    build.add_argument("--package", action="append", default=[])
    args = parser.parse_args(argv[1:])
    try:
        if args.command == "packages":
            print("\n".join(packages(args.binary)))
        else:
            assemble(args.staging, args.binary, args.out, args.uid, args.gid, args.package)
    except ElfError as error:
        print(f"rootfs: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
