#!/usr/bin/python3
"""Checks the Kubernetes manifests against what the binary actually reads and serves.

No cluster is needed: the manifests are parsed and every field that must agree with the
service is compared with its source (the settings table of README.md, the metrics listener's
paths, the other manifests). Prints each disagreement; exit status 1 when there is one.

    deploy/check_kubernetes.py [MANIFEST_DIR] [README]
"""
import pathlib
import re
import sys

import yaml

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_PORT = 3003  # PORT's default when the variable is not set
HEALTH_PATH = "/healthz"  # 200 while serving
READY_PATH = "/readyz"  # 200 when the store channel is connected or can connect
METRICS_PATH = "/metrics"
# Whole-number settings as the binary reads them: decimal digits only, from the least to the most;
# any other value stops it at start-up.
NUMBER_SETTINGS = {
    "PORT": (0, 65535),
    "MAX_CALLS_IN_PROGRESS": (1, 100000),
    "MAX_CALLS_WAITING": (0, 100000),
    "MAX_STREAMS_PER_CONNECTION": (1, 100000),
    "MAX_NOTICES_IN_PROGRESS": (1, 100000),
    "SHUTDOWN_GRACE_SECONDS": (1, 3600),
}
# Once the grace has passed, the answers of the calls cut then get this long before the server
# closes its connections.
ANSWERS_LEAVE_SECONDS = 2
DEFAULT_TERMINATION_GRACE_SECONDS = 30  # Kubernetes' terminationGracePeriodSeconds when unset


def settings_from_readme(text):
    """Names of the environment variables in README.md's settings table (`NAME` in column 1)."""
    return set(re.findall(r"^\| `([A-Z][A-Z0-9_]*)` \|", text, flags=re.MULTILINE))


def load_manifests(directory):
    """{kind: document} for every manifest file in `directory` (Kustomization included)."""
    documents = {}
    for path in sorted(pathlib.Path(directory).glob("*.yaml")):
        for document in yaml.safe_load_all(path.read_text()):
            if document:
                documents[document["kind"]] = document
    return documents


def host_port(address):
    host, _, port = address.rpartition(":")
    return host, int(port)


def resolve_port(port, container):
    """A probe's or Service's port (number or name) as the container port number, or None."""
    if isinstance(port, int):
        return port
    for declared in container.get("ports", []):
        if declared.get("name") == port:
            return declared["containerPort"]
    return None


def env_value(container, name):
    for entry in container.get("env", []):
        if entry["name"] == name:
            return entry.get("value")
    return None


def whole_number(text, least, most):
    """The value of `text` when it is decimal digits from `least` to `most`, else None."""
    if not isinstance(text, str) or not re.fullmatch(r"[0-9]+", text):
        return None
    value = int(text)
    return value if least <= value <= most else None


def pre_stop_pause(container):
    """Seconds the container's preStop hook pauses: 0 without a hook, None when it cannot be told
    (a hook that runs anything but a sleep)."""
    hook = container.get("lifecycle", {}).get("preStop")
    if hook is None:
        return 0
    if "sleep" in hook:
        seconds = hook["sleep"].get("seconds")
        return seconds if isinstance(seconds, int) and seconds >= 0 else None
    command = hook.get("exec", {}).get("command", [])
    if len(command) == 2 and pathlib.PurePosixPath(command[0]).name == "sleep":
        return whole_number(str(command[1]), 0, 10**6)
    return None


def matches(selector, labels):
    wanted = selector.get("matchLabels", selector)
    return bool(wanted) and all(labels.get(key) == value for key, value in wanted.items())


def quantity(text):
    """CPU in millicores or memory in bytes, from a Kubernetes quantity."""
    text = str(text)
    units = {"m": 1e-3, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 1e3, "M": 1e6, "G": 1e9}
    for suffix, factor in units.items():
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * factor
    return float(text)


def problems(documents, settings, manifest_files=()):
    """Every disagreement, as a sentence; empty when the manifests fit the binary."""
    found = []
    missing = [kind for kind in ("Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler")
               if kind not in documents]
    if missing:
        return ["missing manifests: " + ", ".join(missing)]
    deployment = documents["Deployment"]
    pod = deployment["spec"]["template"]
    labels = pod["metadata"].get("labels", {})
    containers = pod["spec"]["containers"]
    if len(containers) != 1:
        return [f"expected one container in the Deployment, found {len(containers)}"]
    container = containers[0]

    # Environment: only names the binary reads.
    for entry in container.get("env", []):
        if entry["name"] not in settings:
            found.append(f"env {entry['name']} is not a setting the binary reads (README settings table)")
    for entry in container.get("envFrom", []):
        found.append(f"envFrom {entry} cannot be checked against the settings the binary reads")
    for name, (least, most) in NUMBER_SETTINGS.items():
        text = env_value(container, name)
        if text is not None and whole_number(text, least, most) is None:
            found.append(f"env {name} is {text!r}: the binary takes a whole number from {least} to {most} "
                         "in digits and would not start")

    # The gRPC port: the container port named grpc is where PORT makes the service listen.
    port_setting = env_value(container, "PORT")
    listen_port = whole_number(port_setting, 0, 65535) if port_setting is not None else DEFAULT_PORT
    grpc_port = resolve_port("grpc", container)
    if grpc_port != listen_port:
        found.append(f"container port grpc is {grpc_port}, but the service listens on PORT {listen_port}")

    # The metrics listener: probes and scraping go where METRICS_ADDR makes it listen.
    metrics_addr = env_value(container, "METRICS_ADDR")
    if metrics_addr is None:
        found.append("METRICS_ADDR is not set, so there is no /healthz, /readyz or /metrics to probe")
        metrics_port = None
    else:
        host, metrics_port = host_port(metrics_addr)
        if host not in ("0.0.0.0", "[::]", "::"):
            found.append(f"METRICS_ADDR {metrics_addr} does not listen on the pod's address, so the kubelet cannot probe it")
        if resolve_port("metrics", container) != metrics_port:
            found.append(f"container port metrics is {resolve_port('metrics', container)}, METRICS_ADDR says {metrics_port}")
        if metrics_port == listen_port:
            found.append("METRICS_ADDR uses the gRPC port")
    for probe_name, path in (("livenessProbe", HEALTH_PATH), ("readinessProbe", READY_PATH),
                             ("startupProbe", HEALTH_PATH)):
        probe = container.get(probe_name)
        if probe is None:
            if probe_name != "startupProbe":
                found.append(f"{probe_name} is missing")
            continue
        get = probe.get("httpGet", {})
        if get.get("path") != path:
            found.append(f"{probe_name} asks {get.get('path')}, the service answers it on {path}")
        if metrics_port is not None and resolve_port(get.get("port"), container) != metrics_port:
            found.append(f"{probe_name} probes port {get.get('port')}, the metrics listener is on {metrics_port}")
    annotations = pod["metadata"].get("annotations", {})
    if annotations.get("prometheus.io/scrape") != "true":
        found.append("the pod lacks the prometheus.io/scrape: \"true\" annotation")
    if metrics_port is not None and annotations.get("prometheus.io/port", str(metrics_port)) != str(metrics_port):
        found.append(f"prometheus.io/port is {annotations.get('prometheus.io/port')}, METRICS_ADDR says {metrics_port}")
    if annotations.get("prometheus.io/path", METRICS_PATH) != METRICS_PATH:
        found.append(f"prometheus.io/path is {annotations.get('prometheus.io/path')}, metrics are on {METRICS_PATH}")

    # Stopping: the preStop pause (while the endpoints drop the pod), then SIGTERM starts the drain,
    # which must end before the kubelet's SIGKILL; the grace period counts from the pause's start.
    grace = whole_number(env_value(container, "SHUTDOWN_GRACE_SECONDS"), 1, 3600)
    if env_value(container, "SHUTDOWN_GRACE_SECONDS") is None:
        found.append("SHUTDOWN_GRACE_SECONDS is not set, so SIGTERM ends the process at once and cuts the calls in flight")
    pause = pre_stop_pause(container)
    if pause is None:
        found.append(f"the preStop hook {container['lifecycle']['preStop']} is not a sleep: cannot tell how long it pauses")
    elif pause == 0:
        found.append("no preStop pause: the replica would stop listening while the Service's DNS answers still name it")
    period = pod["spec"].get("terminationGracePeriodSeconds")
    period_text = f"terminationGracePeriodSeconds {period}" if period is not None else \
        f"terminationGracePeriodSeconds {DEFAULT_TERMINATION_GRACE_SECONDS} (the default)"
    if period is None:
        period = DEFAULT_TERMINATION_GRACE_SECONDS
    if grace is not None and pause is not None and period <= pause + grace + ANSWERS_LEAVE_SECONDS:
        found.append(f"{period_text} is not above the preStop pause {pause} s + SHUTDOWN_GRACE_SECONDS {grace} + "
                     f"{ANSWERS_LEAVE_SECONDS} s for the answers of cut calls: the kubelet would kill the pod in the "
                     "middle of its drain")

    # Resources: the HPA scales on CPU relative to the request, so requests must be there.
    resources = container.get("resources", {})
    for kind in ("cpu", "memory"):
        request = resources.get("requests", {}).get(kind)
        limit = resources.get("limits", {}).get(kind)
        if request is None or limit is None:
            found.append(f"{kind} request and limit must both be set")
        elif quantity(request) > quantity(limit):
            found.append(f"{kind} request {request} is above its limit {limit}")

    # The other objects must point at these pods.
    if not matches(deployment["spec"]["selector"], labels):
        found.append("the Deployment's selector does not match its pod labels")
    service = documents["Service"]
    if service["spec"].get("clusterIP") != "None":
        found.append("the Service is not headless (clusterIP: None), so gRPC clients cannot balance per call")
    if not matches(service["spec"].get("selector", {}), labels):
        found.append("the Service's selector does not match the pods")
    for port in service["spec"].get("ports", []):
        if resolve_port(port.get("targetPort", port["port"]), container) != listen_port:
            found.append(f"Service port {port.get('name')} targets {port.get('targetPort')}, not the gRPC port {listen_port}")
    if not matches(documents["PodDisruptionBudget"]["spec"].get("selector", {}), labels):
        found.append("the PodDisruptionBudget's selector does not match the pods")
    hpa = documents["HorizontalPodAutoscaler"]["spec"]
    target = hpa["scaleTargetRef"]
    if (target.get("kind"), target.get("name")) != ("Deployment", deployment["metadata"]["name"]):
        found.append(f"the HorizontalPodAutoscaler scales {target.get('kind')} {target.get('name')}, not this Deployment")
    if not any(m.get("resource", {}).get("name") == "cpu" for m in hpa.get("metrics", [])):
        found.append("the HorizontalPodAutoscaler does not scale on CPU")
    if hpa.get("minReplicas", 1) > deployment["spec"].get("replicas", 1):
        found.append("the HorizontalPodAutoscaler's minReplicas is above the Deployment's replicas")

    kustomization = documents.get("Kustomization")
    if kustomization is not None and manifest_files:
        listed = set(kustomization.get("resources", []))
        present = {name for name in manifest_files if name != "kustomization.yaml"}
        if listed != present:
            found.append(f"kustomization.yaml lists {sorted(listed)}, the directory holds {sorted(present)}")
    return found


def main(argv):
    directory = pathlib.Path(argv[1]) if len(argv) > 1 else ROOT / "deploy" / "kubernetes"
    readme = pathlib.Path(argv[2]) if len(argv) > 2 else ROOT / "README.md"
    settings = settings_from_readme(readme.read_text())
    found = problems(load_manifests(directory), settings, [p.name for p in directory.glob("*.yaml")])
    for problem in found:
        print(f"check_kubernetes: {problem}", file=sys.stderr)
    if found:
        return 1
    print(f"check_kubernetes: {directory} agrees with the binary's settings ({', '.join(sorted(settings))})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
