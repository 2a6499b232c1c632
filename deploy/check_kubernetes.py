#!/usr/bin/python3
"""Checks the Kubernetes manifests against what the binary actually reads and serves.

No cluster is needed: the manifests are parsed and every field that must agree with the
service is compared with its source (the settings table of README.md, the metrics listener's
paths, the other manifests). The TLS overlay is built (`kubectl kustomize` when kubectl is on
the PATH, else by merging its patches here) and checked the same way, plus its secret mount. With
--binary, the Deployment's image tag must be the binary's version; with --image-inspect (the
JSON of `podman image inspect`), the image's name, tag, user, entry point, exposed ports and
settings must be what the Deployment expects. Prints each disagreement; exit status 1 when there
is one.

    deploy/check_kubernetes.py [--overlay DIR] [--binary PATH] [--image-inspect FILE] [MANIFEST_DIR] [README]
"""
import argparse
import copy
import json
import pathlib
import re
import shutil
import subprocess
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
    "MAX_DECODED_ANSWER_MIB": (1, 4096),
    "SHUTDOWN_GRACE_SECONDS": (1, 3600),
}
# Once the grace has passed, the answers of the calls cut then get this long before the server
# closes its connections.
ANSWERS_LEAVE_SECONDS = 2
DEFAULT_TERMINATION_GRACE_SECONDS = 30  # Kubernetes' terminationGracePeriodSeconds when unset
# Only pods with this label may call the gRPC port; only this namespace may read the metrics.
CALLER_LABEL = ("veldra-reconfig/caller", "true")
MONITORING_NAMESPACE = "monitoring"
# The listener's TLS settings, which the TLS overlay sets: certificate and key (both or neither),
# and the CA that callers' certificates must chain to (optional; set, it makes them required).
TLS_CERT, TLS_KEY, TLS_CLIENT_CA = "TLS_CERT_FILE", "TLS_KEY_FILE", "TLS_CLIENT_CA_FILE"
TLS_SETTINGS = (TLS_CERT, TLS_KEY, TLS_CLIENT_CA)
IMAGE_REPOSITORY = "veldra/reconfig-server"
PROGRAM_NAME = "veldra-reconfig-server-new"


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
    missing = [kind for kind in ("Deployment", "Service", "PodDisruptionBudget", "HorizontalPodAutoscaler",
                                 "NetworkPolicy") if kind not in documents]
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

    found += network_policy_problems(documents["NetworkPolicy"], labels, container, listen_port, metrics_port)

    kustomization = documents.get("Kustomization")
    if kustomization is not None and manifest_files:
        listed = set(kustomization.get("resources", []))
        present = {name for name in manifest_files if name != "kustomization.yaml"}
        if listed != present:
            found.append(f"kustomization.yaml lists {sorted(listed)}, the directory holds {sorted(present)}")
    return found


def network_policy_problems(policy, labels, container, listen_port, metrics_port):
    """The NetworkPolicy must select these pods and let only callers reach the gRPC port and only
    the monitoring namespace reach the metrics port; no rule may open anything else."""
    found = []
    body = policy["spec"]
    if not matches(body.get("podSelector", {}), labels):
        found.append("the NetworkPolicy's podSelector does not select the Deployment's pods")
    if "Ingress" not in body.get("policyTypes", ["Ingress"]):
        found.append("the NetworkPolicy's policyTypes lack Ingress, so it limits no incoming connection")
    declared = {p["containerPort"] for p in container.get("ports", [])}
    covering = {listen_port: [], metrics_port: []}
    for number, rule in enumerate(body.get("ingress", []), 1):
        ports = rule.get("ports")
        if not ports:
            found.append(f"NetworkPolicy ingress rule {number} names no port, so it opens every port")
            ports = []
        sources = rule.get("from")
        if not sources:
            found.append(f"NetworkPolicy ingress rule {number} names no source, so anyone may connect")
        for port in ports:
            resolved = resolve_port(port.get("port"), container)
            if resolved not in declared:
                found.append(f"NetworkPolicy ingress rule {number} names port {port.get('port')}, "
                             f"which is not a port of the container ({sorted(declared)})")
            elif port.get("protocol", "TCP") != "TCP":
                found.append(f"NetworkPolicy ingress rule {number} opens port {port.get('port')} for "
                             f"{port.get('protocol')}, the service speaks TCP")
            elif resolved in covering:
                covering[resolved].append((number, sources or []))
    for port, what, allowed, wanted in (
            (listen_port, "the gRPC port", caller_peer, f"pods labelled {CALLER_LABEL[0]}: \"{CALLER_LABEL[1]}\""),
            (metrics_port, "the metrics port", monitoring_peer, f"the {MONITORING_NAMESPACE} namespace")):
        if port is None:
            continue
        if not covering.get(port):
            found.append(f"no NetworkPolicy rule lets {wanted} reach {what} {port}")
        for number, sources in covering.get(port, []):
            for peer in sources:
                if not allowed(peer):
                    found.append(f"NetworkPolicy ingress rule {number} lets {peer} reach {what} {port}, "
                                 f"not only {wanted}")
    return found


def caller_peer(peer):
    """A source that is only pods carrying the caller label (in this namespace, or in the
    namespaces a namespaceSelector beside it names)."""
    wanted = peer.get("podSelector", {}).get("matchLabels", {})
    return "ipBlock" not in peer and wanted.get(CALLER_LABEL[0]) == CALLER_LABEL[1]


def monitoring_peer(peer):
    """A source within the monitoring namespace only."""
    wanted = peer.get("namespaceSelector", {}).get("matchLabels", {})
    return "ipBlock" not in peer and wanted == {"kubernetes.io/metadata.name": MONITORING_NAMESPACE}


# Strategic merge: the lists merged item by item on these keys; other lists are replaced.
MERGE_KEYS = {"containers": "name", "initContainers": "name", "volumes": "name", "env": "name",
              "volumeMounts": "mountPath", "ports": "port"}


def strategic_merge(base, patch):
    if not (isinstance(base, dict) and isinstance(patch, dict)):
        return copy.deepcopy(patch)
    merged = copy.deepcopy(base)
    for key, value in patch.items():
        if value is None:
            merged.pop(key, None)
        elif key in MERGE_KEYS and isinstance(value, list) and isinstance(merged.get(key), list):
            items = merged[key]
            for item in value:
                merge_key = item.get(MERGE_KEYS[key])
                same = [i for i, old in enumerate(items) if merge_key is not None and old.get(MERGE_KEYS[key]) == merge_key]
                if same:
                    items[same[0]] = strategic_merge(items[same[0]], item)
                else:
                    items.append(copy.deepcopy(item))
        else:
            merged[key] = strategic_merge(merged.get(key), value) if key in merged else copy.deepcopy(value)
    return merged


def json_patch(document, operations):
    """JSON patch operations add, replace and remove (RFC 6902) on a copy of `document`."""
    document = copy.deepcopy(document)
    for operation in operations:
        *parents, last = [part.replace("~1", "/").replace("~0", "~")
                          for part in operation["path"].lstrip("/").split("/")]
        node = document
        for part in parents:
            node = node[int(part)] if isinstance(node, list) else node[part]
        key = int(last) if isinstance(node, list) and last != "-" else last
        if operation["op"] == "remove":
            del node[key]
        elif operation["op"] in ("add", "replace"):
            if isinstance(node, list) and operation["op"] == "add":
                node.insert(len(node) if key == "-" else key, operation["value"])
            else:
                node[key] = operation["value"]
        else:
            raise ValueError(f"JSON patch operation {operation['op']} is not handled here")
    return document


def kustomization_documents(directory):
    """[document] that a kustomization directory produces: its resources (files, or directories
    with their own kustomization) with its patches applied. Handles what these manifests use:
    resources, and patches given by path or inline, strategic merge or JSON patch."""
    directory = pathlib.Path(directory)
    kustomization = yaml.safe_load((directory / "kustomization.yaml").read_text())
    unknown = set(kustomization) - {"apiVersion", "kind", "resources", "patches"}
    if unknown:
        raise ValueError(f"{directory}/kustomization.yaml uses {sorted(unknown)}, which this check cannot build")
    documents = []
    for resource in kustomization.get("resources", []):
        path = (directory / resource).resolve()
        if path.is_dir():
            documents += kustomization_documents(path)
        else:
            documents += [d for d in yaml.safe_load_all(path.read_text()) if d]
    for entry in kustomization.get("patches", []):
        text = (directory / entry["path"]).read_text() if "path" in entry else entry["patch"]
        patch = yaml.safe_load(text)
        target = entry.get("target") or {"kind": patch["kind"], "name": patch["metadata"]["name"]}
        hits = [i for i, d in enumerate(documents)
                if d["kind"] == target.get("kind", d["kind"]) and d["metadata"]["name"] == target.get("name", d["metadata"]["name"])]
        if not hits:
            raise ValueError(f"a patch of {directory} targets {target}, which no resource is")
        for i in hits:
            documents[i] = json_patch(documents[i], patch) if isinstance(patch, list) else strategic_merge(documents[i], patch)
    return documents


def build_overlay(directory):
    """(how it was built, {kind: document}) for a kustomize overlay: `kubectl kustomize` when
    kubectl is on the PATH, else kustomization_documents."""
    kubectl = shutil.which("kubectl")
    if kubectl is not None:
        result = subprocess.run([kubectl, "kustomize", str(directory)], capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            raise ValueError(f"kubectl kustomize {directory} failed: {result.stderr.strip()}")
        documents = [d for d in yaml.safe_load_all(result.stdout) if d]
        how = "kubectl kustomize"
    else:
        documents = kustomization_documents(directory)
        how = "its patches merged by deploy/check_kubernetes.py (no kubectl)"
    return how, {d["kind"]: d for d in documents}


def pod_user(pod_spec, container):
    """(uid, gid) the container runs as: its securityContext over the pod's."""
    pod_context = pod_spec.get("securityContext", {})
    context = container.get("securityContext", {})
    return (context.get("runAsUser", pod_context.get("runAsUser")),
            context.get("runAsGroup", pod_context.get("runAsGroup")))


def tls_overlay_problems(base, overlay, settings):
    """The overlay must still fit the binary (with the TLS settings), mount the TLS files from a
    secret, read-only, where the settings name them, readable by the pod's user, and leave the
    probes and the metrics port as they are."""
    found = problems(overlay, settings | set(TLS_SETTINGS))
    if found:
        return found
    pod = overlay["Deployment"]["spec"]["template"]["spec"]
    container = pod["containers"][0]
    values = {name: env_value(container, name) for name in TLS_SETTINGS}
    if values[TLS_CERT] is None and values[TLS_KEY] is None:
        return [f"the overlay sets neither {TLS_CERT} nor {TLS_KEY}: the listener would stay plain"]
    if (values[TLS_CERT] is None) != (values[TLS_KEY] is None):
        found.append(f"the overlay sets only one of {TLS_CERT} and {TLS_KEY}: the binary takes both or neither")
    uid, _ = pod_user(pod, container)
    group = pod.get("securityContext", {}).get("fsGroup")
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    for name, path in values.items():
        if path is None:
            continue
        mount = next((m for m in container.get("volumeMounts", [])
                      if path.startswith(m["mountPath"].rstrip("/") + "/")), None)
        if mount is None:
            found.append(f"{name} names {path}, which no volume mount of the container holds")
            continue
        if mount.get("readOnly") is not True:
            found.append(f"{name}: {mount['mountPath']} is mounted writable, not read-only")
        secret = volumes.get(mount["name"], {}).get("secret")
        if secret is None:
            found.append(f"{name}: the volume {mount['name']} mounted at {mount['mountPath']} is not a secret")
            continue
        file_name = path[len(mount["mountPath"].rstrip("/")) + 1:]
        mode = secret.get("defaultMode", 0o644)
        items = secret.get("items")
        if items is not None:
            item = next((i for i in items if i["path"] == file_name), None)
            if item is None:
                found.append(f"{name} names {path}, but the secret {secret.get('secretName')} puts no item at {file_name}")
                continue
            mode = item.get("mode", mode)
        if uid != 0 and not (mode & 0o004 or (group is not None and mode & 0o040)):
            found.append(f"{name}: {path} has mode {mode:o} and the pod no fsGroup to read it by, so user {uid} cannot read it")
    base_container = base["Deployment"]["spec"]["template"]["spec"]["containers"][0]
    for probe in ("livenessProbe", "readinessProbe", "startupProbe"):
        if container.get(probe) != base_container.get(probe):
            found.append(f"the overlay changes the {probe}: {base_container.get(probe)} -> {container.get(probe)}")
        if container.get(probe, {}).get("httpGet", {}).get("scheme", "HTTP") != "HTTP":
            found.append(f"the overlay's {probe} is not plain HTTP: the metrics listener is")
    for port in overlay["Service"]["spec"].get("ports", []):
        if port.get("appProtocol") == "kubernetes.io/h2c":
            found.append(f"with TLS, Service port {port.get('name')} still declares appProtocol kubernetes.io/h2c (clear text)")
    return found


def split_image(reference):
    """(name, tag) of an image reference; tag None without one."""
    name, _, tag = reference.rpartition(":")
    if not name or "/" in tag:
        return reference, None
    return name, tag


def short_name(name):
    """An image name without the registry podman or Docker add for images of none."""
    for prefix in ("localhost/", "docker.io/"):
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


def binary_version(binary):
    """The version the binary's --version prints (`NAME VERSION`)."""
    output = subprocess.run([str(binary), "--version"], capture_output=True, text=True, timeout=30, check=True).stdout
    match = re.fullmatch(rf"{re.escape(PROGRAM_NAME)} (\S+)\n", output)
    if match is None:
        raise ValueError(f"{binary} --version printed {output!r}")
    return match.group(1)


def version_problems(documents, version):
    """The Deployment must run the image this repository builds, tagged with the binary's version."""
    name, tag = split_image(documents["Deployment"]["spec"]["template"]["spec"]["containers"][0]["image"])
    found = []
    if short_name(name) != IMAGE_REPOSITORY:
        found.append(f"the Deployment runs image {name}, the image built here is {IMAGE_REPOSITORY}")
    if tag != version:
        found.append(f"the Deployment's image tag is {tag}, the binary's --version says {version}")
    return found


def image_problems(documents, inspect, settings):
    """The image (one entry of `podman image inspect`) against the Deployment: name and tag, the
    user it runs as, the entry point, the exposed ports and the settings in its environment."""
    found = []
    config = inspect.get("Config", {})
    pod = documents["Deployment"]["spec"]["template"]["spec"]
    container = pod["containers"][0]
    name, tag = split_image(container["image"])
    tags = {short_name(t) for t in inspect.get("RepoTags") or []}
    if f"{short_name(name)}:{tag}" not in tags:
        found.append(f"the image is tagged {sorted(tags)}, not as the Deployment's {container['image']}")

    uid, gid = pod_user(pod, container)
    user = config.get("User", "")
    if user != f"{uid}:{gid}":
        found.append(f"the image runs as user {user!r}, the Deployment as {uid}:{gid}")
    if not re.fullmatch(r"[1-9][0-9]*(:[0-9]+)?", user):
        found.append(f"the image's user {user!r} is not a numeric non-root user, which runAsNonRoot needs")

    entrypoint = config.get("Entrypoint") or []
    if not entrypoint or pathlib.PurePosixPath(entrypoint[0]).name != PROGRAM_NAME:
        found.append(f"the image's entry point {entrypoint} does not start {PROGRAM_NAME}")
    if "command" in container and container["command"] != entrypoint:
        found.append(f"the Deployment's command {container['command']} replaces the image's entry point {entrypoint}")

    exposed = set(config.get("ExposedPorts") or {})
    declared = {f"{p['containerPort']}/{p.get('protocol', 'TCP').lower()}" for p in container.get("ports", [])}
    if exposed != declared:
        found.append(f"the image exposes {sorted(exposed)}, the Deployment's container declares {sorted(declared)}")

    image_env = dict(entry.partition("=")[::2] for entry in config.get("Env") or [])
    image_env.pop("PATH", None)  # set by the container tools, read by no one here
    for env_name, value in sorted(image_env.items()):
        if env_name not in settings:
            found.append(f"the image sets {env_name}, which is not a setting the binary reads")
        manifest_value = env_value(container, env_name)
        if manifest_value is not None and manifest_value != value:
            found.append(f"the image sets {env_name}={value}, the Deployment {env_name}={manifest_value}")
    listen = whole_number(image_env.get("PORT", str(DEFAULT_PORT)), 0, 65535)
    if f"{listen}/tcp" not in exposed:
        found.append(f"the image's service listens on {listen}, which the image does not expose")
    if "METRICS_ADDR" in image_env and f"{host_port(image_env['METRICS_ADDR'])[1]}/tcp" not in exposed:
        found.append(f"the image's METRICS_ADDR {image_env['METRICS_ADDR']} is on a port the image does not expose")
    if config.get("StopSignal", "SIGTERM") not in ("SIGTERM", "15"):
        found.append(f"the image stops with {config.get('StopSignal')}, the drain starts on SIGTERM")
    return found


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", nargs="?", type=pathlib.Path, default=ROOT / "deploy" / "kubernetes")
    parser.add_argument("readme", nargs="?", type=pathlib.Path, default=ROOT / "README.md")
    parser.add_argument("--overlay", type=pathlib.Path, default=ROOT / "deploy" / "kubernetes-overlays" / "tls")
    parser.add_argument("--binary", help="the service binary: the image tag must be its version")
    parser.add_argument("--image-inspect", type=pathlib.Path, help="JSON written by podman image inspect")
    args = parser.parse_args(argv[1:])
    settings = settings_from_readme(args.readme.read_text())
    documents = load_manifests(args.directory)
    found = problems(documents, settings, [p.name for p in args.directory.glob("*.yaml")])
    checked = [f"{args.directory} agrees with the binary's settings ({', '.join(sorted(settings))})"]
    if not found:
        try:
            how, overlay = build_overlay(args.overlay)
            found += [f"{args.overlay}: {problem}" for problem in tls_overlay_problems(documents, overlay, settings)]
            checked.append(f"the overlay {args.overlay}, built with {how}, mounts its TLS secret as its settings say")
        except (ValueError, KeyError, OSError, subprocess.SubprocessError) as error:
            found.append(f"{args.overlay}: cannot build the overlay: {error}")
        if args.binary is not None:
            version = binary_version(args.binary)
            found += version_problems(documents, version)
            checked.append(f"the image tag is the binary's version {version}")
        if args.image_inspect is not None:
            images = json.loads(args.image_inspect.read_text())
            if len(images) != 1:
                found.append(f"{args.image_inspect} describes {len(images)} images, expected one")
            else:
                found += image_problems(documents, images[0], settings)
                checked.append("the image's name, user, entry point, exposed ports and settings fit the Deployment")
    for problem in found:
        print(f"check_kubernetes: {problem}", file=sys.stderr)
    if found:
        return 1
    for line in checked:
        print(f"check_kubernetes: {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
