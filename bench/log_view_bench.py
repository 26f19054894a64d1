"""Log view cost: 300 images of 256 x 256 over one association (gdcmscu --store), sent to
the real window under Xvfb with the Log tab on screen, with the Incoming Studies tab on
screen, and to `keldrin --headless`. Debug is on (the defaults), so every image writes its
progress and dump lines to the log. Bounds: Log tab at most 1.2x the grid tab and at
most 1.5x headless. Prints the median of KELDRIN_BENCH_ROUNDS rounds (default 3).

Needs Xvfb, icewm (a window manager, to take the start-up Configure box away with a key
press), xdotool and gdcmscu; skipped when one is missing."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server_store_bench as store  # noqa: E402

COUNT = int(os.environ.get("KELDRIN_BENCH_IMAGES", "300"))
ROUNDS = int(os.environ.get("KELDRIN_BENCH_ROUNDS", "3"))


def make_images(directory):
    os.makedirs(directory, exist_ok=True)
    study = store.datasets.generate_uid(store.datasets.ROOT)
    files = []
    for n in range(COUNT):
        ds = store.datasets.make_dataset("MR", study_uid=study, number=n + 1, rows=256,
                                         columns=256, odd_lengths=False)
        files.append(store.datasets.save(ds, os.path.join(directory, "mr%03d.dcm" % n)))
    return files


def window_state(config_home, settings_path, tab):
    """The per-user window state the program reads with RememberWindow=TRUE."""
    group = "settings-" + hashlib.sha1(settings_path.encode()).hexdigest()[:16]
    os.makedirs(os.path.join(config_home, "Keldrin"), exist_ok=True)
    with open(os.path.join(config_home, "Keldrin", "window.ini"), "w") as f:
        f.write("[%s]\ntab=%s\n" % (group, tab))


def xdotool(env, *args):
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                          env=env).stdout


def run_window(workdir, files, tab, env):
    cmd, cwd, port, out, suffix = store.keldrin(workdir, files, {"RememberWindow": "TRUE"})
    window_state(env["XDG_CONFIG_HOME"], os.path.join(cwd, "Keldrin.ini"), tab)
    cmd = [cmd[0]]  # the window, not --headless

    def ready(receiver):
        # The Configure box comes first; Return closes it, then the main window shows.
        deadline = time.time() + 20
        while time.time() < deadline:
            box = xdotool(env, "search", "--onlyvisible", "--name", "^Configure Keldrin$").split()
            if box:
                xdotool(env, "windowactivate", "--sync", box[0])
                xdotool(env, "key", "--window", box[0], "Return")
            main = xdotool(env, "search", "--onlyvisible", "--name", "^Keldrin, Version").split()
            if main and not box:
                time.sleep(0.5)  # painted
                return
            time.sleep(0.1)
        raise RuntimeError("the window did not come up")

    return store.run_receiver("window, %s tab" % tab, cmd, cwd, port, files, out, suffix,
                              env=env, ready=ready)


def main():
    for tool in ("gdcmscu", "Xvfb", "icewm", "xdotool"):
        if shutil.which(tool) is None:
            print("log_view_bench: %s is not installed; skipped" % tool)
            return 0
    exe = os.path.join(store.BUILD, "keldrin")
    if not os.path.exists(exe):
        print("log_view_bench: no keldrin in %s; skipped" % store.BUILD)
        return 0
    work = tempfile.mkdtemp(prefix="keldrin-logbench-")
    display = ":%d" % (200 + os.getpid() % 300)
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1400x900x24", "-nolisten", "tcp"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display, XDG_CONFIG_HOME=os.path.join(work, "config"))
    env.pop("QT_QPA_PLATFORM", None)
    env.pop("WAYLAND_DISPLAY", None)
    time.sleep(1)
    wm = subprocess.Popen(["icewm"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        files = make_images(os.path.join(work, "images"))
        names = ("window, Log tab", "window, Incoming Studies tab", "headless")
        rounds = {name: [] for name in names}
        for r in range(ROUNDS):
            rounds[names[0]].append(run_window(os.path.join(work, "log%d" % r), files, "Log", env))
            rounds[names[1]].append(
                run_window(os.path.join(work, "grid%d" % r), files, "Incoming Studies", env))
            cmd, cwd, port, out, suffix = store.keldrin(os.path.join(work, "headless%d" % r),
                                                        files, {})
            rounds[names[2]].append(store.run_receiver(names[2], cmd, cwd, port, files, out,
                                                       suffix))
        results = {}
        for name in names:
            runs = sorted(rounds[name], key=lambda x: x["seconds"])
            results[name] = runs[len(runs) // 2]
        print("%d MR images of 256 x 256, one association, gdcmscu --store, Debug on; "
              "median of %d rounds, Xvfb 1400x900" % (len(files), ROUNDS))
        print("%-30s %8s %9s %12s %7s" % ("receiver", "seconds", "images/s", "receiver CPU",
                                          "stored"))
        for name in names:
            x = results[name]
            print("%-30s %8.2f %9.1f %11.2fs %7d" % (name, x["seconds"], len(files) / x["seconds"],
                                                    x["receiver_cpu"], x["stored"]))
        log, grid, headless = (results[n]["seconds"] for n in names)
        print("Log tab / grid tab: %.2f (bound 1.20); Log tab / headless: %.2f (bound 1.50)"
              % (log / grid, log / headless))
        stored = all(results[n]["stored"] == len(files) for n in names)
        return 0 if stored and log <= 1.2 * grid and log <= 1.5 * headless else 1
    finally:
        wm.terminate()
        xvfb.terminate()
        wm.wait()
        xvfb.wait()
        if not os.environ.get("KELDRIN_BENCH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
