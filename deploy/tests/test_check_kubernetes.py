"""The manifest check finds each kind of disagreement it is there for, and none in the manifests."""
import copy
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import check_kubernetes as check  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
MANIFESTS = ROOT / "deploy" / "kubernetes"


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


if __name__ == "__main__":
    unittest.main()
