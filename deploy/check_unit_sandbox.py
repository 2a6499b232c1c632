#!/usr/bin/python3
"""Runs the service under strace and checks that what it does fits the systemd unit's sandbox:
every socket family it opens is in RestrictAddressFamilies=, every system call it makes is in
the groups of SystemCallFilter=, and (with MemoryDenyWriteExecute=yes) it maps no memory both
writable and executable. systemd would enforce these by killing or failing the service; here
nothing enforces them, so the check is that a normal run never needs more.

The run: start-up with the store named by a host name (name resolution), Noop, and
ReconfigureDevice calls that publish notices through a Redis reached over a Unix socket; when
the binary has the metrics listener (METRICS_ADDR), also /metrics, /healthz and /readyz; then the
stop as systemd makes it: SIGTERM with the unit's SHUTDOWN_GRACE_SECONDS, so that the drain is
traced too, and it must end with status 0. Everything listens on loopback and is stopped at the end.

    deploy/check_unit_sandbox.py BUILD_DIR [UNIT_FILE]
"""
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
FLEET = ROOT / "examples" / "fleet.json"
DEVICES = ["dev-edge-01", "dev-lab-01"]
START_LIMIT = 30  # seconds


def fail(message):
    print(f"check_unit_sandbox: {message}", file=sys.stderr)
    sys.exit(1)


def unit_values(unit_text, key):
    """The space-separated values of every `key=` line of the unit (an empty assignment resets)."""
    values = []
    for line in unit_text.splitlines():
        if line.startswith(key + "="):
            value = line[len(key) + 1:].strip()
            values = values + value.split() if value else []
    return values


def syscall_groups():
    """{"@group": [syscall or @group, ...]} from systemd-analyze's own tables."""
    text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], capture_output=True, text=True,
                          check=True, timeout=60).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if re.match(r"^@\S+", line):
            current = groups.setdefault(line.split()[0], [])
        elif current is not None and line.startswith("    ") and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(names, groups):
    allowed = set()
    for name in names:
        allowed |= expand(groups.get(name, []), groups) if name.startswith("@") else {name}
    return allowed


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, ready, process, limit=START_LIMIT):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if ready():
            return
        if process.poll() is not None:
            fail(f"gave up waiting for {what}: the process exited")
        time.sleep(0.1)
    fail(f"timed out waiting for {what}")


def http_get(url):
    """The status of a GET, or None when nothing listens."""
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code
    except OSError:
        return None


def traced_child(strace_pid):
    children = pathlib.Path(f"/proc/{strace_pid}/task/{strace_pid}/children").read_text().split()
    return int(children[0]) if children else None


def unit_environment(unit_text):
    """{NAME: value} of the unit's Environment= lines (quotes dropped; an empty line resets)."""
    return dict(word.replace('"', "").split("=", 1) for word in unit_values(unit_text, "Environment") if "=" in word)


def run_traced_service(build, scratch, grace):
    """Runs the service under strace through the calls above; gives back the trace's text. With
    `grace` (SHUTDOWN_GRACE_SECONDS), the SIGTERM at the end starts a drain."""
    processes = []

    def start(argv, name, **kwargs):
        out = open(scratch / f"{name}.out", "w")
        err = open(scratch / f"{name}.err", "w")
        process = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL, **kwargs)
        processes.append(process)
        return process

    redis_socket = scratch / "redis.sock"
    trace = scratch / "trace.txt"
    try:
        redis = start(["redis-server", "--port", "0", "--unixsocket", str(redis_socket), "--unixsocketperm", "700",
                       "--save", "", "--appendonly", "no", "--dir", str(scratch)], "redis")
        wait_until("redis-server", redis_socket.exists, redis)
        store = start([str(build / "tools" / "dev-store"), "--listen", "127.0.0.1:0", "--fixture", str(FLEET)],
                      "dev-store")
        listening = re.compile(r"dev-store listening on 127\.0\.0\.1:(\d+)")
        wait_until("dev-store", lambda: listening.search((scratch / "dev-store.out").read_text()), store)
        store_port = listening.search((scratch / "dev-store.out").read_text()).group(1)

        port, metrics_port = free_port(), free_port()
        env = dict(os.environ, STORE_URL=f"http://localhost:{store_port}", REDIS_URL=f"redis+unix://{redis_socket}?db=0",
                   PORT=str(port), LISTEN_HOST="127.0.0.1", METRICS_ADDR=f"127.0.0.1:{metrics_port}")
        env.pop("SHUTDOWN_GRACE_SECONDS", None)
        if grace is not None:
            env["SHUTDOWN_GRACE_SECONDS"] = grace
        strace = start(["strace", "-f", "-qq", "-o", str(trace), str(build / "reconfig_server" / "veldra-reconfig-server-new"),
                        "--systemd"], "service", env=env)
        reconfigctl = [str(build / "tools" / "reconfigctl"), "--server", f"http://127.0.0.1:{port}", "--timeout", "10"]
        wait_until("the service to answer",
                   lambda: subprocess.run(reconfigctl + ["noop"], capture_output=True, timeout=30).returncode == 0, strace)
        calls = subprocess.run(reconfigctl + ["reconfigure"] + DEVICES, capture_output=True, text=True, timeout=60)
        if calls.returncode != 0 or calls.stdout.count("reconfigured") != len(DEVICES):
            fail(f"the traced service did not reconfigure {DEVICES}: {calls.stdout}{calls.stderr}")

        answers = {path: http_get(f"http://127.0.0.1:{metrics_port}{path}") for path in ("/metrics", "/healthz", "/readyz")}
        if all(status is None for status in answers.values()):
            print("check_unit_sandbox: this binary has no metrics listener (METRICS_ADDR): not exercised")
        elif any(status != 200 for status in answers.values()):
            fail(f"the metrics listener answered {answers}")
        else:
            print("check_unit_sandbox: /metrics, /healthz and /readyz answered 200")

        service_pid = traced_child(strace.pid)
        if service_pid is None:
            fail("the traced service is gone")
        os.kill(service_pid, signal.SIGTERM)
        try:
            status = strace.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the traced service did not end within 30 s of SIGTERM")
        if grace is not None:
            log = (scratch / "service.err").read_text(errors="replace")
            if status != 0 or "Drain began" not in log or "Drain ended" not in log:
                fail(f"the traced service's drain did not end cleanly (status {status}): {log[-2000:]}")
            print(f"check_unit_sandbox: SIGTERM drained (SHUTDOWN_GRACE_SECONDS={grace}) and ended with status 0")
        return trace.read_text()
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def problems(trace, unit_text, groups):
    found = []
    families = set(re.findall(r"\bsocket\((AF_[A-Z0-9]+)", trace))
    allowed_families = set(unit_values(unit_text, "RestrictAddressFamilies"))
    if allowed_families and families - allowed_families:
        found.append(f"opens sockets of {sorted(families - allowed_families)}, outside RestrictAddressFamilies="
                     f"{' '.join(sorted(allowed_families))}")
    calls = set(re.findall(r"^\d+\s+(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>)", trace, flags=re.MULTILINE))
    # strace names a stop it cannot tie to a call's entry by the register it found, which then
    # holds an error return such as -ETIMEDOUT (syscall_0xffffffffffffff92): not a call made.
    calls = {call for call in calls if not re.fullmatch(r"syscall_0xffffffff[0-9a-f]{8}", call)}
    allowed_calls = expand(unit_values(unit_text, "SystemCallFilter"), groups)
    if allowed_calls and calls - allowed_calls:
        found.append(f"makes system calls outside SystemCallFilter=: {sorted(calls - allowed_calls)}")
    if "yes" in unit_values(unit_text, "MemoryDenyWriteExecute"):
        for protection in re.findall(r"PROT_[A-Z_|]+", trace):
            if "PROT_WRITE" in protection and "PROT_EXEC" in protection:
                found.append(f"maps memory {protection}, which MemoryDenyWriteExecute=yes refuses")
                break
    return found, families, calls


def main(argv):
    if len(argv) < 2:
        fail("usage: deploy/check_unit_sandbox.py BUILD_DIR [UNIT_FILE]")
    build = pathlib.Path(argv[1]).resolve()
    unit = pathlib.Path(argv[2]) if len(argv) > 2 else ROOT / "deploy" / "systemd" / "veldra-reconfig.service"
    unit_text = unit.read_text()
    with tempfile.TemporaryDirectory(prefix="veldra-sandbox.") as scratch:
        trace = run_traced_service(build, pathlib.Path(scratch), unit_environment(unit_text).get("SHUTDOWN_GRACE_SECONDS"))
    # The run must have gone where the check claims it went.
    if not re.search(r'connect\(\d+, \{sa_family=AF_UNIX, sun_path="[^"]*redis\.sock"', trace):
        fail("the traced service never connected to Redis over its Unix socket")
    found, families, calls = problems(trace, unit_text, syscall_groups())
    for problem in found:
        print(f"check_unit_sandbox: the service {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"check_unit_sandbox: {unit.name} allows what the service used: socket families {' '.join(sorted(families))}, "
          f"{len(calls)} distinct system calls, no writable and executable memory")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
