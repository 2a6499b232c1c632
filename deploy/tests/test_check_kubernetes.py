"""The manifest check finds each kind of disagreement it is there for, and none in the manifests."""
import copy
import json
import os
import pathlib
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import check_kubernetes as check  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
MANIFESTS = ROOT / "deploy" / "kubernetes"
TLS_OVERLAY = ROOT / "deploy" / "kubernetes-overlays" / "tls"


def container(documents):
    return documents["Deployment"]["spec"]["template"]["spec"]["containers"][0]


def set_env(documents, name, value):
    for entry in container(documents)["env"]:
        if entry["name"] == name:
            entry["value"] = value


def drop_env(documents, name):
    container(documents)["env"] = [entry for entry in container(documents)["env"] if entry["name"] != name]


def pod_spec(documents):
    return documents["Deployment"]["spec"]["template"]["spec"]


def policy(documents):
    return documents["NetworkPolicy"]["spec"]


def rule(documents, number):
    return policy(documents)["ingress"][number]


CALLERS = {"podSelector": {"matchLabels": {"veldra-reconfig/caller": "true"}}}


class CheckKubernetesTest(unittest.TestCase):
    def setUp(self):
        self.documents = check.load_manifests(MANIFESTS)
        self.settings = check.settings_from_readme((ROOT / "README.md").read_text())
        self.files = [p.name for p in MANIFESTS.glob("*.yaml")]

    def test_the_manifests_agree_with_the_binary(self):
        self.assertEqual(check.problems(self.documents, self.settings, self.files), [])

    def test_settings_table_names_come_from_the_first_column(self):
        table = "| Variable | Default |\n|---|---|\n| `STORE_URL` | x |\n| `PORT` | `3003` |\n| text `NOT_ME` | y |\n"
        self.assertEqual(check.settings_from_readme(table), {"STORE_URL", "PORT"})

    def test_each_disagreement_is_reported(self):
        cases = [
            ("unknown env name", lambda d: container(d)["env"].append({"name": "REDIS_HOST", "value": "x"}),
             "env REDIS_HOST is not a setting"),
            ("PORT moved, container port not", lambda d: set_env(d, "PORT", "4000"),
             "container port grpc is 3003, but the service listens on PORT 4000"),
            ("metrics moved, probes not", lambda d: set_env(d, "METRICS_ADDR", "0.0.0.0:9100"),
             "readinessProbe probes port metrics, the metrics listener is on 9100"),
            ("metrics on loopback only", lambda d: set_env(d, "METRICS_ADDR", "127.0.0.1:9464"),
             "does not listen on the pod's address"),
            ("liveness on readiness path",
             lambda d: container(d)["livenessProbe"]["httpGet"].update(path="/readyz"),
             "livenessProbe asks /readyz, the service answers it on /healthz"),
            ("readiness path misspelt",
             lambda d: container(d)["readinessProbe"]["httpGet"].update(path="/ready"),
             "readinessProbe asks /ready"),
            ("no scrape annotation",
             lambda d: d["Deployment"]["spec"]["template"]["metadata"]["annotations"].pop("prometheus.io/scrape"),
             "prometheus.io/scrape"),
            ("request above limit", lambda d: container(d)["resources"]["requests"].update(memory="512Mi"),
             "memory request 512Mi is above its limit"),
            ("service not headless", lambda d: d["Service"]["spec"].pop("clusterIP"), "not headless"),
            ("service selects other pods",
             lambda d: d["Service"]["spec"]["selector"].update({"app.kubernetes.io/name": "other"}),
             "the Service's selector does not match"),
            ("pdb selects other pods",
             lambda d: d["PodDisruptionBudget"]["spec"]["selector"]["matchLabels"].update(
                 {"app.kubernetes.io/name": "other"}),
             "the PodDisruptionBudget's selector does not match"),
            ("hpa scales something else",
             lambda d: d["HorizontalPodAutoscaler"]["spec"]["scaleTargetRef"].update(name="other"),
             "scales Deployment other"),
            ("no network policy", lambda d: d.pop("NetworkPolicy"), "missing manifests: NetworkPolicy"),
            ("policy selects other pods",
             lambda d: policy(d)["podSelector"]["matchLabels"].update({"app.kubernetes.io/name": "other"}),
             "the NetworkPolicy's podSelector does not select"),
            ("policy limits outgoing traffic only", lambda d: policy(d).update(policyTypes=["Egress"]),
             "policyTypes lack Ingress"),
            ("gRPC open to every pod", lambda d: rule(d, 0)["from"][0].update(podSelector={}),
             "lets {'podSelector': {}} reach the gRPC port 3003, not only pods labelled veldra-reconfig/caller"),
            ("gRPC open to an address block too", lambda d: rule(d, 0)["from"].append({"ipBlock": {"cidr": "10.0.0.0/8"}}),
             "reach the gRPC port 3003, not only pods labelled"),
            ("gRPC open to the monitoring namespace", lambda d: rule(d, 1)["ports"].append({"port": "grpc"}),
             "rule 2 lets {'namespaceSelector': {'matchLabels': {'kubernetes.io/metadata.name': 'monitoring'}}} reach the gRPC port"),
            ("gRPC rule without sources", lambda d: rule(d, 0).pop("from"), "rule 1 names no source, so anyone may connect"),
            ("gRPC rule on a port the container lacks", lambda d: rule(d, 0)["ports"][0].update(port=3004),
             "rule 1 names port 3004, which is not a port of the container ([3003, 9464])"),
            ("gRPC rule for UDP", lambda d: rule(d, 0)["ports"][0].update(protocol="UDP"), "for UDP, the service speaks TCP"),
            ("gRPC rule dropped", lambda d: policy(d)["ingress"].pop(0),
             "no NetworkPolicy rule lets pods labelled veldra-reconfig/caller: \"true\" reach the gRPC port 3003"),
            ("metrics open to every namespace", lambda d: rule(d, 1)["from"][0].update(namespaceSelector={}),
             "reach the metrics port 9464, not only the monitoring namespace"),
            ("metrics open to callers", lambda d: rule(d, 1).update({"from": [CALLERS]}),
             "reach the metrics port 9464, not only the monitoring namespace"),
            ("metrics rule dropped", lambda d: policy(d)["ingress"].pop(1),
             "no NetworkPolicy rule lets the monitoring namespace reach the metrics port 9464"),
            ("a rule for every port", lambda d: rule(d, 1).pop("ports"), "rule 2 names no port, so it opens every port"),
            ("metrics port renamed in the container, not in the policy",
             lambda d: container(d)["ports"][1].update(name="prom"), "rule 2 names port metrics, which is not a port"),
        ]
        for name, mutate, expected in cases:
            with self.subTest(name):
                documents = copy.deepcopy(self.documents)
                mutate(documents)
                found = check.problems(documents, self.settings, self.files)
                self.assertTrue(any(expected in problem for problem in found), found)

    def test_stopping_must_fit_in_the_termination_grace_period(self):
        # The manifests: preStop sleep 10 s, SHUTDOWN_GRACE_SECONDS 30, terminationGracePeriodSeconds 45.
        cases = [
            ("grace not set", lambda d: drop_env(d, "SHUTDOWN_GRACE_SECONDS"),
             "SHUTDOWN_GRACE_SECONDS is not set"),
            ("grace zero", lambda d: set_env(d, "SHUTDOWN_GRACE_SECONDS", "0"),
             "env SHUTDOWN_GRACE_SECONDS is '0': the binary takes a whole number from 1 to 3600"),
            ("grace above an hour", lambda d: set_env(d, "SHUTDOWN_GRACE_SECONDS", "3601"),
             "env SHUTDOWN_GRACE_SECONDS is '3601'"),
            ("grace with a unit", lambda d: set_env(d, "SHUTDOWN_GRACE_SECONDS", "30s"),
             "env SHUTDOWN_GRACE_SECONDS is '30s'"),
            ("waiting cap negative", lambda d: set_env(d, "MAX_CALLS_WAITING", "-1"),
             "env MAX_CALLS_WAITING is '-1': the binary takes a whole number from 0 to 100000"),
            ("period exactly the drain", lambda d: pod_spec(d).update(terminationGracePeriodSeconds=42),
             "terminationGracePeriodSeconds 42 is not above the preStop pause 10 s + SHUTDOWN_GRACE_SECONDS 30 + 2 s"),
            ("period left to its default", lambda d: pod_spec(d).pop("terminationGracePeriodSeconds"),
             "terminationGracePeriodSeconds 30 (the default) is not above"),
            ("grace raised, period not", lambda d: set_env(d, "SHUTDOWN_GRACE_SECONDS", "40"),
             "terminationGracePeriodSeconds 45 is not above the preStop pause 10 s + SHUTDOWN_GRACE_SECONDS 40"),
            ("pause lengthened, period not", lambda d: container(d)["lifecycle"]["preStop"]["sleep"].update(seconds=14),
             "terminationGracePeriodSeconds 45 is not above the preStop pause 14 s"),
            ("no preStop hook", lambda d: container(d).pop("lifecycle"), "no preStop pause"),
            ("a sleep of no time", lambda d: container(d)["lifecycle"]["preStop"]["sleep"].update(seconds=0),
             "no preStop pause"),
            ("preStop runs something else",
             lambda d: container(d)["lifecycle"].update(preStop={"exec": {"command": ["/bin/drain-me"]}}),
             "is not a sleep: cannot tell how long it pauses"),
        ]
        for name, mutate, expected in cases:
            with self.subTest(name):
                documents = copy.deepcopy(self.documents)
                mutate(documents)
                found = check.problems(documents, self.settings, self.files)
                self.assertTrue(any(expected in problem for problem in found), found)

    def test_other_forms_of_a_fitting_stop_pass(self):
        cases = [
            ("a sleep binary exec'd", lambda d: container(d)["lifecycle"].update(
                preStop={"exec": {"command": ["/bin/sleep", "10"]}})),
            ("grace with leading zeros", lambda d: set_env(d, "SHUTDOWN_GRACE_SECONDS", "030")),
            ("shorter grace, same period", lambda d: set_env(d, "SHUTDOWN_GRACE_SECONDS", "1")),
            ("period one above the drain", lambda d: pod_spec(d).update(terminationGracePeriodSeconds=43)),
            ("no call may wait", lambda d: set_env(d, "MAX_CALLS_WAITING", "0")),
            ("callers of another namespace too", lambda d: rule(d, 0)["from"][0].update(
                namespaceSelector={"matchLabels": {"kubernetes.io/metadata.name": "fleet"}})),
            ("policy ports by number", lambda d: [rule(d, 0)["ports"][0].update(port=3003),
                                                  rule(d, 1)["ports"][0].update(port=9464)]),
            ("policy on outgoing traffic too", lambda d: policy(d).update(policyTypes=["Ingress", "Egress"])),
        ]
        for name, mutate in cases:
            with self.subTest(name):
                documents = copy.deepcopy(self.documents)
                mutate(documents)
                self.assertNotEqual(documents, self.documents)
                self.assertEqual(check.problems(documents, self.settings, self.files), [])

    def test_a_file_left_out_of_the_kustomization_is_reported(self):
        found = check.problems(self.documents, self.settings, self.files + ["extra.yaml"])
        self.assertTrue(any("kustomization.yaml lists" in problem for problem in found), found)


def env_named(documents, name):
    return next(e for e in container(documents)["env"] if e["name"] == name)


def tls_volume(documents):
    return next(v for v in pod_spec(documents)["volumes"] if v["name"] == "tls")


def tls_mount(documents):
    return next(m for m in container(documents)["volumeMounts"] if m["name"] == "tls")


def by_name(items, key="name"):
    return sorted(items, key=lambda item: item[key])


class TlsOverlayTest(unittest.TestCase):
    """The overlay is merged here (as without kubectl); kubectl's build must agree when there is one."""

    def setUp(self):
        self.base = check.load_manifests(MANIFESTS)
        self.settings = check.settings_from_readme((ROOT / "README.md").read_text())
        self.overlay = {d["kind"]: d for d in check.kustomization_documents(TLS_OVERLAY)}

    def test_the_overlay_fits(self):
        self.assertEqual(check.tls_overlay_problems(self.base, self.overlay, self.settings), [])
        self.assertEqual(env_named(self.overlay, "TLS_CERT_FILE")["value"], "/etc/veldra-reconfig/tls/tls.crt")
        self.assertEqual(tls_volume(self.overlay)["secret"]["defaultMode"], 0o440)
        self.assertEqual(self.overlay["Service"]["spec"]["ports"][0]["appProtocol"], "https")
        # Everything else of the base is kept.
        self.assertEqual(container(self.overlay)["ports"], container(self.base)["ports"])
        self.assertEqual(set(self.overlay), {"Deployment", "Service", "PodDisruptionBudget",
                                             "HorizontalPodAutoscaler", "NetworkPolicy"})

    @unittest.skipUnless(shutil.which("kubectl"), "kubectl is not installed")
    def test_kubectl_builds_what_the_check_merges(self):
        how, built = check.build_overlay(TLS_OVERLAY)
        self.assertEqual(how, "kubectl kustomize")
        self.assertEqual(set(built), set(self.overlay))
        for kind in built:
            ours, theirs = copy.deepcopy(self.overlay[kind]), copy.deepcopy(built[kind])
            if kind == "Deployment":  # kustomize puts the patch's env entries first
                for deployment in (ours, theirs):
                    entry = container({"Deployment": deployment})
                    entry["env"] = by_name(entry["env"])
            with self.subTest(kind):
                self.assertEqual(json.loads(json.dumps(ours)), json.loads(json.dumps(theirs)))

    def test_each_disagreement_is_reported(self):
        def drop_env_named(name):
            return lambda d: container(d).update(env=[e for e in container(d)["env"] if e["name"] != name])

        cases = [
            ("certificate without key", drop_env_named("TLS_KEY_FILE"), "sets only one of TLS_CERT_FILE and TLS_KEY_FILE"),
            ("key without certificate", drop_env_named("TLS_CERT_FILE"), "sets only one of"),
            ("no TLS at all", lambda d: [drop_env_named(n)(d) for n in ("TLS_CERT_FILE", "TLS_KEY_FILE")],
             "sets neither TLS_CERT_FILE nor TLS_KEY_FILE"),
            ("mounted writable", lambda d: tls_mount(d).update(readOnly=False),
             "TLS_KEY_FILE: /etc/veldra-reconfig/tls is mounted writable"),
            ("read-only left out", lambda d: tls_mount(d).pop("readOnly"), "is mounted writable, not read-only"),
            ("certificate outside the mount", lambda d: env_named(d, "TLS_CERT_FILE").update(value="/etc/tls/tls.crt"),
             "TLS_CERT_FILE names /etc/tls/tls.crt, which no volume mount of the container holds"),
            ("mount moved, settings not", lambda d: tls_mount(d).update(mountPath="/run/tls"),
             "TLS_KEY_FILE names /etc/veldra-reconfig/tls/tls.key, which no volume mount"),
            ("CA item left out", lambda d: tls_volume(d)["secret"].update(
                items=[i for i in tls_volume(d)["secret"]["items"] if i["key"] != "ca.crt"]),
             "TLS_CLIENT_CA_FILE names /etc/veldra-reconfig/tls/ca.crt, but the secret veldra-reconfig-tls puts no item at ca.crt"),
            ("not a secret", lambda d: tls_volume(d).update(secret=None, emptyDir={}) or tls_volume(d).pop("secret"),
             "the volume tls mounted at /etc/veldra-reconfig/tls is not a secret"),
            ("key readable by the group, no fsGroup", lambda d: pod_spec(d)["securityContext"].pop("fsGroup"),
             "has mode 440 and the pod no fsGroup to read it by, so user 65532 cannot read it"),
            ("key readable by its owner only", lambda d: tls_volume(d)["secret"]["items"][1].update(mode=0o400),
             "TLS_KEY_FILE: /etc/veldra-reconfig/tls/tls.key has mode 400"),
            ("probe moved to HTTPS", lambda d: container(d)["readinessProbe"]["httpGet"].update(scheme="HTTPS"),
             "the overlay's readinessProbe is not plain HTTP"),
            ("probe changed", lambda d: container(d)["livenessProbe"].update(periodSeconds=1), "the overlay changes the livenessProbe"),
            ("still h2c", lambda d: d["Service"]["spec"]["ports"][0].update(appProtocol="kubernetes.io/h2c"),
             "still declares appProtocol kubernetes.io/h2c"),
            ("misspelt setting", lambda d: env_named(d, "TLS_CLIENT_CA_FILE").update(name="TLS_CA_FILE"),
             "env TLS_CA_FILE is not a setting the binary reads"),
            ("NetworkPolicy dropped", lambda d: d.pop("NetworkPolicy"), "missing manifests: NetworkPolicy"),
        ]
        for name, mutate, expected in cases:
            with self.subTest(name):
                documents = copy.deepcopy(self.overlay)
                mutate(documents)
                found = check.tls_overlay_problems(self.base, documents, self.settings)
                self.assertTrue(any(expected in problem for problem in found), found)

    def test_other_forms_that_fit_pass(self):
        def without_client_ca(d):
            container(d)["env"] = [e for e in container(d)["env"] if e["name"] != "TLS_CLIENT_CA_FILE"]
            tls_volume(d)["secret"]["items"] = [i for i in tls_volume(d)["secret"]["items"] if i["key"] != "ca.crt"]

        cases = [
            ("no client CA: callers need no certificate", without_client_ca),
            ("files readable by all, no fsGroup", lambda d: [pod_spec(d)["securityContext"].pop("fsGroup"),
                                                            tls_volume(d)["secret"].update(defaultMode=0o444)]),
            ("every key of the secret, no items", lambda d: tls_volume(d)["secret"].pop("items")),
        ]
        for name, mutate in cases:
            with self.subTest(name):
                documents = copy.deepcopy(self.overlay)
                mutate(documents)
                self.assertNotEqual(documents, self.overlay)
                self.assertEqual(check.tls_overlay_problems(self.base, documents, self.settings), [])

    def test_an_overlay_that_does_not_build_is_refused(self):
        cases = [
            ("base not included", "resources: []\npatches:\n  - path: deployment-tls.yaml\n", "which no resource is"),
            ("patch file missing", "resources: [../../kubernetes]\npatches:\n  - path: nowhere.yaml\n", "nowhere.yaml"),
            ("a field not handled here", "resources: [../../kubernetes]\nnamePrefix: x-\n", "namePrefix"),
        ]
        for name, text, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                overlay = pathlib.Path(scratch) / "overlays" / "tls"
                shutil.copytree(TLS_OVERLAY, overlay)
                shutil.copytree(MANIFESTS, pathlib.Path(scratch) / "kubernetes")
                (overlay / "kustomization.yaml").write_text(text)
                with self.assertRaises((ValueError, OSError)) as raised:
                    check.kustomization_documents(overlay)
                self.assertIn(expected, str(raised.exception))


class ImageTest(unittest.TestCase):
    """The image's description (as podman image inspect gives it) against the Deployment."""

    def setUp(self):
        self.documents = check.load_manifests(MANIFESTS)
        self.settings = check.settings_from_readme((ROOT / "README.md").read_text())
        self.tag = container(self.documents)["image"].rpartition(":")[2]
        # What deploy/image/build sets.
        self.image = {
            "RepoTags": [f"localhost/veldra/reconfig-server:{self.tag}"],
            "Config": {
                "User": "65532:65532",
                "Entrypoint": ["/usr/local/bin/veldra-reconfig-server-new"],
                "ExposedPorts": {"3003/tcp": {}, "9464/tcp": {}},
                "Env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "PORT=3003",
                        "METRICS_ADDR=0.0.0.0:9464", "SHUTDOWN_GRACE_SECONDS=30"],
                "StopSignal": "SIGTERM",
            },
        }

    def test_the_built_image_description_fits(self):
        self.assertEqual(check.image_problems(self.documents, self.image, self.settings), [])

    def test_each_disagreement_is_reported(self):
        def config(image):
            return image["Config"]

        def env(image, entry):
            config(image)["Env"].append(entry)

        cases = [
            ("other tag", lambda d, i: i.update(RepoTags=["localhost/veldra/reconfig-server:0.1.0"]),
             "not as the Deployment's veldra/reconfig-server:"),
            ("other name", lambda d, i: i.update(RepoTags=[f"localhost/veldra/reconfig:{self.tag}"]), "the image is tagged"),
            ("root", lambda d, i: config(i).update(User="0:0"), "the image's user '0:0' is not a numeric non-root user"),
            ("user by name", lambda d, i: config(i).update(User="nonroot"), "runs as user 'nonroot', the Deployment as 65532:65532"),
            ("no user", lambda d, i: config(i).pop("User"), "runs as user '', the Deployment as 65532:65532"),
            ("Deployment's group changed", lambda d, i: pod_spec(d)["securityContext"].update(runAsGroup=1000),
             "the Deployment as 65532:1000"),
            ("entry point a shell", lambda d, i: config(i).update(Entrypoint=["/bin/sh", "-c", "x"]), "does not start veldra-reconfig-server-new"),
            ("Deployment overrides the entry point", lambda d, i: container(d).update(command=["/srv/other"]),
             "the Deployment's command ['/srv/other'] replaces the image's entry point"),
            ("metrics port not exposed", lambda d, i: config(i)["ExposedPorts"].pop("9464/tcp"),
             "the image exposes ['3003/tcp'], the Deployment's container declares ['3003/tcp', '9464/tcp']"),
            ("a port too many", lambda d, i: config(i)["ExposedPorts"].update({"8080/tcp": {}}), "the image exposes"),
            ("port setting differs", lambda d, i: config(i).update(Env=["PORT=4000"]),
             "the image sets PORT=4000, the Deployment PORT=3003"),
            ("listens where it does not expose", lambda d, i: [config(i).update(Env=["PORT=4000"]), drop_env(d, "PORT")],
             "the image's service listens on 4000, which the image does not expose"),
            ("metrics elsewhere", lambda d, i: [config(i).update(Env=["METRICS_ADDR=0.0.0.0:9100"]), drop_env(d, "METRICS_ADDR")],
             "METRICS_ADDR 0.0.0.0:9100 is on a port the image does not expose"),
            ("unknown setting", lambda d, i: env(i, "REDIS_HOST=redis"), "the image sets REDIS_HOST, which is not a setting"),
            ("stops with SIGKILL", lambda d, i: config(i).update(StopSignal="SIGKILL"), "stops with SIGKILL, the drain starts on SIGTERM"),
        ]
        for name, mutate, expected in cases:
            with self.subTest(name):
                documents, image = copy.deepcopy(self.documents), copy.deepcopy(self.image)
                mutate(documents, image)
                found = check.image_problems(documents, image, self.settings)
                self.assertTrue(any(expected in problem for problem in found), found)

    def test_the_tag_is_the_version(self):
        cases = [
            (self.tag, []),
            ("9.9.9", [f"the Deployment's image tag is {self.tag}, the binary's --version says 9.9.9"]),
        ]
        for version, expected in cases:
            with self.subTest(version):
                self.assertEqual(check.version_problems(self.documents, version), expected)
        documents = copy.deepcopy(self.documents)
        container(documents)["image"] = "registry.example:5000/other/server"
        self.assertEqual(check.version_problems(documents, self.tag), [
            "the Deployment runs image registry.example:5000/other/server, the image built here is veldra/reconfig-server",
            f"the Deployment's image tag is None, the binary's --version says {self.tag}"])

    @unittest.skipUnless(os.environ.get("VELDRA_BINARY"), "VELDRA_BINARY (the built service) is not set")
    def test_the_manifests_name_the_built_version(self):
        version = check.binary_version(os.environ["VELDRA_BINARY"])
        self.assertEqual(check.version_problems(self.documents, version), [])


if __name__ == "__main__":
    unittest.main()
