#!/usr/bin/python3
"""README.md and the operator's pages of docs/ followed top to bottom in
one shell, as a new user would.

walkthrough.py SOURCE BUILD

Every shell block (```sh, ```bash) of README.md, then of each page of PAGES
in the order the README lists them, runs in one bash, in order, and every
```python block with the system's Python between them; a block is left out
only where the line before it says <!-- walk-through: skip (why) -->, and
must still pass bash -n.  Before
the first block, ./run.sh of the source tree starts in the background, as
in the user's other terminal (on the build under test, with its token in
the test's directory), and the test waits for its banner.  What the test changes in the blocks, and
why:
  - 127.0.0.1:2345 and :8443 become free ports, so that the test meets no
    daemon or server a person runs on this machine;
  - `sudo` is the command itself when root runs the test (docs/recipes.md's
    "as root, leave out sudo");
  - the blocks run in a directory where `build` is the build under test,
    as they would at the top of the source tree, with HOME and TMPDIR in
    the test's directory.
Afterwards: run.sh's banner named the address the client used, run.sh
served the demo token alone, scripts/tls-certs.sh fails with openssl's
message under the engine configuration docs/recipes.md's nginx section wrote,
and SIGTERM ends run.sh with status 0.  Nothing the walk-through started
may be left running.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = re.compile(r"^\s*<!-- walk-through: skip \((.+)\) -->\s*$")
FENCE = re.compile(r"^(\s*)```(\w*)\s*$")
RUNNABLE = {"sh", "bash", "shell", "python"}
PIN = "1234"
# The README's walk-through, then the reference it points to, in its order:
# the pages after the README go on in the walk-through's shell.
PAGES = ["README.md", "docs/settings.md", "docs/client.md", "docs/recipes.md",
         "docs/tls.md", "docs/fleets.md", "docs/packaging.md"]


def blocks(readme):
    """(language, first line number, text, skip reason) of each fenced block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    found, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        indent, language = m.group(1), m.group(2)
        previous = next((l for l in reversed(lines[:i]) if l.strip()), "")
        skip = SKIP.match(previous)
        start, body = i + 1, []
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        found.append((language, start + 1, "\n".join(body), skip.group(1) if skip else None))
        i += 1
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def main():
    source, build = (os.path.abspath(a) for a in sys.argv[1:3])
    failures = []
    work = tempfile.mkdtemp(prefix="trv-readme.")
    os.chmod(work, 0o755)
    top = os.path.join(work, "top")
    for d in ("top", "home", "tmp"):
        os.mkdir(os.path.join(work, d))
    os.symlink(build, os.path.join(top, "build"))
    port, https_port = free_port(), free_port()

    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PKCS11_DAEMON_", "SSH_", "GNUTLS_")) and k not in ("OPENSSL_CONF", "PIN", "CLIENT")}
    env.update(HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"))

    # The script: each runnable block in order, its page and line kept for
    # the message of a failed command.
    script = ["set -eE -o pipefail",
              'trap \'echo "walk-through: $TRV_WALK_AT: exit status $? of: $BASH_COMMAND" >&2\' ERR',
              'if [ "$(id -u)" -eq 0 ]; then sudo() { "$@"; }; fi',
              # An agent of a walk-through that stopped half-way ends with it.
              'trap \'[ -z "${SSH_AGENT_PID:-}" ] || kill "$SSH_AGENT_PID" 2>/dev/null || true\' EXIT']
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    for page in PAGES[1:]:
        if f"]({page})" not in readme:
            failures.append(f"README.md does not point to {page}")
    runnable = [(page, language, line, text, skip) for page in PAGES
                for language, line, text, skip in blocks(os.path.join(source, page))
                if language in RUNNABLE]
    for page, language, line, text, skip in runnable:
        where = f"{page} line {line}"
        if skip:
            print(f"{where}: left out ({skip})")
            # A block left out must still be one a shell can read.
            if language != "python":
                check = subprocess.run(["bash", "-n"], input=text, text=True, stderr=subprocess.PIPE)
                if check.returncode != 0:
                    failures.append(f"{where}: not a shell block: {check.stderr}")
            continue
        text = text.replace("127.0.0.1:2345", f"127.0.0.1:{port}").replace(":8443", f":{https_port}")
        script.append(f"TRV_WALK_AT='{where}'; echo '=== {where}'")
        if language == "python":
            script.append(f"/usr/bin/python3 - <<'TRV_PYTHON_BLOCK'\n{text}\nTRV_PYTHON_BLOCK")
        else:
            script.append(text)
    script.append('echo "=== walked through"')
    script_path = os.path.join(work, "walkthrough.sh")
    with open(script_path, "w") as f:
        f.write("\n".join(script) + "\n")

    run_out = open(os.path.join(work, "run.out"), "w+")
    run = subprocess.Popen(
        [os.path.join(source, "run.sh")], cwd=top, stdin=subprocess.DEVNULL, stdout=run_out,
        stderr=subprocess.STDOUT, start_new_session=True,
        env=dict(env, TRV_BUILD_DIR=build, TRV_STATE_DIR=os.path.join(work, "var"),
                 PKCS11_DAEMON_SOCKET=f"tcp://127.0.0.1:{port}", PKCS11_DAEMON_LOG="info"))

    def run_log():
        run_out.flush()
        with open(run_out.name) as f:
            return f.read()

    try:
        if not wait_for(lambda: "Ctrl-C stops the daemon" in run_log() or run.poll() is not None, 240):
            failures.append("run.sh printed no banner")
        banner = run_log()
        expected = f"PKCS11_DAEMON_SOCKET=tcp://127.0.0.1:{port} pkcs11-tool"
        if expected not in banner:
            failures.append(f"run.sh's banner does not name tcp://127.0.0.1:{port}")
        elif banner.index("Listening on: ") > banner.index(expected):
            failures.append("run.sh printed its banner before the daemon listened")

        if not failures:
            walk = subprocess.run(["bash", script_path], cwd=top, env=env, input=PIN + "\n",
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
            print(walk.stdout)
            if walk.returncode != 0 or "=== walked through" not in walk.stdout:
                failures.append(f"the walk-through stopped (status {walk.returncode}; its output is above)")
            else:
                print(f"walked through {sum(walk.stdout.count(f'=== {p} line') for p in PAGES)} blocks")

            slots = subprocess.run(
                ["pkcs11-tool", "--module", os.path.join(build, "libtrv-rpc-client.so"), "-L"],
                env=dict(env, PKCS11_DAEMON_SOCKET=f"tcp://127.0.0.1:{port}"),
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30).stdout
            if slots.count("Slot ") != 1 or "token label        : demo" not in slots:
                failures.append(f"run.sh serves more than the demo token:\n{slots}")

            # The engine configuration of the nginx section, exported, must
            # make tls-certs.sh fail loudly, not leave empty certificates.
            confs = [os.path.join(d, "trv-nginx-openssl.cnf") for d, _, files in os.walk(env["TMPDIR"])
                     if "trv-nginx-openssl.cnf" in files]
            if confs:
                pki = os.path.join(work, "pki")
                certs = subprocess.run([os.path.join(source, "scripts", "tls-certs.sh"), pki],
                                       env=dict(env, OPENSSL_CONF=confs[0]), stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, timeout=60)
                empty = [n for n in os.listdir(pki) if n.endswith(".pem") and os.path.getsize(os.path.join(pki, n)) == 0] \
                    if os.path.isdir(pki) else []
                if certs.returncode == 0 or "could not make" not in certs.stdout or "error" not in certs.stdout or empty:
                    failures.append(f"tls-certs.sh under the engine's configuration: status {certs.returncode}, "
                                    f"empty {empty}:\n{certs.stdout}")
            else:
                failures.append("the nginx section wrote no trv-nginx-openssl.cnf")
    except subprocess.TimeoutExpired as e:
        failures.append(f"timed out: {e.cmd}\n{(e.output or '')[-6000:] if isinstance(e.output, str) else ''}")
    finally:
        # run.sh hands SIGTERM to the daemon and ends with its status.
        if run.poll() is None:
            os.kill(run.pid, signal.SIGTERM)
        try:
            status = run.wait(timeout=15)
            if status != 0:
                failures.append(f"run.sh ended with status {status} after SIGTERM")
        except subprocess.TimeoutExpired:
            failures.append("run.sh did not end after SIGTERM")
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        # Whatever the walk-through started and left behind (nginx, an agent)
        # is a failure, and is ended here.
        for d, _, files in os.walk(work):
            for name in files:
                if name == "nginx.pid":
                    try:
                        pid = int(open(os.path.join(d, name)).read())
                        os.kill(pid, signal.SIGQUIT)
                        failures.append(f"nginx ({pid}) was left running")
                    except (ValueError, ProcessLookupError):
                        pass
        if failures:
            print("--- run.sh", run_log()[-4000:], sep="\n")
        run_out.close()
        shutil.rmtree(work, ignore_errors=True)

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        sys.exit(1)
    print("the README walk-through passed")


if __name__ == "__main__":
    main()
