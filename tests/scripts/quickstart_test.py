#!/usr/bin/env python3
"""scripts/quickstart before it builds: taken ports are each named and nothing is built or started;
with its ports free it says that it configures and builds, and how long that takes, before CMake
runs (a stand-in cmake on PATH that records its call and fails, so nothing is built).

  quickstart_test.py QUICKSTART_SCRIPT
"""

import os
import socket
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None


def listener():
    """A socket listening on a free port of 127.0.0.1, which takes it for the script."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


def free_port():
    with listener() as s:
        return s.getsockname()[1]


class Quickstart(unittest.TestCase):
    def run_script(self, user_port, port, scratch):
        bin_dir = os.path.join(scratch, "bin")
        os.mkdir(bin_dir)
        record = os.path.join(scratch, "cmake-ran")
        fake_cmake = os.path.join(bin_dir, "cmake")
        with open(fake_cmake, "w", encoding="utf-8") as f:
            f.write(f"#!/bin/sh\necho 'cmake ran' >&2\necho \"$*\" >> '{record}'\nexit 3\n")
        os.chmod(fake_cmake, 0o755)
        env = dict(os.environ, USER_PORT=str(user_port), PORT=str(port), VANTOR_BUILD_DIR=os.path.join(scratch, "build"),
                   PATH=bin_dir + os.pathsep + os.environ["PATH"])
        # One stream for both, so that the order of what the script and cmake say is kept.
        done = subprocess.run([SCRIPT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)
        return done, os.path.exists(record)

    def test_each_taken_port_is_named_and_nothing_is_built(self):
        with listener() as a, listener() as b:
            user_port, port = a.getsockname()[1], b.getsockname()[1]
            cases = (
                ("both", user_port, port,
                 f"quickstart: ports {user_port} (for the quick-start user service) and {port} (for the server) are "
                 f"taken: choose others with USER_PORT= and PORT=, e.g. USER_PORT={user_port + 100} "
                 f"PORT={port + 100} scripts/quickstart\n"),
                ("the user service's", user_port, free_port(),
                 f"quickstart: port {user_port} (for the quick-start user service) is taken: choose another one with "
                 f"USER_PORT=, e.g. USER_PORT={user_port + 100} scripts/quickstart\n"),
                ("the server's", free_port(), port,
                 f"quickstart: port {port} (for the server) is taken: choose another one with PORT=, e.g. "
                 f"PORT={port + 100} scripts/quickstart\n"),
            )
            for name, user, server, expected in cases:
                with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                    done, cmake_ran = self.run_script(user, server, scratch)
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertEqual(done.stdout, expected)
                    self.assertFalse(cmake_ran)

    def test_the_build_is_announced_before_cmake_runs(self):
        with tempfile.TemporaryDirectory() as scratch:
            done, cmake_ran = self.run_script(free_port(), free_port(), scratch)
            self.assertTrue(cmake_ran, done.stdout)
            self.assertNotEqual(done.returncode, 0)
            lines = done.stdout.splitlines()
            self.assertGreaterEqual(len(lines), 2, done.stdout)
            build = os.path.join(scratch, "build")
            self.assertEqual(lines[0], f"quickstart: configuring and building in {build} (a first build takes about "
                             "1.5 minutes on 8 idle CPUs, longer on fewer or busy ones; the first 20 to 30 s print "
                             "nothing)")
            self.assertEqual(lines[1], "cmake ran")


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main()
