#!/usr/bin/env python3
"""The Debian package of the gateways, as an operator gets it.

  package_test.py BUILD_DIR

Checks the package's contents and metadata (dpkg-deb, lintian) and its units (systemd-analyze),
installs it on this machine, starts each gateway from its template unit's own command line (user,
working directory, environment and ExecStart read from the installed unit) against veksim and a
mosquitto broker on free loopback ports, sees each one work, then removes and purges the package.
Installing needs root: run as another user it reports itself skipped (status 77).
"""
import glob
import os
import pwd
import grp
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PACKAGE = "vek"
PROGRAMS = ["vekweb", "vekcoap", "vekmqtt", "veksim"]
GATEWAYS = ["vekweb", "vekcoap", "vekmqtt"]
UNITDIR = "/lib/systemd/system"
INSTANCE = "pkgtest"
INSTANCE_DIR = f"/etc/vek/{INSTANCE}"
CONFFILES = ["/etc/vek/vekcoap.yaml", "/etc/vek/vekmqtt.yaml", "/etc/vek/vekweb.yaml"]
SKIP = 77
WANTS = "/etc/systemd/system/multi-user.target.wants"
ENABLED = ["vekmqtt.service", f"vekweb@{INSTANCE}.service"]
# Libraries the programs link, which the Depends field must name.
EXTRA_DEPENDS = ["libssl3", "libnghttp2-14"]

# What the units must say, per gateway: the capability only vekweb needs, serial access only
# where a mode opens a serial line, and a restart policy that fits how the program ends.
UNIT_EXPECTED = {
    "vekweb": {"AmbientCapabilities": "CAP_NET_BIND_SERVICE", "serial": True,
               "Restart": "on-failure"},
    "vekcoap": {"AmbientCapabilities": None, "serial": False, "Restart": "on-failure"},
    "vekmqtt": {"AmbientCapabilities": None, "serial": True, "Restart": "always"},
}
# systemd-analyze security rates a unit's exposure from 0 (locked down) to 10; the units stay in
# its "OK" band, with room to spare.
MAX_EXPOSURE = 2.0


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def run(argv, timeout=60, check_status=True, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check_status and r.returncode != 0:
        raise Failure(f"{shlex.join(argv)}: status {r.returncode}\n{r.stdout}{r.stderr}")
    return r


def dpkg(args, timeout=120):
    """dpkg, waiting a bounded time while another package manager holds its lock."""
    for _ in range(60):
        r = run(["dpkg"] + args, timeout=timeout, check_status=False)
        if r.returncode == 2 and "lock" in r.stderr:
            time.sleep(1)
            continue
        if r.returncode != 0:
            raise Failure(f"dpkg {shlex.join(args)}: status {r.returncode}\n{r.stdout}{r.stderr}")
        return r
    raise Failure(f"dpkg {shlex.join(args)}: the dpkg lock stayed taken for a minute")


def purge():
    r = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check_status=False)
    if r.returncode == 0 and "not-installed" not in r.stdout:
        dpkg(["--purge", PACKAGE])


def free_ports(n):
    """n distinct loopback ports free for TCP, the last also free for UDP (the CoAP port)."""
    for _ in range(20):
        socks = []
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        ports = [s.getsockname()[1] for s in socks]
        for s in socks:
            s.close()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind(("0.0.0.0", ports[-1]))
            return ports
        except OSError:
            continue
        finally:
            u.close()
    raise Failure("no free ports")


class Proc:
    """A process of the test, its output in a file; ended by its pid."""

    def __init__(self, name, argv, logdir, cwd=None):
        self.name = name
        self.argv = argv
        self.log = os.path.join(logdir, name + ".log")
        with open(self.log, "wb") as out:
            self.p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, cwd=cwd)

    def output(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, text, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return
            if self.p.poll() is not None:
                raise Failure(f"{self.name} ended with status {self.p.returncode}:\n{self.output()}")
            time.sleep(0.05)
        raise Failure(f"{self.name}: no {text!r} within {seconds} s:\n{self.output()}")

    def wait_exit(self, seconds=10):
        try:
            return self.p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failure(f"{self.name} still runs after {seconds} s:\n{self.output()}")

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


# ---- units


def read_unit(path, instance=None):
    """Settings of a unit file as lists of values per key, the instance specifiers filled in, and
    the environment its Environment= lines set."""
    settings, env = {}, {}
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;[":
                continue
            key, _, value = line.partition("=")
            if instance is not None:
                value = value.replace("%i", instance).replace("%I", instance)
            check("%" not in value, f"{path}: specifier the test does not know: {line}")
            if key == "Environment":
                for word in shlex.split(value):
                    k, _, v = word.partition("=")
                    env[k] = v
            settings.setdefault(key, []).append(value)
    return settings, env


def exec_argv(settings, env):
    """ExecStart as systemd runs it: "${NAME}" is one word, the variable's value."""
    check(len(settings.get("ExecStart", [])) == 1, "one ExecStart per unit")
    argv = []
    for word in shlex.split(settings["ExecStart"][0]):
        m = re.fullmatch(r"\$\{(\w+)\}", word)
        if m:
            check(m.group(1) in env, f"ExecStart uses ${{{m.group(1)}}}, which the unit does not set")
            argv.append(env[m.group(1)])
        else:
            check("$" not in word, f"ExecStart word the test cannot expand: {word}")
            argv.append(word)
    return argv


def one(settings, key):
    v = settings.get(key)
    return v[-1] if v else None


def check_unit_settings(unit, prog, settings):
    exp = UNIT_EXPECTED[prog]
    check(one(settings, "User") == "vek", f"{unit}: User is not vek")
    for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                       ("ProtectHome", "yes"), ("PrivateTmp", "yes"), ("DevicePolicy", "closed"),
                       ("StandardOutput", "journal"), ("Restart", exp["Restart"])]:
        check(one(settings, key) == value, f"{unit}: {key} is {one(settings, key)}, not {value}")
    check(one(settings, "RestrictAddressFamilies") == "AF_INET AF_INET6 AF_UNIX",
          f"{unit}: RestrictAddressFamilies is {one(settings, 'RestrictAddressFamilies')}")
    check(one(settings, "AmbientCapabilities") == exp["AmbientCapabilities"],
          f"{unit}: AmbientCapabilities is {one(settings, 'AmbientCapabilities')}")
    check("2" in (one(settings, "RestartPreventExitStatus") or "").split(),
          f"{unit}: a configuration error (status 2) would be restarted")
    allowed = settings.get("DeviceAllow", [])
    if exp["serial"]:
        check("char-ttyS rw" in allowed and one(settings, "SupplementaryGroups") == "dialout",
              f"{unit}: no serial line access")
    else:
        check(not allowed and one(settings, "SupplementaryGroups") is None,
              f"{unit}: device access it does not need")


# ---- the parts of the test


def check_package_file(deb, build):
    binary = os.path.join(build, "vekweb", "vekweb")
    check(os.path.getmtime(deb) >= os.path.getmtime(binary),
          f"{deb} is older than {binary}: run scripts/package.sh")

    info = run(["dpkg-deb", "-I", deb]).stdout
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.M))
    check(fields.get("Package") == PACKAGE, f"Package field: {fields.get('Package')}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    check(fields.get("Architecture") == arch, f"Architecture field: {fields.get('Architecture')}")
    depends = fields.get("Depends", "")
    for dep in ["libc6", "adduser"] + EXTRA_DEPENDS:
        check(dep in depends, f"Depends lacks {dep}: {depends}")
    ctrl = tempfile.mkdtemp(prefix="vek-pkg-ctrl.")
    try:
        run(["dpkg-deb", "-e", deb, ctrl])
        with open(os.path.join(ctrl, "conffiles")) as f:
            conffiles = sorted(f.read().split())
        for s in ["postinst", "prerm", "postrm"]:
            check(os.access(os.path.join(ctrl, s), os.X_OK), f"maintainer script {s} missing")
    finally:
        shutil.rmtree(ctrl)
    check(conffiles == CONFFILES, f"conffiles: {conffiles}")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    entries = {}
    for line in listing:
        parts = line.split(None, 5)
        name = parts[5].split(" -> ")[0]
        entries[name.lstrip(".").rstrip("/") or "/"] = (parts[0], parts[1])
    expected = {f"/usr/bin/{p}": "-rwxr-xr-x" for p in PROGRAMS}
    expected.update({f"{UNITDIR}/{g}{i}.service": "-rw-r--r--" for g in GATEWAYS for i in ["", "@"]})
    expected.update({c: "-rw-r--r--" for c in CONFFILES})
    expected.update({f"/usr/share/doc/{PACKAGE}/{d}": "-rw-r--r--"
                     for d in ["copyright", "changelog.Debian.gz", "installation.md"]})
    expected["/usr/share/vek/www/index.html"] = "-rw-r--r--"
    expected["/usr/lib/vek/vek-mqtt-tls.so"] = "-rw-r--r--"
    for path, mode in expected.items():
        check(path in entries, f"the package lacks {path}")
        check(entries[path] == (mode, "root/root"),
              f"{path}: {entries[path]}, not {mode} root/root")
    for path, (mode, owner) in entries.items():
        check(owner == "root/root", f"{path} belongs to {owner}")
        check(path == "/" or path.split("/")[1] in ["usr", "etc", "lib"], f"unexpected {path}")
        check("/usr/local" not in path and "build" not in path, f"unexpected {path}")
    sources = sorted(os.path.relpath(os.path.join(d, f), "www")
                     for d, _, files in os.walk("www") for f in files)
    shipped = sorted(p[len("/usr/share/vek/www/"):] for p, (m, _) in entries.items()
                     if p.startswith("/usr/share/vek/www/") and m.startswith("-"))
    check(sources == shipped, f"monitor site: shipped {shipped}, source has {sources}")
    return entries


def start_lintian(deb, tmp):
    """lintian takes longest of all: it runs while the package is tried out."""
    return Proc("lintian", ["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0",
                            deb], tmp)


def check_lintian(lintian):
    status = lintian.wait_exit(240)
    check(status == 0, f"lintian (status {status}):\n{lintian.output()}")


def check_installed_files(entries):
    user = pwd.getpwnam("vek")
    check(user.pw_uid < 1000, "vek is not a system user")
    check(user.pw_shell.endswith("nologin") or user.pw_shell.endswith("false"),
          f"vek has the shell {user.pw_shell}")
    check("vek" in grp.getgrnam("dialout").gr_mem, "vek is not in the group dialout")
    st = os.stat("/etc/vek/vekmqtt.yaml")
    check(st.st_mode & 0o777 == 0o640 and st.st_gid == grp.getgrnam("vek").gr_gid,
          "/etc/vek/vekmqtt.yaml (may hold a password) is not 0640 root:vek")
    for path, (mode, _) in entries.items():
        check(os.path.lexists(path), f"{path} was not installed")


def reinstall_keeps_configuration(deb):
    """Installing again (an upgrade does the same) runs postinst again and keeps a changed file."""
    with open("/etc/vek/vekweb.yaml", "a") as f:
        f.write("# changed by the operator\n")
    dpkg(["--install", deb])
    with open("/etc/vek/vekweb.yaml") as f:
        check(f.read().endswith("# changed by the operator\n"), "reinstalling replaced vekweb.yaml")
    check_installed_files({})


def check_units():
    units = [f"{UNITDIR}/{g}{i}.service" for g in GATEWAYS for i in ["", "@"]]
    for g in GATEWAYS:
        plain, plain_env = read_unit(f"{UNITDIR}/{g}.service")
        templ, templ_env = read_unit(f"{UNITDIR}/{g}@.service", INSTANCE)
        check_unit_settings(f"{g}.service", g, plain)
        check_unit_settings(f"{g}@.service", g, templ)
        a, b = exec_argv(plain, plain_env), exec_argv(templ, templ_env)
        check(a[0] == f"/usr/bin/{g}", f"{g}.service runs {a[0]}")
        check(a == [w.replace(INSTANCE_DIR, "/etc/vek") for w in b],
              f"{g}: the units differ beyond the configuration directory: {a} {b}")
        check(a[-2:] == ["--cfgpath", "/etc/vek"], f"{g}.service: {a}")
        check(one(templ, "AssertPathIsDirectory") == INSTANCE_DIR,
              f"{g}@.service does not insist on its directory")
    # Instances are verified by name, through the installed template.
    names = [f"{g}@{INSTANCE}.service" for g in GATEWAYS]
    r = run(["systemd-analyze", "verify", "--man=no"] + units + names, check_status=False)
    check(r.returncode == 0 and not r.stderr.strip(), f"systemd-analyze verify:\n{r.stdout}{r.stderr}")
    for u in units:
        r = run(["systemd-analyze", "security", "--offline=yes", "--no-pager",
                 f"--threshold={MAX_EXPOSURE * 10:.0f}", u], check_status=False)
        m = re.search(r"Overall exposure level for \S+: ([\d.]+)", r.stdout)
        check(m is not None and float(m.group(1)) <= MAX_EXPOSURE and r.returncode == 0,
              f"{u}: exposure above {MAX_EXPOSURE}:\n{r.stdout[-400:]}{r.stderr}")


def check_example_configuration(tmp):
    """The shipped files read: a broken one would stop the units at once with status 2."""
    for g in GATEWAYS:
        d = os.path.join(tmp, "config-" + g)
        os.mkdir(d)
        r = run([f"/usr/bin/{g}", "config", "--cfgpath", "/etc/vek"], cwd=d, check_status=False)
        check(r.returncode == 0, f"{g} config with /etc/vek: status {r.returncode}\n{r.stdout}{r.stderr}")
        written = open(os.path.join(d, g + ".yaml")).read()
        check("cfgpath: /etc/vek" in written, f"{g} did not read /etc/vek:\n{written}")
    check("hport: 80" in open(os.path.join(tmp, "config-vekweb", "vekweb.yaml")).read(),
          "vekweb.yaml example lost its hport")


def unit_command(g):
    """How the template unit runs the gateway for the test's instance: argv, working directory,
    and the user, as setpriv switches to it."""
    settings, env = read_unit(f"{UNITDIR}/{g}@.service", INSTANCE)
    argv = exec_argv(settings, env)
    user = one(settings, "User")
    group = one(settings, "Group")
    wrapped = ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups", "--"] + argv
    return wrapped, one(settings, "WorkingDirectory") or "/"


def check_gateways(tmp, procs):
    broker, bus, web, http, coap = free_ports(5)
    with open(os.path.join(tmp, "mosquitto.conf"), "w") as f:
        f.write(f"listener {broker} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                "log_dest stderr\n")
    mosq = Proc("mosquitto", ["mosquitto", "-c", os.path.join(tmp, "mosquitto.conf")], tmp)
    procs.append(mosq)
    mosq.wait_for("running")
    sim = Proc("veksim", ["/usr/bin/veksim", "--listen", f"127.0.0.1:{bus}"], tmp, cwd=tmp)
    procs.append(sim)
    sim.wait_for(f"listening on 127.0.0.1:{bus}")

    os.makedirs(INSTANCE_DIR)
    configs = {
        "vekweb": f"turl: 127.0.0.1\ntport: {bus}\nhport: {web}\n",
        "vekcoap": f"turl: 127.0.0.1\ntport: {bus}\nhport: {http}\ncport: {coap}\n",
        "vekmqtt": f"turl: 127.0.0.1\ntport: {bus}\nmurl: 127.0.0.1\nmport: {broker}\n",
    }
    for g, text in configs.items():
        path = os.path.join(INSTANCE_DIR, g + ".yaml")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o640)
        os.chown(path, 0, grp.getgrnam("vek").gr_gid)

    sub = Proc("mosquitto_sub", ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker),
                                 "-t", "kivo/#", "-v", "-C", "1", "-W", "20"], tmp)
    procs.append(sub)
    gw = {}
    for g in GATEWAYS:
        argv, cwd = unit_command(g)
        gw[g] = Proc(g, argv, tmp, cwd=cwd)
        procs.append(gw[g])
    gw["vekweb"].wait_for("http server started")
    gw["vekcoap"].wait_for("http server started")

    # vekweb: the monitor site, found through the unit's working directory.
    r = run(["curl", "-sS", "--max-time", "5", f"http://127.0.0.1:{web}/"], check_status=False)
    with open("/usr/share/vek/www/index.html") as f:
        check(r.returncode == 0 and r.stdout == f.read(),
              f"vekweb GET /: {r.returncode} {r.stdout[:200]}{r.stderr}\n{gw['vekweb'].output()}")

    # vekcoap: HTTP and CoAP to veksim's CoAP device.
    r = run(["curl", "-sS", "--max-time", "5", "-w", "\n%{http_code}",
             f"http://127.0.0.1:{http}/1.3.4/temp"], check_status=False)
    check(r.returncode == 0 and r.stdout.endswith("\n200") and len(r.stdout) > 4,
          f"vekcoap HTTP GET: {r.returncode} {r.stdout!r}{r.stderr}\n{gw['vekcoap'].output()}")
    coap_client = shutil.which("coap-client") or "coap-client-notls"
    r = run([coap_client, "-B", "5", "-m", "get", f"coap://127.0.0.1:{coap}/1.3.4/temp"],
            check_status=False, timeout=15)
    check(r.returncode == 0 and r.stdout.strip(),
          f"vekcoap CoAP GET: {r.returncode} {r.stdout!r}{r.stderr}\n{gw['vekcoap'].output()}")

    # vekmqtt: veksim's readings reach the broker.
    check(sub.wait_exit(20) == 0, f"nothing published:\n{sub.output()}\n{gw['vekmqtt'].output()}")
    check(re.match(r"kivo/\S+ ", sub.output()), f"mosquitto_sub: {sub.output()!r}")

    # The restart policies rest on how each gateway ends with its bus link: vekweb and vekcoap
    # with status 1 (Restart=on-failure), vekmqtt's client mode with 0 (hence Restart=always).
    sim.stop()
    for g, status in [("vekweb", 1), ("vekcoap", 1), ("vekmqtt", 0)]:
        got = gw[g].wait_exit(10)
        check(got == status, f"{g} ended with {got} when its bus link ended, not {status}:\n"
              f"{gw[g].output()}")

    # A broken configuration file ends the gateway with the status the units never restart.
    with open(os.path.join(INSTANCE_DIR, "vekcoap.yaml"), "w") as f:
        f.write("hport: [\n")
    argv, cwd = unit_command("vekcoap")
    broken = Proc("vekcoap-broken", argv, tmp, cwd=cwd)
    procs.append(broken)
    check(broken.wait_exit(10) == 2 and "Fatal error config file" in broken.output(),
          f"vekcoap with a broken file:\n{broken.output()}")


def enable_units():
    """What an operator does after installing; the links must go with the purge."""
    run(["systemctl", "enable"] + ENABLED)
    for u in ENABLED:
        check(os.path.islink(f"{WANTS}/{u}"), f"systemctl enable {u} made no link")


def check_remove_and_purge(entries):
    shutil.rmtree(INSTANCE_DIR)
    dpkg(["--remove", PACKAGE])
    for path, (mode, _) in entries.items():
        if path in CONFFILES:
            check(os.path.exists(path), f"dpkg -r removed the configuration {path}")
        elif mode.startswith("-") or path.startswith("/usr/share/vek"):
            check(not os.path.lexists(path), f"dpkg -r left {path}")
    dpkg(["--purge", PACKAGE])
    for u in ENABLED:
        check(not os.path.lexists(f"{WANTS}/{u}"), f"dpkg -P left the link of the enabled {u}")
    if os.path.exists("/etc/vek"):
        raise Failure(f"dpkg -P left /etc/vek: {os.listdir('/etc/vek')}")
    check(not os.path.exists(f"/usr/share/doc/{PACKAGE}"), "dpkg -P left the documentation")


T0 = time.monotonic()


def ok(step):
    print(f"ok   {time.monotonic() - T0:5.1f} s  {step}", flush=True)


def main():
    build = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("SKIPPED: installing the package needs root")
        return SKIP
    debs = sorted(glob.glob(os.path.join(build, f"{PACKAGE}_*.deb")), key=os.path.getmtime)
    if not debs:
        print(f"FAILED: no {PACKAGE}_*.deb in {build}: run scripts/package.sh")
        return 1
    deb = debs[-1]
    os.chdir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

    tmp = tempfile.mkdtemp(prefix="vek-pkg-test.")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        lintian = start_lintian(deb, tmp)
        procs.append(lintian)
        entries = check_package_file(deb, build)
        ok(f"package contents and metadata ({deb})")
        if os.path.isdir(INSTANCE_DIR):
            shutil.rmtree(INSTANCE_DIR)
        purge()
        dpkg(["--install", deb])
        check_installed_files(entries)
        reinstall_keeps_configuration(deb)
        ok("dpkg -i (twice), the system user and the installed files")
        check_units()
        enable_units()
        ok("units (settings, systemd-analyze verify and security)")
        check_example_configuration(tmp)
        ok("example configuration reads")
        check_gateways(tmp, procs)
        ok("gateways from their units' command lines against veksim and mosquitto")
        for p in procs:
            if p is not lintian:
                p.stop()
        check_remove_and_purge(entries)
        ok("dpkg -r keeps only the configuration, dpkg -P removes it")
        check_lintian(lintian)
        ok("lintian")
        print(f"passed in {time.monotonic() - T0:.1f} s")
        return 0
    except (Failure, subprocess.TimeoutExpired) as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        for p in procs:
            p.stop()
        if os.path.isdir(INSTANCE_DIR):
            shutil.rmtree(INSTANCE_DIR)
        try:
            purge()
        except Failure as e:
            print(f"cleaning up: {e}")
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
