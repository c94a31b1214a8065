"""The command line as a user drives it, in a process of its own: every format with an id and a target
column, the chunked result, bad input refused with a message, an exit status and OUTPUT left as it was,
the progress bar on a terminal only, and memory that does not grow with the file."""
import csv
import importlib.util
import os
import pathlib
import pty
import subprocess
import sys

import numpy as np
import pytest

import massdrift_api
from massdrift_api import divergence, perturb

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

# The benchmark's files of Dirichlet rows, of any length and format.
_spec = importlib.util.spec_from_file_location("bench_cli",
                                               pathlib.Path(__file__).resolve().parent.parent / "bench" / "cli.py")
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

ROWS, WIDTH, CHUNK = 103, 6, 25  # five chunks, the last of three rows
NAMES = [f"p{k}" for k in range(WIDTH)]


def massdrift(*args, cwd, stderr=subprocess.PIPE):
    return subprocess.run([sys.executable, "-m", "massdrift_api", *map(str, args)], cwd=cwd,
                          stdout=subprocess.PIPE, stderr=stderr, text=True, timeout=300)


def chunked_reference(prob, target, seed, chunk, **options):
    """What the command line computes chunk by chunk: the front door on the whole matrix, whatever the chunk
    size, since each row draws by its number in the file from one key."""
    return perturb(prob, target, rng=seed, **options)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(2026)
    prob = rng.dirichlet(np.full(WIDTH, 0.5), ROWS)
    prob[7] = [0.5, 0.0, 0.5, 0.0, 0.0, 0.0]
    ids = [f"{k:05d}" for k in range(ROWS)]  # leading zeros: passed through as text, never as numbers
    return prob, rng.uniform(0.001, 0.3, ROWS), ids


def write_table(path, prob, target, ids):
    if path.suffix == ".csv":
        with open(path, "w", newline="") as file:
            writer = csv.writer(file)
            writer.writerow(["id", *NAMES, "goal"])
            writer.writerows([i, *map(repr, row), repr(t)] for i, row, t in zip(ids, prob.tolist(), target.tolist()))
    else:
        columns = {"id": pa.array(ids), **{n: pa.array(prob[:, k]) for k, n in enumerate(NAMES)},
                   "goal": pa.array(target)}
        pq.write_table(pa.table(columns), path, row_group_size=40)  # row groups that chunks straddle


def read_table(path):
    """(the distribution, the other columns as text)."""
    if path.suffix == ".csv":
        with open(path, newline="") as file:
            rows = list(csv.DictReader(file))
        return (np.array([[float(row[n]) for n in NAMES] for row in rows]),
                {key: [row[key] for row in rows] for key in ("id", "goal")})
    table = pq.read_table(path)
    return (np.column_stack([table.column(n).to_numpy() for n in NAMES]),
            {"id": table.column("id").to_pylist(), "goal": [repr(v) for v in table.column("goal").to_pylist()]})


@pytest.mark.parametrize("kind", [".npy", ".csv", ".parquet"])
def test_each_format_is_perturbed_chunk_by_chunk_with_its_other_columns_kept(tmp_path, data, kind):
    prob, target, ids = data
    source, output = tmp_path / f"in{kind}", tmp_path / f"out{kind}"
    if kind == ".npy":
        np.save(source, prob)
        np.save(tmp_path / "goal.npy", target)
        goal = ["--targets", "goal.npy"]
    else:
        write_table(source, prob, target, ids)
        goal = ["--target-column", "goal", "--columns", ",".join(NAMES)]
    run = massdrift("perturb", source.name, output.name, *goal, "--rng", 5, "--chunk-rows", CHUNK, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr.startswith(f"massdrift: perturbed {ROWS} rows of {source.name} in ") and run.stdout == ""
    assert f"0 refused; wrote {output.name}\n" in run.stderr
    if kind == ".npy":
        out = np.load(output)
    else:
        out, others = read_table(output)
        # Ids and targets as the input had them, to the character for a .csv.
        assert others["id"] == ids and others["goal"] == [repr(t) for t in target.tolist()]
    np.testing.assert_array_equal(out, chunked_reference(prob, target, 5, CHUNK))
    assert np.all(np.abs(divergence(prob, out) - target) <= massdrift_api.RTOL * target + massdrift_api.ATOL)
    # Nothing left beside OUTPUT, which has the permissions of any new file (not the temporary file's 0600).
    left = {p.name for p in tmp_path.iterdir()} - {"goal.npy"}
    assert left == {source.name, output.name}
    umask = os.umask(0o022)
    os.umask(umask)
    assert output.stat().st_mode & 0o777 == 0o666 & ~umask
    # The threads change nothing.
    again = massdrift("perturb", source.name, "again" + kind, *goal, "--rng", 5, "--chunk-rows", CHUNK,
                      "--workers", 3, "--quiet", cwd=tmp_path)
    assert again.returncode == 0 and again.stderr == ""
    reread = np.load(tmp_path / ("again" + kind)) if kind == ".npy" else read_table(tmp_path / ("again" + kind))[0]
    np.testing.assert_array_equal(reread, out)


@pytest.mark.parametrize("kind, prefix", [(".csv", "r"), (".csv", ""), (".parquet", "r")])
def test_without_columns_the_columns_of_numbers_are_the_distribution(tmp_path, data, kind, prefix):
    # An id of digits with a leading 0 (00000, 00001, ...) is text, not a column of numbers.
    prob, target, ids = data
    write_table(tmp_path / f"in{kind}", prob, target, [prefix + i for i in ids])
    run = massdrift("perturb", f"in{kind}", f"out{kind}", "--target-column", "goal", "--rng", 3, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out, others = read_table(tmp_path / f"out{kind}")
    assert others["id"] == [prefix + i for i in ids]
    np.testing.assert_array_equal(out, perturb(prob, target, rng=3))


def test_a_pandas_frame_keeps_its_index_and_the_options_reach_the_front_door(tmp_path, data):
    pd = pytest.importorskip("pandas")
    prob, target, ids = data
    prob = (prob + 1 / WIDTH) / 2  # no entry that single precision cannot drain
    frame = pd.DataFrame(prob, columns=NAMES, index=pd.Index(ids, name="id"))
    frame.to_parquet(tmp_path / "in.parquet")
    options = dict(split="uniform", pairs="neighbours", precision="single")
    run = massdrift("perturb", "in.parquet", "out.parquet", "--target", "0.01", "--rng", 9, "--split", "uniform",
                    "--pairs", "neighbours", "--precision", "single", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    out = pd.read_parquet(tmp_path / "out.parquet")
    pd.testing.assert_index_equal(out.index, frame.index)  # the index is no column of the distribution
    assert list(out.columns) == NAMES
    # One chunk: the first spawned generator.
    np.testing.assert_array_equal(out.to_numpy(), chunked_reference(prob, np.full(ROWS, 0.01), 9, ROWS, **options))


@pytest.mark.parametrize("kind", [".npy", ".csv", ".parquet"])
def test_divergence_writes_one_value_per_row(tmp_path, data, kind):
    prob, target, ids = data
    other = perturb(prob, target, rng=1)
    if kind == ".npy":
        np.save(tmp_path / "a.npy", prob)
        np.save(tmp_path / "b.npy", other)
        columns = []
    else:
        write_table(tmp_path / f"a{kind}", prob, target, ids)
        write_table(tmp_path / f"b{kind}", other, target, ids)
        columns = ["--columns", ",".join(NAMES)]
    expected = divergence(prob, other)
    printed = massdrift("divergence", f"a{kind}", f"b{kind}", *columns, "--chunk-rows", CHUNK, cwd=tmp_path)
    assert printed.returncode == 0, printed.stderr
    np.testing.assert_array_equal(np.array(printed.stdout.split(), float), expected)
    written = massdrift("divergence", f"a{kind}", f"b{kind}", f"d{kind}", *columns, "--quiet", cwd=tmp_path)
    assert written.returncode == 0 and written.stdout == written.stderr == ""
    if kind == ".npy":
        np.testing.assert_array_equal(np.load(tmp_path / "d.npy"), expected)
    elif kind == ".csv":
        with open(tmp_path / "d.csv", newline="") as file:
            rows = list(csv.reader(file))
        assert rows[0] == ["id", "goal", "divergence"] and [row[0] for row in rows[1:]] == ids
        np.testing.assert_array_equal([float(row[2]) for row in rows[1:]], expected)
    else:
        table = pq.read_table(tmp_path / "d.parquet")
        assert table.column_names == ["id", "goal", "divergence"] and table.column("id").to_pylist() == ids
        np.testing.assert_array_equal(table.column("divergence").to_numpy(), expected)


def bad_sum(path, prob, target, ids):
    wrong = prob.copy()
    wrong[77] = [0.5, 0.5, 0.5, 0.0, 0.0, 0.0]  # in the fourth chunk: three are written before it is met
    write_table(path, wrong, target, ids)


def named_ids(path, prob, target, ids):
    write_table(path, prob, target, ["r" + i for i in ids])


def a_text_cell(path, prob, target, ids):
    named_ids(path, prob, target, ids)
    lines = path.read_text().splitlines()
    cells = lines[41].split(",")  # row 40: its first row decides nothing, the cell is met in the second chunk
    cells[3] = "n/a"
    lines[41] = ",".join(cells)
    path.write_text("\n".join(lines) + "\n")


@pytest.mark.parametrize("option", ["--kind", "--divergence"])
def test_another_divergence_through_both_commands(tmp_path, data, option):
    prob, target, _ = data
    np.save(tmp_path / "a.npy", prob)
    run = massdrift("perturb", "a.npy", "b.npy", "--target", "0.05", "--divergence", "js", "--rng", 2,
                    "--chunk-rows", CHUNK, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    expected = chunked_reference(prob, np.full(ROWS, 0.05), 2, CHUNK, divergence="js")
    np.testing.assert_array_equal(np.load(tmp_path / "b.npy"), expected)
    measured = massdrift("divergence", "a.npy", "b.npy", option, "js", "--quiet", cwd=tmp_path)
    assert measured.returncode == 0, measured.stderr
    np.testing.assert_array_equal(np.array(measured.stdout.split(), float), divergence(prob, expected, "js"))


@pytest.mark.parametrize("make, args, message", [
    (None, ["perturb", "missing.csv", "out.csv", "--target", "0.1"], "error: missing.csv: no such file\n"),
    (write_table, ["perturb", "in.csv", "out.csv", "--target", "0.1", "--columns", "p0,p1,q"],
     "error: in.csv: no column 'q'; its columns are id, p0, p1, p2, p3, p4, p5, goal\n"),
    # Ids that read as numbers: the sums tell, and so does the list of the columns taken.
    (write_table, ["perturb", "in.csv", "out.csv", "--target", "0.1"],
     "error: in.csv: every row of prob must sum to 1 within 1e-06; row 0 sums to"),
    # Text ids are passed over, a column of numbers is not: the target's here.
    (named_ids, ["perturb", "in.csv", "out.csv", "--target", "0.1"],
     "error: in.csv: every row of prob must sum to 1 within 1e-06; row 0 sums to 1.0436722276131467 (the "
     "distribution was taken from the columns p0, p1, p2, p3, p4, p5, goal: name its columns with --columns)\n"),
    (a_text_cell, ["perturb", "in.csv", "out.csv", "--target-column", "goal", "--chunk-rows", CHUNK],
     "error: in.csv: row 40, column 'p2' holds 'n/a', not a number (the distribution was taken from the "
     "columns p0, p1, p2, p3, p4, p5: name its columns with --columns)\n"),
    (bad_sum, ["perturb", "in.csv", "out.csv", "--target-column", "goal", "--columns", ",".join(NAMES)],
     "error: in.csv: every row of prob must sum to 1 within 1e-06; row 77 sums to 1.5\n"),
    (write_table, ["perturb", "in.csv", "no/such/dir/out.csv", "--target", "0.1", "--columns", ",".join(NAMES)],
     "error: no/such/dir/out.csv: cannot be written: No such file or directory\n"),
    (write_table, ["perturb", "in.csv", "in.csv/out.csv", "--target", "0.1", "--columns", ",".join(NAMES)],
     "error: in.csv/out.csv: cannot be written: Not a directory\n"),
    (write_table, ["perturb", "in.csv", "out.npy", "--target", "0.1", "--columns", ",".join(NAMES)],
     "error: out.npy: the output is written in the input's format; give it the extension .csv\n"),
    (write_table, ["perturb", "in.csv", "out.csv", "--target-column", "goal", "--columns", "p0,goal"],
     "error: --columns: the target column 'goal' cannot also be one of the distribution's\n"),
    (write_table, ["perturb", "in.csv", "out.csv", "--targets", "in.csv", "--columns", ",".join(NAMES)],
     "error: in.csv: --targets needs one value per row, a file of one column; it has 8\n"),
    (write_table, ["perturb", "in.csv", "out.csv", "--target", "5000", "--columns", ",".join(NAMES)],
     "error: in.csv: these rows cannot reach their target in double precision: 0, 1, 2,"),
    (write_table, ["divergence", "in.csv", "in.txt"], "error: in.txt: the format is told by the extension"),
], ids=["missing file", "wrong column", "ids read as numbers", "a column of numbers taken", "a text cell",
        "row not summing to 1",
        "no directory", "a file for a directory", "another format", "target among the columns",
        "targets of many columns", "unreachable", "an unknown extension"])
def test_bad_input_fails_with_a_message_and_leaves_output_as_it_was(tmp_path, data, make, args, message):
    if make is not None:
        make(tmp_path / "in.csv", *data)
    (tmp_path / "out.csv").write_text("before\n")
    before = sorted(os.listdir(tmp_path))
    run = massdrift(*args, "--chunk-rows", CHUNK, cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.startswith("massdrift: " + message), run.stderr
    assert "Traceback" not in run.stderr
    # No partial output: OUTPUT untouched, no temporary file left beside it.
    assert (tmp_path / "out.csv").read_text() == "before\n" and sorted(os.listdir(tmp_path)) == before


def test_targets_of_another_length_and_a_wrong_command_line(tmp_path, data):
    prob, target, _ = data
    np.save(tmp_path / "in.npy", prob)
    np.save(tmp_path / "goal.npy", target[:-1])
    run = massdrift("perturb", "in.npy", "out.npy", "--targets", "goal.npy", "--chunk-rows", CHUNK, cwd=tmp_path)
    assert (run.returncode, run.stderr) == (1, "massdrift: error: goal.npy has fewer rows than in.npy\n")
    assert not (tmp_path / "out.npy").exists()
    for args, usage in [(["perturb", "in.npy", "out.npy"], "one of the arguments --target --target-column "
                                                             "--targets is required"),
                        (["perturb", "in.npy", "out.npy", "--target", "0.1", "--rng", "-1"],
                         "a seed is a nonnegative int, got -1"),
                        (["perturb", "in.npy", "out.npy", "--target", "0.1", "--split", "stick"], "invalid choice")]:
        wrong = massdrift(*args, cwd=tmp_path)
        assert wrong.returncode == 2 and usage in wrong.stderr and wrong.stderr.startswith("usage: massdrift")


def test_unreachable_rows_can_warn_and_are_counted(tmp_path, data):
    prob, target, _ = data
    target = target.copy()
    target[[30, 90]] = 5000.0
    np.save(tmp_path / "in.npy", prob)
    np.save(tmp_path / "goal.npy", target)
    run = massdrift("perturb", "in.npy", "out.npy", "--targets", "goal.npy", "--on-unreachable", "warn",
                    "--rng", 3, "--chunk-rows", CHUNK, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stderr.splitlines()
    # Named by their row in the file, one warning per chunk that has them.
    assert [line.split(";")[0] for line in lines[:2]] == [
        f"massdrift: warning: in.npy: 1 row(s) cannot reach their target in double precision and carry what "
        f"their pairs can: rows {row}" for row in (30, 90)]
    assert ", 2 refused; wrote out.npy" in lines[2] and "--rng" not in lines[2]
    with pytest.warns(RuntimeWarning):
        np.testing.assert_array_equal(np.load(tmp_path / "out.npy"),
                                      chunked_reference(prob, target, 3, CHUNK, on_unreachable="warn"))


def test_without_a_seed_the_summary_says_how_to_repeat_the_run(tmp_path, data):
    np.save(tmp_path / "in.npy", data[0])
    run = massdrift("perturb", "in.npy", "out.npy", "--target", "0.05", cwd=tmp_path)
    seed = run.stderr.rstrip("\n").rsplit("--rng ", 1)[1].split()[0]
    repeat = massdrift("perturb", "in.npy", "again.npy", "--target", "0.05", "--rng", seed, cwd=tmp_path)
    assert repeat.returncode == 0
    np.testing.assert_array_equal(np.load(tmp_path / "again.npy"), np.load(tmp_path / "out.npy"))


def test_the_progress_bar_is_drawn_on_a_terminal_only(tmp_path):
    rows = 400_000
    np.save(tmp_path / "in.npy", np.full((rows, 4), 0.25))
    leader, follower = pty.openpty()
    try:
        run = massdrift("perturb", "in.npy", "out.npy", "--target", "0.1", "--chunk-rows", 2000, cwd=tmp_path,
                        stderr=follower)
        os.close(follower)
        shown = b""
        while True:
            try:
                part = os.read(leader, 1 << 16)
            except OSError:  # the terminal's other end is closed: everything was read
                break
            if not part:
                break
            shown += part
    finally:
        os.close(leader)
    assert run.returncode == 0
    text = shown.decode()
    bars = [part for part in text.split("\r") if "rows/s" in part and "left" in part]
    assert bars and all(f"/{rows:,} rows" in bar and "%" in bar for bar in bars), text
    assert f"massdrift: perturbed {rows:,} rows" in text.splitlines()[-1]
    piped = massdrift("perturb", "in.npy", "out.npy", "--target", "0.1", "--chunk-rows", 2000, cwd=tmp_path)
    assert "\r" not in piped.stderr and piped.stderr.count("\n") == 1


def test_help_shows_an_example_for_each_command_and_the_version(tmp_path):
    script = pathlib.Path(sys.executable).with_name("massdrift")  # the console script beside the interpreter
    for command, example in [("perturb", "massdrift perturb scores.parquet shifted.parquet --target 0.1"),
                             ("divergence", "massdrift divergence scores.csv shifted.csv achieved.csv")]:
        shown = subprocess.run([str(script), command, "--help"], capture_output=True, text=True, timeout=60)
        assert shown.returncode == 0 and "example:\n  " + example in shown.stdout
    version = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert version.stdout == f"massdrift {massdrift_api.__version__}\n"


def peak_rss(args, cwd):
    """The peak resident memory of one run, in bytes, as the process itself sees it at the end (a child's
    ru_maxrss starts from the test process's own at the fork)."""
    measured = ("import sys\nfrom massdrift_api._cli import main\nassert main(sys.argv[1:]) == 0\n"
                "print([line for line in open('/proc/self/status') if line.startswith('VmHWM:')][0].split()[1])")
    done = subprocess.run([sys.executable, "-c", measured, *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return int(done.stdout) * 1024


# Files of 20 and 80 chunks (12 and 48 for .csv, whose rows are slow to parse), long enough for the
# allocators to settle: holding the longer file's pages or its row groups read so far would add 48 MB or more.
# On its own: beside a full parallel suite the peaks swing with other processes' pressure.
@pytest.mark.serial
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer holds freed memory in its quarantine")
@pytest.mark.parametrize("kind, chunk, short, long", [(".npy", 10_000, 200_000, 800_000),
                                                       (".parquet", 10_000, 200_000, 800_000),
                                                       (".csv", 5_000, 60_000, 240_000)])
def test_memory_does_not_grow_with_the_file(tmp_path, kind, chunk, short, long):
    peaks = []
    for rows in (short, long):
        bench.make_file(tmp_path / f"in{kind}", rows, 10, group=100_000)
        peaks.append(peak_rss(["perturb", f"in{kind}", f"out{kind}", "--target", "0.1", "--chunk-rows", chunk],
                              tmp_path))
    assert peaks[1] - peaks[0] < 16 << 20, peaks
