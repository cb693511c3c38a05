"""Runs a report application's window under a virtual display (Debian's xvfb-run) with the GUI test
hook: the script goes in DUVAZ_GUI_SCRIPT, and each "dump" of the program comes back as a dictionary
of "<id>.<field>" readings."""
import os
import random
import shutil
import signal
import subprocess
import tempfile

LEAK_SUPPRESSIONS = os.environ.get("GUI_LSAN_SUPPRESSIONS", "")
RACE_SUPPRESSIONS = os.environ.get("GUI_TSAN_SUPPRESSIONS", "")


def unescape(value):
    out = []
    i = 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(value[i + 1], value[i + 1]))
            i += 2
        else:
            out.append(value[i])
            i += 1
    return "".join(out)


def parse_dumps(text):
    """{label: {name: value}} from the hook's output, and the error line when it wrote one."""
    dumps, current, label, error = {}, None, None, None
    for line in text.splitlines():
        if line.startswith("[dump "):
            label, current = line[len("[dump "):-1], {}
        elif line == "[end]":
            dumps[label] = current
            current = None
        elif line.startswith("[error] "):
            error = unescape(line[len("[error] "):])
        elif current is not None and "=" in line:
            name, value = line.split("=", 1)
            current[name] = unescape(value)
    return dumps, error


class Run:
    def __init__(self, returncode, dumps, error, stderr):
        self.returncode, self.dumps, self.error, self.stderr = returncode, dumps, error, stderr


def run_window(argv, script, cwd=None, env=None, timeout=90):
    """Runs argv under a virtual display with the script; waits for the program to end."""
    work = tempfile.mkdtemp(prefix="gui-run-")
    try:
        output = os.path.join(work, "dumps.txt")
        child_env = dict(os.environ)
        child_env.update({
            "DUVAZ_GUI_SCRIPT": script,
            "DUVAZ_GUI_OUTPUT": output,
            "DUVAZ_GUI_TIMEOUT": "30",
            "NO_AT_BRIDGE": "1",            # no accessibility bus in a test
            "GSETTINGS_BACKEND": "memory",
            "GDK_BACKEND": "x11",
            "HOME": work,
            "XDG_RUNTIME_DIR": work,
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
        })
        # Reports from inside the toolkit's libraries are passed over (see the suppression files); the
        # programs' own code stays checked.
        if LEAK_SUPPRESSIONS:
            child_env["LSAN_OPTIONS"] = "suppressions=" + LEAK_SUPPRESSIONS
        if RACE_SUPPRESSIONS:
            options = child_env.get("TSAN_OPTIONS", "")
            child_env["TSAN_OPTIONS"] = (options + ":" if options else "") + "suppressions=" + RACE_SUPPRESSIONS
        child_env.update(env or {})
        for attempt in range(3):
            # -a looks for a free display from a random start, so parallel tests rarely meet.
            first = str(random.randint(100, 30000))
            process = subprocess.run(
                ["xvfb-run", "-a", "-n", first, "-s", "-screen 0 1280x1024x24 -nolisten tcp", *argv],
                cwd=cwd, env=child_env, capture_output=True, text=True, timeout=timeout)
            # xvfb-run itself dies of the server's ready signal (SIGUSR1) when it comes before the
            # script's trap is set; like a display taken by a parallel run, that is worth another try.
            lost_start = "Xvfb failed to start" in process.stderr or process.returncode == -signal.SIGUSR1
            if not lost_start or attempt == 2:
                break
        text = ""
        if os.path.exists(output):
            with open(output, encoding="utf-8") as dumped:
                text = dumped.read()
        dumps, error = parse_dumps(text)
        return Run(process.returncode, dumps, error, process.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
