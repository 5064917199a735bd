#!/usr/bin/python3
"""The installed application, away from the source and build folders.

  install_test.py install BUILD SOURCE   `cmake --install` into a temporary DESTDIR, the prefix moved to
                                         another folder, then run from there
  install_test.py package BUILD SOURCE   the Debian package made by CPack: its file list against the
                                         install's, its contents unpacked and run the same way, apt's
                                         resolution of its dependencies (simulated) and lintian

"Run from there" happens in a mount namespace of its own where the source and build folders are hidden
under empty file systems, from a working folder of the test, with HOME, XDG folders and PATH of the test:
the installed drelm-gen draws one picture with the installed default model; the installed TALVORA starts
under Xvfb and draws one picture through its page (the agent connector's call of the page's drawing
tool); desktop-file-validate and appstreamcli validate check the installed desktop entry and metadata.
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

PREFIX = "/usr"  # the package's prefix; the install uses the same so that the two lists compare
PROMPT = "a red circle"


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def run(args, **kw):
    print("+ " + " ".join(args), flush=True)
    return subprocess.run(args, **kw)


def files_under(root):
    """Every file and link below `root`, as paths relative to it."""
    out = set()
    for folder, dirs, names in os.walk(root):
        for n in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            out.add(os.path.relpath(os.path.join(folder, n), root))
    return out


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- inside the namespace: only the installed prefix is used


def check_versions(prefix):
    for program in ("drelm-gen", "TALVORA"):
        r = subprocess.run([os.path.join(prefix, "bin", program), "--version"], capture_output=True, text=True)
        words = r.stdout.split()
        if r.returncode != 0 or len(words) != 2 or words[0] != program or not words[1][0].isdigit():
            fail(f"{program} --version printed {r.stdout!r} (status {r.returncode})")
        # --help lists the options and gives an example that names the program
        r = subprocess.run([os.path.join(prefix, "bin", program), "--help"], capture_output=True, text=True)
        if r.returncode != 0 or "--version" not in r.stdout or "--help" not in r.stdout or \
                not any(line.strip().startswith(("echo ", program)) for line in r.stdout.splitlines()):
            fail(f"{program} --help printed {r.stdout!r} (status {r.returncode})")
    # how the LibreOffice entry comes to each user is in the documentation
    readme = os.path.join(prefix, "share/doc/talvora/README.LibreOffice")
    if not os.path.isfile(readme) or "Edit Picture in TALVORA" not in open(readme, encoding="utf-8").read():
        fail("share/doc/talvora/README.LibreOffice is missing or does not name the entry")


def draw_with_engine(prefix, work):
    model = os.path.join(prefix, "share/talvora/models/text-to-image/drelm-default-sd1.safetensors")
    out = os.path.join(work, "engine.png")
    job = {"id": "a", "no_init": True, "w": 64, "h": 64, "prompt": PROMPT, "steps": 4, "cfg": 7, "seed": 1, "out": out}
    p = subprocess.Popen([os.path.join(prefix, "bin/drelm-gen"), "--config", json.dumps({"model": model})],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    p.stdin.write(json.dumps(job) + "\n")
    p.stdin.flush()
    events = []
    deadline = time.time() + 300
    for line in p.stdout:  # the input stays open until the job has ended
        ev = json.loads(line)
        events.append(ev["ev"])
        if ev["ev"] in ("done", "error") or time.time() > deadline:
            break
    p.stdin.close()
    p.wait(60)
    if not events or events[-1] != "done":
        fail(f"the installed engine did not draw: events {events}, log {p.stderr.read()[-2000:]}")
    if png_size(out) != (64, 64):
        fail(f"the engine's picture {out} is not a 64 x 64 PNG")


def call(port, token, name, arguments, timeout):
    body = json.dumps({"name": name, "input": arguments}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/talvora/call", data=body, method="POST",
                                 headers={"Content-Type": "application/json", "Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return json.loads(r.read())


def draw_in_window(prefix, work, env):
    port = free_port()
    env = dict(env, TALVORA_CONNECTOR_PORT=str(port))
    log = open(os.path.join(work, "talvora.log"), "wb")
    app = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1440x900x24", os.path.join(prefix, "bin/TALVORA")],
                           env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        token_file = os.path.join(env["XDG_RUNTIME_DIR"], "TALVORA/connector-token")
        deadline = time.time() + 120
        status = None
        while time.time() < deadline and app.poll() is None:
            try:
                with open(token_file) as f:
                    token = f.read().strip()
                status = call(port, token, "talvora_status", {}, 30)
                if status.get("ok"):
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.5)
        if not status or not status.get("ok"):
            fail(f"the installed TALVORA's page did not answer (status {status}, exit {app.poll()})")
        drawn = call(port, token, "talvora_draw_prompt",
                     {"prompt": PROMPT, "steps": 4, "seed": 1, "width": 64, "height": 64}, 300)
        if drawn.get("ok") is not True or drawn.get("width") != 64 or drawn.get("height") != 64:
            fail(f"the page's drawing failed: {drawn}")
        after = call(port, token, "talvora_status", {}, 30)
        if not after.get("open") or after.get("width") != 64:
            fail(f"the drawn picture is not open in the window: {after}")
    finally:
        os.killpg(app.pid, 15)
        try:
            app.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, 9)
            app.wait()
        log.close()


def validate_desktop_files(prefix):
    desktop = os.path.join(prefix, "share/applications/talvora.desktop")
    r = run(["desktop-file-validate", desktop], capture_output=True, text=True)
    if r.returncode != 0 or r.stdout.strip():
        fail(f"desktop-file-validate: {r.stdout}{r.stderr}")
    with open(desktop) as f:
        entry = f.read()
    for need in ("Categories=Graphics;", "x-scheme-handler/talvora;", "image/png;", "Icon=talvora"):
        if need not in entry:
            fail(f"the desktop entry lacks {need}")
    metainfo = os.path.join(prefix, "share/metainfo/com.ossel.brume.metainfo.xml")
    r = run(["appstreamcli", "validate", "--no-net", metainfo], capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"appstreamcli validate: {r.stdout}{r.stderr}")
    icons = os.path.join(prefix, "share/icons/hicolor")
    for size in (16, 32, 48, 64, 128, 256):
        if png_size(os.path.join(icons, f"{size}x{size}/apps/talvora.png")) != (size, size):
            fail(f"the {size} px icon is missing or of another size")
    if not os.path.isfile(os.path.join(icons, "scalable/apps/talvora.svg")):
        fail("the scalable icon is missing")


def inside(prefix, work):
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "run")
    elsewhere = os.path.join(work, "elsewhere")
    for d in (home, elsewhere):
        os.makedirs(d, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    os.chdir(elsewhere)
    env = {"PATH": os.path.join(prefix, "bin") + ":/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": runtime,
           "XDG_DATA_HOME": os.path.join(home, ".local/share"), "XDG_STATE_HOME": os.path.join(home, ".local/state"),
           "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
           "LANG": "C.UTF-8"}
    os.environ.clear()
    os.environ.update(env)
    check_versions(prefix)
    validate_desktop_files(prefix)
    draw_with_engine(prefix, work)
    draw_in_window(prefix, work, env)
    print("the installed programs ran from " + prefix, flush=True)


# ---- outside: installing, packaging, and the namespace


def run_hidden(prefix, work, hidden):
    """Runs this script's `inside` part with `hidden` folders covered by empty file systems."""
    script = os.path.join(work, "install_test.py")
    shutil.copy(__file__, script)  # the source folder is about to disappear
    mounts = " && ".join(f"mount -t tmpfs -o size=1m none '{h}'" for h in hidden)
    namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--map-root-user", "--mount"]
    r = run(namespace + ["sh", "-c", f"{mounts} && exec '{sys.executable}' '{script}' inside '{prefix}' '{work}'"])
    if r.returncode != 0:
        fail(f"the installed programs failed away from the source and build folders (status {r.returncode})")


def hidden_folders(build, source):
    folders = {os.path.realpath(source), os.path.realpath(build)}
    # A folder below another is hidden with it.
    return sorted(f for f in folders if not any(f != g and f.startswith(g + os.sep) for g in folders))


def install_into(build, destdir):
    env = dict(os.environ, DESTDIR=destdir)
    r = run(["cmake", "--install", build, "--prefix", PREFIX], env=env, stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        fail("cmake --install failed")
    return os.path.join(destdir, PREFIX.lstrip("/"))


def test_install(build, source, work):
    installed = install_into(build, os.path.join(work, "stage"))
    files = files_under(installed)
    for need in ("bin/TALVORA", "bin/drelm-gen", "share/talvora/web/index.html", "share/talvora/TALVORA Connector.mcpb",
                 "share/talvora/office/talvora_office_runner.py", "share/talvora/office/addin/talvora_fenk.py",
                 "share/talvora/models/text-to-image/model.json", "share/talvora/models/upscale/model.json",
                 "share/applications/talvora.desktop"):
        if need not in files:
            fail(f"the install lacks {need}")
    # A user's prefix somewhere else: the whole tree moved, nothing left at the staged place.
    moved = os.path.join(work, "somewhere", "talvora")
    os.makedirs(os.path.dirname(moved))
    shutil.move(installed, moved)
    run_hidden(moved, work, hidden_folders(build, source))


def test_package(build, source, work):
    out = os.path.join(work, "package")
    r = run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
            stdout=subprocess.DEVNULL)
    debs = [os.path.join(out, f) for f in os.listdir(out) if f.startswith("talvora_") and f.endswith(".deb")] \
        if os.path.isdir(out) else []
    if r.returncode != 0 or len(debs) != 1:
        fail(f"cpack made no single talvora_*.deb (status {r.returncode}, {debs})")
    deb = debs[0]

    listing = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True, check=True).stdout
    packaged = set()
    for line in listing.splitlines():
        name = line.split(None, 5)[5]
        if line.startswith("l"):
            name = name.split(" -> ")[0]
        elif line.startswith("d"):
            continue
        packaged.add(os.path.relpath(name, "." + PREFIX))
    installed = files_under(install_into(build, os.path.join(work, "stage")))
    if packaged != installed:
        fail(f"the package and the install differ: only packaged {sorted(packaged - installed)}, "
             f"only installed {sorted(installed - packaged)}")
    shutil.rmtree(os.path.join(work, "stage"))

    fields = subprocess.run(["dpkg-deb", "--field", deb, "Depends", "Recommends"], capture_output=True, text=True,
                            check=True).stdout
    depends = next((l for l in fields.splitlines() if l.startswith("Depends:")), "")
    recommends = next((l for l in fields.splitlines() if l.startswith("Recommends:")), "")
    for need in ("libgtk-4-1", "libwebkitgtk-6.0-4", "python3"):
        if need not in depends:
            fail(f"the package does not depend on {need}: {depends}")
    if "libreoffice" in depends or "libreoffice-impress" not in recommends:
        fail(f"LibreOffice is to be recommended, not required: {depends} / {recommends}")

    r = run(["apt-get", "install", "--simulate", "-q", deb], capture_output=True, text=True)
    if r.returncode != 0 or "Inst talvora" not in r.stdout:
        fail(f"apt-get install --simulate did not resolve the package: {r.stdout[-3000:]}{r.stderr[-3000:]}")

    r = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb], capture_output=True, text=True)
    errors = [l for l in r.stdout.splitlines() if l.startswith("E:")]
    print(r.stdout, flush=True)
    if errors or r.returncode != 0:
        fail(f"lintian reports errors (status {r.returncode}): {errors} {r.stderr[-2000:]}")

    unpacked = os.path.join(work, "unpacked")
    run(["dpkg-deb", "-x", deb, unpacked], check=True)
    os.remove(deb)
    run_hidden(os.path.join(unpacked, PREFIX.lstrip("/")), work, hidden_folders(build, source))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "inside":
        return inside(sys.argv[2], sys.argv[3])
    if len(sys.argv) != 4 or sys.argv[1] not in ("install", "package"):
        sys.exit(__doc__)
    mode, build, source = sys.argv[1], os.path.realpath(sys.argv[2]), os.path.realpath(sys.argv[3])
    for tool in ("unshare", "xvfb-run", "desktop-file-validate", "appstreamcli") + \
            (("cpack", "dpkg-deb", "apt-get", "lintian") if mode == "package" else ()):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed", flush=True)
            sys.exit(77)
    work = tempfile.mkdtemp(prefix=f"talvora-{mode}-", dir="/tmp")
    try:
        (test_install if mode == "install" else test_package)(build, source, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok", flush=True)


if __name__ == "__main__":
    main()
