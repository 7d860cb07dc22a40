#!/usr/bin/env python3
"""Runs the server's service unit command line by hand, as the service manager would: the
unit's ExecStart with the folders of a built tree, the unit's environment moved to temporary
folders, a notify socket of the test's own and standard error as the journal's stream. Checks
readiness, the watchdog, the log lines with their levels, a reload that keeps a client's items,
a reload of a broken file that keeps the project, and the stop.

    service_test.py BUILD_DIR SOURCE_DIR
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

build, source = sys.argv[1], sys.argv[2]
bin_dir = os.path.join(build, "bin")
unit_file = os.path.join(source, "share/systemd/tarvex.service")
TIMEOUT = 30


def unit_value(text, key):
    match = re.search(r"^%s=(.*)$" % key, text, re.M)
    assert match, "the unit has no " + key
    return match.group(1)


class Notifications:
    """The service manager's side of sd_notify: a datagram socket that collects the states."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.states = []

    def wait_for(self, wanted, timeout=TIMEOUT):
        """The first message from now on that holds the state `wanted`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                message = self.sock.recv(4096).decode()
            except socket.timeout:
                break
            self.states.append(message)
            if wanted in message.split("\n"):
                return message
        raise AssertionError("no %s within %d s; got %r" % (wanted, timeout, self.states))


def run(cmd, env, timeout=TIMEOUT):
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)


def main():
    work = tempfile.mkdtemp(prefix="tx-service-")
    server = watch = None
    try:
        unit = open(unit_file).read()
        assert unit_value(unit, "Type") == "notify"
        assert unit_value(unit, "Restart") == "on-failure"
        assert int(unit_value(unit, "WatchdogSec")) > 0
        assert unit_value(unit, "ExecReload") == "/bin/kill -HUP $MAINPID"
        # The unit's environment, each folder moved below the test's own.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env_file = unit_value(unit, "EnvironmentFile")
        assert env_file == "/etc/tarvex/tarvex.env"
        for line in open(os.path.join(source, "share/systemd/tarvex.env")):
            line = line.strip()
            if line and not line.startswith("#"):
                name, value = line.split("=", 1)
                env[name] = work + value
                os.makedirs(work + value, mode=0o700, exist_ok=True)
        env["QT_QPA_PLATFORM"] = ""
        project = os.path.join(work, "project.scd")
        shutil.copy(os.path.join(source, "share/demo/demo.scd"), project)
        cmd = [os.path.join(bin_dir, "tarvex") if a == "/opt/tarvex/bin/tarvex" else
               project if a == "/etc/tarvex/project.scd" else a
               for a in shlex.split(unit_value(unit, "ExecStart"))]
        assert cmd[0].startswith(bin_dir) and "-Headless" in cmd and project in cmd, cmd
        # As the package's installation does.
        reg = run([cmd[0], "-RegServer"], env)
        assert reg.returncode == 0, reg.stderr

        notify = Notifications(os.path.join(work, "notify"))
        log_read, log_write = os.pipe()
        st = os.fstat(log_write)
        service_env = dict(env, NOTIFY_SOCKET=os.path.join(work, "notify"),
                           WATCHDOG_USEC="1000000", JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
        server = subprocess.Popen(cmd, env=service_env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=log_write)
        os.close(log_write)
        ready = notify.wait_for("READY=1")
        assert "STATUS=serving " + project in ready, ready
        notify.wait_for("WATCHDOG=1", timeout=5)

        cli = os.path.join(bin_dir, "vistel-cli")
        read = run([cli, "read", "Boiler1.Inputs.Temp", "Boiler1.Inputs.Pressure"], env)
        assert read.returncode == 0, read.stdout + read.stderr

        # A client watches across a reload of a project that lost one of its tags.
        watch = subprocess.Popen([cli, "watch", "Boiler1.Inputs.Temp", "-t", "8"], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        arrivals = []  # (arrival time, line) of the watch's changes

        def collect():
            for line in watch.stdout:
                arrivals.append((time.monotonic(), line))

        reader = threading.Thread(target=collect, daemon=True)
        reader.start()
        time.sleep(2)
        text = open(project, encoding="latin-1").read()
        without = re.sub(r'<Tag Name="Pressure".*?</Tag>\n', "", text, flags=re.S)
        assert without != text
        open(project, "w", encoding="latin-1").write(without)
        server.send_signal(signal.SIGHUP)
        notify.wait_for("RELOADING=1")
        assert "(the reload failed)" not in notify.wait_for("READY=1")
        reloaded_at = time.monotonic()
        assert watch.wait(timeout=TIMEOUT) == 0, "the watch lost the server: " + watch.stderr.read()
        reader.join(timeout=TIMEOUT)
        after = [l for t, l in arrivals if t > reloaded_at and l.startswith("Boiler1.Inputs.Temp\t")]
        assert len(after) >= 2, "no changes after the reload: %r" % arrivals
        gone = run([cli, "read", "Boiler1.Inputs.Pressure"], env)
        assert gone.returncode != 0, "a tag the project lost is still served"
        assert run([cli, "read", "Boiler1.Inputs.Temp"], env).returncode == 0

        # A file that is no project any more leaves the running project.
        open(project, "w").write("not a project")
        server.send_signal(signal.SIGHUP)
        notify.wait_for("RELOADING=1")
        assert "(the reload failed)" in notify.wait_for("READY=1")
        assert run([cli, "read", "Boiler1.Inputs.Temp"], env).returncode == 0

        server.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1")
        assert server.wait(timeout=TIMEOUT) == 0
        server = None
        log = os.read(log_read, 1 << 20).decode(errors="replace").splitlines()
        os.close(log_read)
        for wanted in ("<6>tarvex: serving " + project,
                       "<6>tarvex: reloaded the project " + project,
                       "<3>tarvex: the project " + project + " was not reloaded"):
            assert any(l.startswith(wanted) for l in log), (wanted, log)
        assert all(re.match(r"<[0-7]>", l) for l in log), log
        print("readiness, watchdog, reloads, log levels and stop as the unit expects")
    finally:
        for process in (watch, server):
            if process and process.poll() is None:
                process.kill()
                process.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


main()
