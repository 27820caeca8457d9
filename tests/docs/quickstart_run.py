"""The quick start as the docs' checks run it: the in-memory user service and the server, each on a
free port of 127.0.0.1, started fresh for one check and stopped after it.

  with QuickStart(server_binary, user_service_binary, console_url="https://console.example/app") as q:
      q.base  # "http://127.0.0.1:PORT"
"""

import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

START_SECONDS = 30
# The console's address for the checks: with a path, which the invite redirect drops.
CONSOLE_URL = "https://console.example/app"


class StartFailed(Exception):
    pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class QuickStart:
    def __init__(self, server_binary, user_service_binary, console_url=None):
        self.server_binary = server_binary
        self.user_service_binary = user_service_binary
        self.console_url = console_url
        self.processes = []
        self.logs = []
        self.port = None

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def _spawn(self, argv, env, name):
        log = tempfile.TemporaryFile(mode="w+b")
        self.logs.append((name, log))
        process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.processes.append(process)
        return process, log

    @staticmethod
    def _output(log):
        log.seek(0)
        return log.read().decode("utf-8", "replace")

    def _wait_for(self, process, log, pattern, deadline):
        while time.monotonic() < deadline:
            found = re.search(pattern, self._output(log))
            if found:
                return found
            if process.poll() is not None:
                break
            time.sleep(0.05)
        raise StartFailed(f"{process.args[0]} did not start:\n{self._output(log)}")

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self):
        deadline = time.monotonic() + START_SECONDS
        # Port 0: the user service says which port it got, so no other process can take it between.
        user, user_log = self._spawn([self.user_service_binary, "--listen", "127.0.0.1:0"], dict(os.environ),
                                     "quick-start user service")
        user_port = self._wait_for(user, user_log, r"\(port (\d+)\)", deadline).group(1)

        env = {k: v for k, v in os.environ.items() if k not in ("CONSOLE_URL", "VANTOR_LOG", "VANTOR_LOG_STYLE")}
        env["USER_URL"] = f"http://127.0.0.1:{user_port}"
        if self.console_url is not None:
            env["CONSOLE_URL"] = self.console_url
        # The server takes its port from PORT; a port taken meanwhile by someone else is tried again.
        for _ in range(5):
            self.port = free_port()
            env["PORT"] = str(self.port)
            server, server_log = self._spawn([self.server_binary], env, "server")
            try:
                self._wait_for(server, server_log, r" for http\n", deadline)
                break
            except StartFailed:
                if server.poll() is None or time.monotonic() >= deadline:
                    raise
        else:
            raise StartFailed("the server found no free port")
        # Ready once the health check goes through to the user service.
        while True:
            try:
                with urllib.request.urlopen(self.base + "/v1/health", timeout=2) as reply:
                    if reply.status == 200:
                        return
            except OSError:
                pass
            if time.monotonic() >= deadline:
                raise StartFailed("the server's health check did not pass")
            time.sleep(0.1)

    def output(self):
        """What the processes wrote, for a failure's message."""
        return "\n".join(f"--- {name}:\n{self._output(log)}" for name, log in self.logs)

    def __exit__(self, *exc):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for _, log in self.logs:
            log.close()
        return False


def report(server_binary, user_service_binary, check):
    """Runs check(quick_start) -> [fault] against a fresh quick start; prints the faults (and the
    processes' output when there are any); the exit status: 0 without faults, else 1."""
    with QuickStart(server_binary, user_service_binary, console_url=CONSOLE_URL) as quick:
        faults = check(quick)
        for fault in faults:
            print(fault)
        if faults:
            print(quick.output()[-4000:])
    print("ok" if not faults else f"{len(faults)} faults")
    return 1 if faults else 0
