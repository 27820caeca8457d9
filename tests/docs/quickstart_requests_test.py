#!/usr/bin/python3
"""The check of scripts/quickstart's printed requests, on the script and on copies broken in each
way it looks for (without a quick start).

  quickstart_requests_test.py QUICKSTART_SCRIPT
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import quickstart_requests  # noqa: E402

SCRIPT = None
BASE = "http://127.0.0.1:3006/v1"
RUN_TIME = {"base": BASE, "upload": "/tmp/vantor-quickstart.check/hello.txt"}
# Nothing listens there: a request to it fails at once.
NOWHERE = "http://127.0.0.1:1/v1"


def without(line_part):
    """The script without its printed line that holds `line_part`."""
    lines = SCRIPT.split("\n")
    kept = [line for line in lines if line_part not in line]
    assert len(kept) == len(lines) - 1, line_part
    return "\n".join(kept)


class QuickstartRequests(unittest.TestCase):
    def test_the_printed_requests_make_what_the_readme_promises(self):
        commands = quickstart_requests.printed_requests(SCRIPT, RUN_TIME)
        self.assertGreater(len(commands), 10)
        self.assertIn(("GET", "/v1/health"), [quickstart_requests.method_and_path(c) for c in commands])
        self.assertEqual(quickstart_requests.missing_promises(commands), [])

    def test_each_missing_promise_is_found(self):
        for line_part, expected in ((" -X PUT -d '{\"lambda\"", "no update of lambdas (PUT /v1/lambdas/[^/]+)"),
                                    ("-d '{\"team\":{\"id\"", "no create of teams (POST /v1/teams)"),
                                    ("curl -s $auth $base/lambdas", "no list of lambdas (GET /v1/lambdas)")):
            with self.subTest(expected):
                commands = quickstart_requests.printed_requests(without(line_part), RUN_TIME)
                self.assertEqual(quickstart_requests.missing_promises(commands), [expected])

    def test_a_value_used_before_the_reply_that_gives_it_is_found(self):
        with tempfile.TemporaryDirectory() as workdir:
            faults = quickstart_requests.run([f"curl -s {BASE}/files/FILE_ID"], workdir)
        self.assertTrue(any("FILE_ID before the reply that gives it" in f for f in faults), faults)

    def test_a_file_written_where_the_requests_run_is_found(self):
        with tempfile.TemporaryDirectory() as workdir:
            faults = quickstart_requests.run([f"echo hello > hello.txt && curl -s -F file=@hello.txt {NOWHERE}/x"],
                                             workdir)
        self.assertIn("the requests wrote hello.txt into the directory they were run in", faults)

    def test_a_variable_the_check_does_not_set_is_found_and_not_run(self):
        with tempfile.TemporaryDirectory() as workdir, tempfile.TemporaryDirectory() as elsewhere:
            command = f"echo hello > {elsewhere}/$nothing && curl -s {NOWHERE}/x"
            faults = quickstart_requests.run([command], workdir)
            self.assertEqual(os.listdir(elsewhere), [])
        self.assertTrue(any("$nothing not set by the check" in f for f in faults), faults)


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        SCRIPT = f.read()
    unittest.main(argv=sys.argv[:1])
