"""The command line on files of growing length: wall time, rows per second and peak memory.

    python bench/cli.py [--rows 1000000,2500000,10000000] [--formats .npy,.csv,.parquet] [--columns 10]
                        [--workers 1,8] [--chunk-rows N] [--dir DIR]

Writes a file of Dirichlet rows for each length and format (.npy by
default; in DIR, a temporary folder by default, removed afterwards), runs
`massdrift perturb FILE OUT --target 0.1 --rng 1` on it in a fresh process
for each `--workers`, and prints a Markdown table: the file's size, the wall
time of the process, rows per second, and its peak resident memory. The
chunk is the command line's default (about 4 MiB of rows) unless
--chunk-rows says otherwise; the .parquet files have row groups of 2^20
rows, pyarrow's default. Nothing is asserted."""

import argparse
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np


def cpu_name():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor()


def make_file(path, rows, columns, group=1 << 20, seed=7):
    """A file of `rows` Dirichlet rows, written `group` rows at a time (a .parquet row group each)."""
    rng = np.random.default_rng(seed)
    names = [f"p{k}" for k in range(columns)]
    if path.suffix == ".npy":
        out = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64, shape=(rows, columns))
    elif path.suffix == ".csv":
        out = open(path, "w")
        out.write(",".join(names) + "\n")
    else:
        import pyarrow as pa
        import pyarrow.parquet as pq
        out = pq.ParquetWriter(path, pa.schema([(name, pa.float64()) for name in names]))
    for start in range(0, rows, group):
        stop = min(start + group, rows)
        block = rng.dirichlet(np.ones(columns), stop - start)
        if path.suffix == ".npy":
            out[start:stop] = block
        elif path.suffix == ".csv":
            np.savetxt(out, block, fmt="%.17g", delimiter=",")
        else:
            out.write_table(pa.table({name: block[:, k] for k, name in enumerate(names)}))
    if path.suffix == ".npy":
        out.flush()
    else:
        out.close()
    del out


# The command line in a fresh process that prints its own peak resident memory at the end: a child's
# ru_maxrss would start from its parent's at the fork.
MEASURED = """\
import sys
from massdrift_api._cli import main
code = main(sys.argv[1:])
print([line for line in open("/proc/self/status") if line.startswith("VmHWM:")][0].split()[1])
sys.exit(code)
"""


def run(args):
    """(wall seconds, peak RSS in bytes) of one command-line process."""
    began = time.perf_counter()
    done = subprocess.run([sys.executable, "-c", MEASURED, *args], capture_output=True, text=True)
    wall = time.perf_counter() - began
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    return wall, int(done.stdout) * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="1000000,2500000,10000000")
    parser.add_argument("--formats", default=".npy")
    parser.add_argument("--columns", type=int, default=10)
    parser.add_argument("--workers", default="1,8")
    parser.add_argument("--chunk-rows", type=int)
    parser.add_argument("--dir", type=pathlib.Path)
    options = parser.parse_args()
    lengths = [int(n) for n in options.rows.split(",")]
    workers = [int(n) for n in options.workers.split(",")]
    folder = pathlib.Path(tempfile.mkdtemp(dir=options.dir))
    chunk = ["--chunk-rows", str(options.chunk_rows)] if options.chunk_rows else []
    print(f"CPU: {cpu_name()} ({os.cpu_count()} threads); load average {os.getloadavg()[0]:.1f}; "
          f"{options.columns} columns; chunk {options.chunk_rows or 'default'}\n")
    print("| format | rows | file MB | workers | wall s | rows/s | peak RSS MB |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    try:
        for kind in options.formats.split(","):
            for rows in lengths:
                source = folder / f"in-{rows}{kind}"
                make_file(source, rows, options.columns)
                size = source.stat().st_size
                for count in workers:
                    wall, rss = run(["perturb", str(source), str(folder / f"out{kind}"), "--target", "0.1", "--rng",
                                     "1", "--workers", str(count), "--quiet", *chunk])
                    print(f"| {kind} | {rows:,} | {size / 1e6:,.0f} | {count} | {wall:.2f} | {rows / wall:,.0f} | "
                          f"{rss / 1e6:,.0f} |", flush=True)
                source.unlink()
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
