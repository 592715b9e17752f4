#!/usr/bin/env python3
"""Headless runs under a real memory limit, and their peaks against the program's own estimate.

For each case this makes its audio with sox, then:
  limit: finds the smallest cgroup v1 memory limit at which the run's memory check accepts it (the destination
         made impossible, so nothing is read once the check passes), runs the real command at that limit
         --runs times and tells each run's end: done, killed by the kernel, or refused part-way.
  short: the same smallest accepted limit beside the smallest limit at which the run completes (each probe a
         whole run): how far the check's figure falls short, or is over, under a real limit.
  peak:  runs the command without a limit and tells its peak resident memory above what it held where its check
         runs (the same run refused there with MORVA_MEMORY_AVAILABLE=1), beside the smallest
         MORVA_MEMORY_AVAILABLE the check accepts (the program's estimate).

Needs root and the cgroup v1 memory controller at /sys/fs/cgroup/memory; each run gets a group of its own,
removed once the run ends. Usage:
  bench/memory_limits.py --app build/morva-app [--mode limit|peak] [--cases limits|releases] [--runs 5]
                         [--only WORD] [--keep DIR]
--cases releases: releases of 2, 4 and 8 tracks of mixed rates and lengths, --jobs 1 to 8 with and without the
MP3, each writing every row and container (the release's default), for the peak mode's table.
"""
import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

CGROUP_ROOT = "/sys/fs/cgroup/memory"
MEMORY_REFUSAL = re.compile(r"needs about [0-9.]+ GB of memory|GB of memory available can master")
MB = 1_000_000


def sox(path, seconds, channels=2, rate=44100, tone=440):
    """Music-like audio: pink noise and two tones under a tremolo, faded in and out, 24-bit."""
    if os.path.exists(path):
        return
    subprocess.run(["sox", "-R", "-q", "-n", "-r", str(rate), "-c", str(channels), "-b", "24", path,
                    "synth", str(seconds), "pinknoise", "synth", str(seconds), "sine", "mix", "55",
                    "synth", str(seconds), "sine", "mix", str(tone), "tremolo", "0.3", "35", "vol", "0.35",
                    "fade", str(min(0.5, seconds / 4)), str(seconds), str(min(2, seconds / 4))], check=True)


def make_cases(folder):
    """(name, arguments after --headless with OUT for the destination) for every case, its audio made."""
    cases = []
    for channels in (1, 2, 16, 24, 32):
        for seconds in (1, 8):
            name = f"c{channels}_{seconds}s.wav"
            sox(os.path.join(folder, name), seconds, channels, 48000)
            containers = ["--containers", "wav,aiff"] if channels > 8 else []
            cases.append((f"export {channels} ch x {seconds} s 48 kHz", ["export", name, "OUT"] + containers))
    sox(os.path.join(folder, "s1.wav"), 1, 2, 48000)
    cases.append(("export 1 s stereo --mp3", ["export", "s1.wav", "OUT", "--mp3"]))
    sox(os.path.join(folder, "long48.wav"), 480, 2, 48000)
    sox(os.path.join(folder, "ref.wav"), 60, 2, 44100, 660)
    cases.append(("export 8 min 48 kHz --mp3 --verify --reference",
                  ["export", "long48.wav", "OUT", "--mp3", "--verify", "--reference", "ref.wav"]))
    sox(os.path.join(folder, "once.wav"), 30, 2, 44100)
    twice = os.path.join(folder, "twice.wav")
    if not os.path.exists(twice):
        os.link(os.path.join(folder, "once.wav"), twice)
    cases.append(("release of one file twice (hard link)", ["release", "OUT", "--", "once.wav", "twice.wav"]))
    mixed = []
    for k, (seconds, rate) in enumerate([(40, 44100), (25, 48000), (60, 44100), (15, 96000)]):
        name = f"m{k + 1}.wav"
        sox(os.path.join(folder, name), seconds, 2, rate, 330 + 110 * k)
        mixed.append(name)
    cases.append(("release --jobs 2 --mp3, every row and container",
                  ["release", "OUT", "--jobs", "2", "--mp3", "--"] + mixed))
    return cases


def make_release_cases(folder):
    """Releases of mixed rates and lengths, each over a minute: (name, arguments) as make_cases gives them."""
    tracks = []
    for k, (seconds, rate) in enumerate([(150, 44100), (95, 48000), (120, 44100), (70, 96000),
                                         (180, 44100), (60, 48000), (110, 44100), (85, 88200)]):
        name = f"r{k + 1}.wav"
        sox(os.path.join(folder, name), seconds, 2, rate, 300 + 70 * k)
        tracks.append(name)
    cases = []
    for count in (2, 4, 8):
        for jobs in (1, 2, 3, 4, 8):
            if jobs > count:
                continue
            for mp3 in ([], ["--mp3"]):
                cases.append((f"release of {count}, --jobs {jobs}{' --mp3' if mp3 else ''}",
                              ["release", "OUT", "--jobs", str(jobs)] + mp3 + ["--"] + tracks[:count]))
    return cases


class Group:
    """A cgroup v1 memory group of this script's own, removed on exit."""

    def __init__(self, limit=None):
        self.path = os.path.join(CGROUP_ROOT, f"brindlow-bench-{os.getpid()}-{time.monotonic_ns()}")
        os.mkdir(self.path)
        if limit is not None:
            self.write("memory.limit_in_bytes", str(limit))

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.path, name)) as f:
            return f.read()

    def oom_kills(self):
        match = re.search(r"oom_kill (\d+)", self.read("memory.oom_control"))
        return int(match.group(1)) if match else 0

    def max_usage(self):
        return int(self.read("memory.max_usage_in_bytes"))

    def enter(self):
        self.write("cgroup.procs", str(os.getpid()))

    def remove(self):
        for _ in range(100):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.05)


def run(app, folder, args, out, limit=None, env_extra=None):
    """Runs the program in a group of its own: (exit code, stderr, group's peak usage, kernel kills, kB peak RSS)."""
    argv = [app, "--headless"] + [out if a == "OUT" else a for a in args]
    env = dict(os.environ)
    env.update(env_extra or {})
    group = Group(limit)
    try:
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        done = subprocess.run(argv, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=group.enter)
        run.printed = done.stdout.decode(errors="replace")
        rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        return done.returncode, done.stderr.decode(errors="replace"), group.max_usage(), group.oom_kills(), \
            (rss if rss > before else None)
    finally:
        group.remove()


def accepted(app, folder, args, limit):
    # A destination below a plain file cannot be made: a run its check accepts ends there, having read nothing.
    code, err, _, kills, _ = run(app, folder, args, os.path.join(folder, "not a folder", "out"), limit)
    if kills or code < 0:
        return False
    return not MEMORY_REFUSAL.search(err)


def smallest(predicate, low, high, step):
    """The least value from low to high (in steps) for which predicate holds, predicate growing with it."""
    while not predicate(high):
        low, high = high, high * 2
    while high - low > step:
        middle = (low + high) // 2
        if predicate(middle):
            high = middle
        else:
            low = middle
    return high


def child_peak_kb(app, folder, args, out, env_extra):
    """Peak RSS of one run as the only child of a fresh interpreter (getrusage counts that run alone)."""
    script = ("import resource, subprocess, sys\n"
              "d = subprocess.run(sys.argv[2:], cwd=sys.argv[1], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)\n"
              "print(d.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
    argv = [app, "--headless"] + [out if a == "OUT" else a for a in args]
    env = dict(os.environ)
    env.update(env_extra)
    done = subprocess.run([sys.executable, "-c", script, folder] + argv, env=env, capture_output=True, text=True)
    code, kb = done.stdout.split()
    return int(code), int(kb)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--mode", choices=["limit", "short", "peak"], default="limit")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", choices=["limits", "releases"], default="limits")
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", help="a folder for the generated audio, kept between runs")
    options = parser.parse_args()
    app = os.path.abspath(options.app)
    folder = options.keep or tempfile.mkdtemp(prefix="brindlow-limits-")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "not a folder"), "w") as f:
        f.write("a file where a folder would be made\n")
    try:
        for name, args in (make_cases if options.cases == "limits" else make_release_cases)(folder):
            if options.only and options.only not in name:
                continue
            out = os.path.join(folder, "out")
            if options.mode == "limit":
                # What the process holds at its check varies by a few hundred kB from run to run: the limit is the
                # smallest the check accepts, found to 0.25 MB, and 1 MB more so that it accepts every run.
                limit = smallest(lambda l: accepted(app, folder, args, l), 8 * MB, 256 * MB, MB // 4) + MB
                ends = []
                for _ in range(options.runs):
                    shutil.rmtree(out, ignore_errors=True)
                    began = time.monotonic()
                    code, err, usage, kills, _ = run(app, folder, args, out, limit)
                    seconds = time.monotonic() - began
                    if kills or code < 0:
                        ends.append(f"KILLED ({seconds:.0f} s)")
                    elif code != 0 and not run.printed and not os.path.exists(out):
                        ends.append("refused up front: " + err.strip().splitlines()[-1][:100])
                    elif code != 0:
                        ends.append("REFUSED PART-WAY: " + err.strip().splitlines()[-1][:120])
                    else:
                        ends.append(f"done {seconds:.0f} s, group peak {usage / MB:.0f} MB")
                print(f"| {name} | {limit / MB:.1f} MB | " + "; ".join(ends) + " |", flush=True)
            elif options.mode == "short":
                limit = smallest(lambda l: accepted(app, folder, args, l), 8 * MB, 256 * MB, MB // 4)

                # The check told that memory is plentiful, so that only the kernel can stop the run.
                def completes(l):
                    shutil.rmtree(out, ignore_errors=True)
                    code, _, _, kills, _ = run(app, folder, args, out, l, {"MORVA_MEMORY_AVAILABLE": str(10**15)})
                    return code == 0 and not kills

                needed = smallest(completes, max(8 * MB, limit // 2), limit, MB // 2)
                print(f"| {name} | {limit / MB:.1f} MB | {needed / MB:.1f} MB | {(needed - limit) / MB:+.1f} MB |",
                      flush=True)
            else:
                estimate = smallest(lambda a: accepted_figure(app, folder, args, a), MB, 64 * MB, MB // 100)
                code_held, held = child_peak_kb(app, folder, args, out, {"MORVA_MEMORY_AVAILABLE": "1"})
                shutil.rmtree(out, ignore_errors=True)
                code, peak = child_peak_kb(app, folder, args, out, {})
                taken = (peak - held) * 1024
                print(f"| {name} | {taken / MB:.1f} MB | {estimate / MB:.1f} MB | {estimate / taken:.3f} |"
                      + ("" if code == 0 and code_held == 1 else f" exit {code}/{code_held}"), flush=True)
            shutil.rmtree(out, ignore_errors=True)
    finally:
        if not options.keep:
            shutil.rmtree(folder, ignore_errors=True)


def accepted_figure(app, folder, args, available):
    env = dict(os.environ, MORVA_MEMORY_AVAILABLE=str(available))
    argv = [app, "--headless"] + [os.path.join(folder, "not a folder", "out") if a == "OUT" else a for a in args]
    done = subprocess.run(argv, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return not MEMORY_REFUSAL.search(done.stderr.decode(errors="replace"))


if __name__ == "__main__":
    main()
