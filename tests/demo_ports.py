"""The loopback ports of the demo's servers (the demo page's agent block), for tests/demo_e2e.py and
scripts/demo: each example port of the block becomes one that no other program can take until the
demo's own server listens on it, and a started server is only taken for started once its own process
listens there.

The lines name a server's port before the server starts (the fixture writes its URLs first), so a
port is held: bound with SO_REUSEADDR and never listened on. A program that binds it without that
option is refused; the demo's servers (lighttpd, opentracker, aria2c, the patch service) set it, bind
beside the holder, and the hold ends once the server listens. The agent is given a port to try and
moves on when another process has it: its port is the one its own process answers on, and the lines
after it get that one.
    ports = DemoPorts(("8119", "8120", "6969", "6881", "1120"), agent="1120")
    line = ports.localize(line)
    child = ports.start(line, cwd, env)   # a server line, without its "&"
    ...
    ports.close()
"""
import json
import os
import re
import socket
import subprocess
import time
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agent_e2e  # noqa: E402


def _children(pid):
    """The pids of the process and of all its descendants."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        # The command name is in parentheses and may hold spaces: the parent follows its last ')'.
        parents.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(name))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(parents.get(current, []))
    return found


def listening_ports(pid):
    """The TCP ports that the process or one of its descendants listens on."""
    return set().union(*[agent_e2e.listening_ports(each) for each in _children(pid)])


def _agent_pid(port):
    """The pid that the agent answering GET /agent on the port gives, or None."""
    request = urllib.request.Request("http://127.0.0.1:%d/agent" % port)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=2) as reply:
            pid = json.loads(reply.read()).get("pid")
    except (OSError, ValueError):
        return None
    return int(pid) if isinstance(pid, (int, float)) else None


class DemoPorts:
    def __init__(self, examples, agent=None):
        self.agent = agent
        self.ports = {}
        self.holds = {}
        for example in examples:
            holder = socket.socket()
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", 0))
            self.ports[example] = str(holder.getsockname()[1])
            if example == agent:
                holder.close()  # only a first try: the agent says where it listens
            else:
                self.holds[example] = holder
        self.pattern = re.compile(r"\b(%s)\b" % "|".join(re.escape(example) for example in examples))

    def localize(self, line):
        """The line with each example port replaced by its demo port."""
        return self.pattern.sub(lambda m: self.ports[m.group(1)], line)

    def start(self, line, cwd, env, timeout=120):
        """Starts the localized server line in a session of its own and answers its process once the
        server listens: on its held port (the hold then ends), or for the agent on the port where its
        own process answers, which the later lines get. RuntimeError (the server stopped) when it ended
        first or listens elsewhere."""
        child = subprocess.Popen(["bash", "-c", line], cwd=cwd, env=env, start_new_session=True,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        held = [example for example in self.holds if re.search(r"\b%s\b" % self.ports[example], line)]
        is_agent = self.agent is not None and re.search(r"\b%s\b" % self.ports[self.agent], line) is not None
        deadline = time.monotonic() + timeout
        try:
            while True:
                listening = listening_ports(child.pid)
                if is_agent:
                    pids = set(_children(child.pid))
                    found = [port for port in sorted(listening) if _agent_pid(port) in pids]
                    if found:
                        self.ports[self.agent] = str(found[0])
                        return child
                elif held and all(int(self.ports[example]) in listening for example in held):
                    self.release(held)
                    return child
                elif not held and listening:
                    # A server whose port its configuration names: the holds it now listens on end.
                    self.release([example for example in self.holds if int(self.ports[example]) in listening])
                    return child
                if child.poll() is not None:
                    raise RuntimeError("ended with code %d before it listened: %s" % (child.returncode, line))
                if time.monotonic() > deadline:
                    raise RuntimeError("not listening on %s after %d s (it listens on %s): %s" % (
                        ", ".join(self.ports[example] for example in held) or "a port", timeout,
                        sorted(listening) or "none", line))
                time.sleep(0.1)
        except BaseException:
            stop(child)
            raise

    def release(self, examples):
        for example in examples:
            self.holds.pop(example).close()

    def close(self):
        for holder in self.holds.values():
            holder.close()
        self.holds.clear()


def stop(child, timeout=10):
    """Stops a server started by DemoPorts.start (its whole session) by its pid, also when held."""
    if child.poll() is None:
        try:
            os.killpg(child.pid, 18)  # SIGCONT: a held seeder
            os.killpg(child.pid, 15)
        except ProcessLookupError:
            pass
        try:
            child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, 9)
            child.wait()
