#!/usr/bin/env python3
"""End-to-end runs of the Windows build (gopscan.exe) under wine.

Every recorded case of tests/data/expected/cases.json runs with its settings in the registry of
a private wine prefix; the list must match the recorded one byte for byte and the standard
error stream the recorded message with CR LF line ends. The native build runs the same inputs
with the same settings in its settings file, and the two must write the same lists, the same
exit status and the same text apart from CR LF. Then come the checks that no recorded case
covers: the usage line, unknown suffixes under the Windows path rules, the probe window taken
from the registry (negative numbers and values of other sizes included), the defaults when the
key is absent, the "file" switch, the exit status after a failed input, a chain in a directory
named with a backslash, the runtime's wildcard expansion, and positions past 4 GiB.

usage: e2e.py --exe build/windows-x86/gopscan.exe --native build/.../gopscan [--data tests/data]
The prefix is $WINEPREFIX, or wineprefix beside the .exe when that is unset.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

KEY = r"HKCU\Software\halvex\strandview"
DEFAULT_LIMIT = 8388608

# The redirected progress display; a scan whose reports all stay 0 shows only " done.".
PROGRESS = re.compile(r"Creating GOP List : #* done\.\r?\n")
BARE_DONE = re.compile(r"^ done\.\r?\n")


def strip_progress(text):
    return BARE_DONE.sub("", PROGRESS.sub("", text))


def crlf(text):
    return text.replace("\n", "\r\n")


class failures:
    def __init__(self):
        self.items = []
        self.checks = 0

    def expect(self, condition, what):
        self.checks += 1
        if not condition:
            self.items.append(what)
            print("FAIL", what, flush=True)
        return condition


class wine_keeper:
    """Keeps one idle wine process alive for the whole run. Without it every start of a
    program also starts and stops wine's background services, which costs a second or more."""

    def __init__(self, wine):
        self.wine = wine

    def __enter__(self):
        # "pause" waits for a key on its standard input, which only this script holds.
        self.process = subprocess.Popen([self.wine, "cmd", "/c", "pause"], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The services start with the first program (and a new prefix is created then); they
        # inherit that program's standard streams, so those go nowhere.
        subprocess.run([self.wine, "cmd", "/c", "exit"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=600)
        return self

    def __exit__(self, *_):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class tools:
    """Runs both builds and keeps the registry in step with the settings asked for."""

    def __init__(self, exe, native, wine):
        self.exe = exe
        self.native = native
        self.wine = wine
        self.settings = "unset"  # forces the first set_settings to write

    def run_wine(self, arguments, cwd=None):
        """Returns the exit status and the standard error text of a program run under wine."""
        # Standard error goes to a file, not a pipe: a wine service started along with the
        # program would hold a pipe open after the program has ended.
        with tempfile.TemporaryFile() as error:
            result = subprocess.run([self.wine] + arguments, cwd=cwd, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=error, timeout=300)
            error.seek(0)
            return result.returncode, error.read().decode("latin1")

    def set_settings(self, limit, file):
        """Writes the values that are not None; a None value is absent, as is the whole key
        when both are None. A number is a REG_DWORD; a (type, data) pair is written as that
        registry type, for the Windows build only."""
        if self.settings == (limit, file):
            return
        self.run_wine(["reg", "delete", KEY, "/f"])  # fails harmlessly when the key is absent
        for name, value in (("limit", limit), ("file", file)):
            if value is not None:
                kind, data = value if isinstance(value, tuple) else ("REG_DWORD", "%d" % value)
                status, error = self.run_wine(["reg", "add", KEY, "/v", name, "/t", kind, "/d", data, "/f"])
                if status != 0:
                    sys.exit("wine reg add %s %s %s failed: %s" % (name, kind, data, error))
        self.settings = (limit, file)

    def run_windows(self, arguments, cwd, limit=None, file=None):
        self.set_settings(limit, file)
        return self.run_wine([self.exe] + arguments, cwd)

    def run_native(self, arguments, cwd, limit=None, file=None):
        config = tempfile.mkdtemp(prefix="gopscan-config-")
        try:
            os.makedirs(os.path.join(config, "halvex"))
            with open(os.path.join(config, "halvex", "strandview.conf"), "w") as out:
                if limit is not None:
                    out.write("limit=%d\n" % limit)
                if file is not None:
                    out.write("file=%d\n" % file)
            environment = dict(os.environ, XDG_CONFIG_HOME=config)
            result = subprocess.run([self.native] + arguments, cwd=cwd, env=environment, capture_output=True,
                                    timeout=300)
            return result.returncode, result.stderr.decode("latin1")
        finally:
            shutil.rmtree(config)


def snapshot(directory):
    """Every file below `directory` with its bytes, by path relative to it."""
    files = {}
    for root, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, directory)] = f.read()
    return files


class workspace:
    """A fresh temporary directory with the given files, for one run of each build."""

    def __init__(self, files):
        self.files = files

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="gopscan-e2e-")
        for name, data in self.files.items():
            target = os.path.join(self.path, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as out:
                out.write(data)
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.path)

    def written(self):
        """The files the run left behind beyond the inputs."""
        return {name: data for name, data in snapshot(self.path).items() if name not in self.files}


def run_both(t, fail, what, inputs, arguments, limit=None, file=None, native_too=True):
    """Runs the Windows build and, when `native_too`, the native one on copies of `inputs`.
    Checks that both write the same files, the same exit status and the same text apart from
    CR LF. Returns the Windows run's status, standard error and written files."""
    with workspace(inputs) as w:
        status, error = t.run_windows(arguments, w.path, limit, file)
        written = w.written()
    if native_too:
        with workspace(inputs) as w:
            native_status, native_error = t.run_native(arguments, w.path, limit, file)
            native_written = w.written()
        fail.expect(error == crlf(native_error),
                    "%s: the Windows text %r is not the native text %r with CR LF" % (what, error, native_error))
        fail.expect(status == native_status, "%s: exit status %d, native %d" % (what, status, native_status))
        fail.expect(written == native_written, "%s: the builds wrote different files: %s and %s" %
                    (what, sorted(written), sorted(native_written)))
    return status, error, written


def list_name(path):
    """The list beside an input: its last suffix replaced by .gl (backslash paths as Windows)."""
    directory, _, name = path.rpartition("\\")
    stem = name.rsplit(".", 1)[0]
    return (directory + "/" if directory else "") + stem + ".gl"


def next_numbered_name(name):
    """The next part of a numbered chain: the last run of digits before the suffix counted up,
    its width kept; None when there is none or it would grow."""
    stem, dot, suffix = name.rpartition(".")
    if not dot:
        stem, suffix = name, ""
    match = re.search(r"[0-9]+(?=[^0-9]*$)", stem)
    if not match:
        return None
    number = str(int(match.group(0)) + 1).zfill(len(match.group(0)))
    if len(number) > len(match.group(0)):
        return None
    return stem[:match.start()] + number + stem[match.end():] + dot + suffix


def case_inputs(fixtures, case):
    """The fixtures a case reads: its input and, when it follows numbered continuation files,
    each next part that exists. A list an earlier run left in the fixture folder (the README's
    first command writes mpeg2_open.gl) is never among them."""
    names = [case["input"]]
    while case["file"] == 1:
        following = next_numbered_name(names[-1])
        if following not in fixtures:
            break
        names.append(following)
    return {name: fixtures[name] for name in names}


def recorded_cases(t, fail, data, fixtures):
    cases = json.load(open(os.path.join(data, "expected", "cases.json")))
    # Cases with the same settings run together, so the registry changes only a few times.
    order = sorted(range(len(cases)), key=lambda i: (str(cases[i]["limit"]), str(cases[i]["file"]), i))
    for i in order:
        case = cases[i]
        status, error, written = run_both(t, fail, case["id"], case_inputs(fixtures, case), [case["input"]],
                                          case["limit"], case["file"])
        expected_files = {}
        if case["list"]:
            with open(os.path.join(data, "expected", case["list"]), "rb") as f:
                expected_files[list_name(case["input"])] = f.read()
        fail.expect(strip_progress(error) == crlf(case["message"]),
                    "%s: message %r, expected %r" % (case["id"], error, crlf(case["message"])))
        fail.expect(written == expected_files, "%s: wrote %s, expected %s (or the bytes differ)" %
                    (case["id"], sorted(written), sorted(expected_files)))
        fail.expect(status == (1 if case["message"] else 0), "%s: exit status %d" % (case["id"], status))
    chain = [c for c in cases if c["input"] == "clip_1.vob" and c["file"] == 1]
    fail.expect(len(chain) == 1 and chain[0]["list"], "the recorded cases hold the chain clip_1 to clip_3")
    return len(cases)


def extra_checks(t, fail, data, fixtures):
    with open(os.path.join(data, "expected", "mpeg2_open.m2v.gl"), "rb") as f:
        open_list = f.read()
    with open(os.path.join(data, "expected", "clip_1.vob@chain.gl"), "rb") as f:
        chain_list = f.read()
    with open(os.path.join(data, "expected", "clip_1.vob.gl"), "rb") as f:
        clip_1_list = f.read()
    no_start_code = {"empty.m2v": bytes(64)}

    # No input: only the usage line, status 1, nothing written.
    status, error, written = run_both(t, fail, "usage", {}, [])
    fail.expect((status, error, written) == (1, "usage: gopscan input.file [more files]\r\n", {}),
                "usage: %d %r %s" % (status, error, sorted(written)))

    # Only the backslash separates directories: with '/' the suffix runs over it.
    status, error, _ = run_both(t, fail, "windows suffixes", {}, ["clip.mts", "work.d\\clip", "work.d/clip"],
                                native_too=False)
    fail.expect(error == "error - '.mts' is unknown suffix.\r\n\tclip.mts\r\n"
                         "error - '' is unknown suffix.\r\n\twork.d\\clip\r\n"
                         "error - '.d/clip' is unknown suffix.\r\n\twork.d/clip\r\n" and status == 1,
                "windows suffixes: %d %r" % (status, error))
    run_both(t, fail, "unknown suffix", {}, ["clip.mts", "clip"])

    # The probe window comes from the registry's "limit", read as a signed 32-bit number.
    for limit, shown in ((None, DEFAULT_LIMIT), (12345, 12345), (0, 0), (0x80000000, -0x80000000),
                         (0xFFFFFFFF, -1)):
        what = "probe window, limit %s" % limit
        status, error, _ = run_both(t, fail, what, no_start_code, ["empty.m2v"], limit)
        fail.expect((status, error) == (1, "error - sequence_start_code is not found in %d bytes.\r\n\tempty.m2v"
                                        % shown), "%s: %d %r" % (what, status, error))

    # Only values of at most 4 bytes are read, whatever their type; a longer one counts as
    # missing.
    for limit, shown in ((("REG_QWORD", "5"), DEFAULT_LIMIT), (("REG_BINARY", "39300000"), 12345)):
        what = "probe window, limit %s" % (limit,)
        status, error, _ = run_both(t, fail, what, no_start_code, ["empty.m2v"], limit, native_too=False)
        fail.expect((status, error) == (1, "error - sequence_start_code is not found in %d bytes.\r\n\tempty.m2v"
                                        % shown), "%s: %d %r" % (what, status, error))

    # A start code 500 bytes in ends the probe of a 100-byte window. 600 bytes reach the
    # sequence header at 1000, but the picture probe ends at the same window end; 2000 bytes
    # reach the first picture too.
    padding = bytearray(1000)
    padding[0:4] = padding[500:504] = b"\0\0\1\xb2"  # user_data_start_code
    late = bytes(padding) + fixtures["mpeg2_open.m2v"]
    status, error, _ = run_both(t, fail, "window 100", {"late.m2v": late}, ["late.m2v"], 100)
    fail.expect((status, error) == (1, "error - sequence_start_code is not found in 100 bytes.\r\n\tlate.m2v"),
                "window 100: %d %r" % (status, error))
    status, error, _ = run_both(t, fail, "window 600", {"late.m2v": late}, ["late.m2v"], 600)
    fail.expect((status, error) == (1, "error - picture_start_code is not found in 600 bytes.\r\n\tlate.m2v"),
                "window 600: %d %r" % (status, error))
    status, error, written = run_both(t, fail, "window 2000", {"late.m2v": late}, ["late.m2v"], 2000)
    fail.expect(status == 0 and strip_progress(error) == "" and list(written) == ["late.gl"],
                "window 2000: %d %r %s" % (status, error, sorted(written)))

    # "file" follows the chain only when it is exactly 1; a 2 or an 8-byte 1 reads each part alone.
    for file in (2, ("REG_QWORD", "1")):
        _, _, written = run_both(t, fail, "file %s" % (file,), fixtures, ["clip_1.vob"], None, file,
                                 native_too=not isinstance(file, tuple))
        fail.expect(written == {"clip_1.gl": clip_1_list}, "file %s: %s" % (file, sorted(written)))

    # Without the key continuation files are not followed; with "file" 1 they are, also below
    # a directory given with a backslash (whose digit takes no part in the numbering).
    chain = {"take_5/" + name: fixtures[name] for name in ("clip_1.vob", "clip_2.vob", "clip_3.vob")}
    _, _, written = run_both(t, fail, "chain below take_5", chain, ["take_5\\clip_1.vob"], None, 1,
                             native_too=False)
    fail.expect(written == {"take_5/clip_1.gl": chain_list}, "chain below take_5: %s" % sorted(written))

    # A failed input makes the status 1, and the inputs after it are still processed.
    inputs = {"a.m2v": fixtures["mpeg2_open.m2v"], "b.m2v": fixtures["mpeg2_open.m2v"]}
    status, error, written = run_both(t, fail, "failed input", inputs, ["a.m2v", "missing.m2v", "b.m2v"])
    fail.expect(status == 1 and written == {"a.gl": open_list, "b.gl": open_list} and
                strip_progress(error) == "error - failed on open_video_stream().\r\n\tmissing.m2v\r\n",
                "failed input: %d %r %s" % (status, error, sorted(written)))

    # The runtime expands wildcards; a pattern that matches nothing is passed on as typed. The
    # order of the matches comes from the host's directory order under wine, so it is not tested.
    inputs = {"x1.m2v": bytes(64), "X2.M2V": bytes(64), "x3.vob": bytes(64)}
    status, error, _ = run_both(t, fail, "wildcards", inputs, ["x*.m2v", "none*.m2v"], native_too=False)
    messages = sorted(m for m in re.split(r"(?=error - )", error) if m)
    fail.expect(status == 1 and messages == [
        "error - failed on open_video_stream().\r\n\tnone*.m2v\r\n",
        "error - sequence_start_code is not found in %d bytes.\r\n\tX2.M2V" % DEFAULT_LIMIT,
        "error - sequence_start_code is not found in %d bytes.\r\n\tx1.m2v" % DEFAULT_LIMIT,
    ], "wildcards: %d %r" % (status, error))


def large_offsets(t, fail, fixtures):
    """Positions past 4 GiB in the 32-bit build: a stream, a hole of more than 4 GiB of zero
    bytes (stuffing before the next start code), the stream again. Both builds must write the
    same list and the same progress. False when the file system can't make sparse files."""
    stream = fixtures["mpeg2_closed.m2v"]
    zeros = (4 << 30) + 12345
    directory = tempfile.mkdtemp(prefix="gopscan-e2e-")
    try:
        big = os.path.join(directory, "big.m2v")
        with open(big, "wb") as out:
            out.write(stream)
            out.truncate(len(stream) + zeros)
            out.seek(0, os.SEEK_END)
            out.write(stream)
        if os.stat(big).st_blocks * 512 > zeros // 2:
            return False
        lists = []
        for run in (t.run_windows, t.run_native):
            status, error = run(["big.m2v"], directory)
            with open(os.path.join(directory, "big.gl"), "rb") as f:
                lists.append((status, error, f.read()))
            os.remove(os.path.join(directory, "big.gl"))
        (status, error, written), (native_status, native_error, native_written) = lists
        fail.expect(status == native_status == 0 and error == crlf(native_error) and written == native_written,
                    "past 4 GiB: %d %d %r %r, lists equal %s" % (status, native_status, error, native_error,
                                                                 written == native_written))
        return True
    finally:
        shutil.rmtree(directory)


def fixtures_dir(data):
    return os.path.join(data, "fixtures")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="End-to-end runs of gopscan.exe under wine")
    parser.add_argument("--exe", required=True, help="the Windows build's gopscan.exe")
    parser.add_argument("--native", required=True, help="the native build's gopscan")
    parser.add_argument("--data", default=os.path.join(here, "..", "data"), help="the tests' data directory")
    parser.add_argument("--wine", default="wine")
    options = parser.parse_args()

    os.environ.setdefault("WINEPREFIX", os.path.join(os.path.dirname(os.path.abspath(options.exe)), "wineprefix"))
    os.environ.setdefault("WINEDEBUG", "-all")
    exe = os.path.abspath(options.exe)
    native = os.path.abspath(options.native)

    fixtures = {}
    for name in sorted(os.listdir(fixtures_dir(options.data))):
        path = os.path.join(fixtures_dir(options.data), name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                fixtures[name] = f.read()

    t = tools(exe, native, options.wine)
    fail = failures()
    with wine_keeper(options.wine):
        cases = recorded_cases(t, fail, options.data, fixtures)
        extra_checks(t, fail, options.data, fixtures)
        if not large_offsets(t, fail, fixtures):
            print("windows end-to-end: positions past 4 GiB not tested, the file system can't make sparse files")
        t.set_settings(None, None)

    print("windows end-to-end: %d recorded cases and the extra runs, %d checks, %d failed" %
          (cases, fail.checks, len(fail.items)))
    return 1 if fail.items else 0


if __name__ == "__main__":
    sys.exit(main())
