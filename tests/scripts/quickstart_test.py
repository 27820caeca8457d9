#!/usr/bin/env python3
"""scripts/quickstart before it builds and as it stops, run with a stand-in cmake on PATH that
records its calls, answers a dry run of the build with $FAKE_NINJA_PLAN and builds nothing.

Before it builds: taken ports are each named and nothing is built or started; with its ports free
it says that it configures and builds, and how long that takes, before CMake runs, but only when
the build has work to do (the stand-in fails the configure, so nothing is started).

As it stops: SIGINT or SIGTERM sent to the script ends it, both processes it started and its
temporary directory, also when the script was started with SIGINT ignored, as a shell starts a
background job (the stand-in configures and builds nothing; the build directory links the binaries).

  quickstart_test.py QUICKSTART_SCRIPT SERVER_BINARY QUICKSTART_USER_SERVICE_BINARY
"""

import contextlib
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SCRIPT = None
SERVER = None
USER_SERVICE = None
NOTHING_TO_DO = "ninja: no work to do."
START_SECONDS = 60
STOP_SECONDS = 30


def listener():
    """A socket listening on a free port of 127.0.0.1, which takes it for the script."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen()
    return s


def free_port():
    """A port free on every interface, below the range the system hands out for port 0 and for
    outgoing connections: between this choice and the script's bind, a port of that range may be
    taken by any other test's socket (a busy machine running the suite in parallel opens thousands)."""
    with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
        first_handed_out = int(f.read().split()[0])
    candidates = list(range(max(1024, first_handed_out - 8192), first_handed_out))
    random.shuffle(candidates)
    for port in candidates:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port below the system's range")


def listens(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def read(output):
    output.seek(0)
    return output.read()


def end(script):
    """SIGTERM, which the script has always obeyed, then whatever remains of its session."""
    if script.poll() is None:
        script.terminate()
        try:
            script.wait(timeout=STOP_SECONDS)
        except subprocess.TimeoutExpired:
            pass
    try:
        os.killpg(script.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    script.wait()


def script_env(scratch, user_port, port, configure_status, plan=None):
    """The environment of a run in `scratch`: a stand-in cmake first on PATH, whose calls other
    than a dry run are recorded in scratch/cmake-ran and end with `configure_status`; a build
    directory with a build.ninja when `plan` (what the dry run prints) is given."""
    bin_dir = os.path.join(scratch, "bin")
    os.mkdir(bin_dir)
    record = os.path.join(scratch, "cmake-ran")
    with open(os.path.join(bin_dir, "cmake"), "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n"
                "case \" $* \" in *' -- -n '*) printf '%s\\n' \"$FAKE_NINJA_PLAN\"; exit 0 ;; esac\n"
                f"echo 'cmake ran' >&2\necho \"$*\" >> '{record}'\nexit {configure_status}\n")
    os.chmod(os.path.join(bin_dir, "cmake"), 0o755)
    build = os.path.join(scratch, "build")
    if plan is not None:
        os.mkdir(build)
        open(os.path.join(build, "build.ninja"), "w", encoding="utf-8").close()
    return dict(os.environ, USER_PORT=str(user_port), PORT=str(port), VANTOR_BUILD_DIR=build,
                FAKE_NINJA_PLAN=plan or "", PATH=bin_dir + os.pathsep + os.environ["PATH"])


class BeforeTheBuild(unittest.TestCase):
    def run_script(self, user_port, port, scratch, plan=None):
        env = script_env(scratch, user_port, port, configure_status=3, plan=plan)
        # One stream for both, so that the order of what the script and cmake say is kept.
        done = subprocess.run([SCRIPT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=60)
        return done, os.path.exists(os.path.join(scratch, "cmake-ran"))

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

    def test_the_build_is_announced_before_cmake_runs_when_it_has_work(self):
        cases = (
            ("nothing configured yet", None, True),
            ("a dry run that finds work", "[1/1] Linking CXX executable src/server/vantor-rest-server", True),
            ("a dry run that finds nothing to do", NOTHING_TO_DO, False),
        )
        for name, plan, announced in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                done, cmake_ran = self.run_script(free_port(), free_port(), scratch, plan)
                self.assertTrue(cmake_ran, done.stdout)
                self.assertNotEqual(done.returncode, 0)
                build = os.path.join(scratch, "build")
                notice = (f"quickstart: configuring and building in {build} (a first build takes about 1.5 minutes "
                          "on 8 idle CPUs, longer on fewer or busy ones; the first 20 to 30 s print nothing)")
                expected = [notice, "cmake ran"] if announced else ["cmake ran"]
                self.assertEqual(done.stdout.splitlines()[:len(expected)], expected, done.stdout)


class Stop(unittest.TestCase):
    @contextlib.contextmanager
    def running(self, scratch, sigint_ignored):
        """The script with its ports free and its binaries built, once it says how to stop it;
        ended with whatever it left running when the case is done."""
        user_port, port = free_port(), free_port()
        env = script_env(scratch, user_port, port, configure_status=0, plan=NOTHING_TO_DO)
        build = env["VANTOR_BUILD_DIR"]
        for binary, place in ((SERVER, "src/server"), (USER_SERVICE, "tests/fakes")):
            os.makedirs(os.path.join(build, place))
            os.symlink(binary, os.path.join(build, place, os.path.basename(binary)))
        env["TMPDIR"] = os.path.join(scratch, "tmp")
        os.mkdir(env["TMPDIR"])
        ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if sigint_ignored else None
        with open(os.path.join(scratch, "output"), "w+", encoding="utf-8") as output:
            # A session of its own, so that what the script leaves running can be ended with it.
            script = subprocess.Popen([SCRIPT], env=env, stdin=subprocess.DEVNULL, stdout=output,
                                      stderr=subprocess.STDOUT, preexec_fn=ignore, start_new_session=True)
            try:
                deadline = time.monotonic() + START_SECONDS
                while "stops both" not in read(output):
                    self.assertIsNone(script.poll(), read(output))
                    self.assertLess(time.monotonic(), deadline, read(output))
                    time.sleep(0.1)
                yield script, output, (user_port, port), env["TMPDIR"]
            finally:
                end(script)

    def test_a_signal_ends_the_script_and_what_it_started(self):
        cases = (
            ("SIGINT, started in the background", True, signal.SIGINT),
            ("SIGTERM, started in the background", True, signal.SIGTERM),
            ("SIGINT, started in the foreground", False, signal.SIGINT),
        )
        for name, sigint_ignored, signum in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch, \
                    self.running(scratch, sigint_ignored) as (script, output, ports, tmp):
                self.assertEqual([p for p in ports if not listens(p)], [], read(output))
                self.assertEqual(len(os.listdir(tmp)), 1)
                script.send_signal(signum)
                try:
                    script.wait(timeout=STOP_SECONDS)
                except subprocess.TimeoutExpired:
                    self.fail(f"the script still runs {STOP_SECONDS} s after {signum.name}:\n{read(output)}")
                self.assertEqual([p for p in ports if listens(p)], [], read(output))
                self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    SCRIPT, SERVER, USER_SERVICE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
