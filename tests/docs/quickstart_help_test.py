#!/usr/bin/python3
"""scripts/quickstart -h and --help print the script's own usage and exit 0, building and starting
nothing: the flags are not handed on to the server, whose help would describe another program.

  quickstart_help_test.py QUICKSTART_SCRIPT
"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None


class QuickstartHelp(unittest.TestCase):
    def test_help_prints_the_usage_and_exits_zero(self):
        for args in (["--help"], ["-h"], ["-t", "--help"]):
            with self.subTest(args), tempfile.TemporaryDirectory() as scratch:
                build = os.path.join(scratch, "build")
                env = dict(os.environ, VANTOR_BUILD_DIR=build)
                done = subprocess.run([SCRIPT, *args], env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("usage: scripts/quickstart"), done.stdout[:300])
                for setting in ("USER_PORT", "PORT", "VANTOR_BUILD_DIR", "--trace"):
                    self.assertIn(setting, done.stdout)
                self.assertEqual(done.stderr, "")
                self.assertFalse(os.path.exists(build), "the script configured a build")


if __name__ == "__main__":
    SCRIPT = sys.argv[1]
    unittest.main(argv=sys.argv[:1])
