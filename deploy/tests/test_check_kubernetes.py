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

    def test_a_file_left_out_of_the_kustomization_is_reported(self):
        found = check.problems(self.documents, self.settings, self.files + ["extra.yaml"])
        self.assertTrue(any("kustomization.yaml lists" in problem for problem in found), found)


if __name__ == "__main__":
    unittest.main()
