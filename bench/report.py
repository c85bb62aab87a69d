#!/usr/bin/python3
"""Turns arraysum_bench's JSON output into the README's tables and its throughput chart.

    report.py peers RESULTS.json            each length's worse mode against the best library
                                            peer, then each peer against arraySum, by length
    report.py levels RESULTS.json...        one row per build, for builds at other -O levels
    report.py memory LABEL=RESULTS.json...  arraySum's GB/s on long arrays, one column per label
    report.py builds TYPE LABEL=RESULTS.json... arraySum's time in each build ÷ the first's
                                            (TYPE:SUBJECT for another subject's, as
                                            double:arraySumSpan)
    report.py chart RESULTS.json OUT.svg    elements against GB/s, the caches marked: the integer
                                            total above, and the double total on integer-valued
                                            data and uniform reals below
    report.py parallel RESULTS.json         the parallel total against its peers, by length

RESULTS.json may be several files of one build joined by commas, a.json,b.json: the best of all
their trials counts. With several, the peers tables also say how far each ratio moved between
the files, and which ratios lie below 1 by more than that: a ratio moved by its own spread
(the highest of the files' ratios less the lowest) and still below 1 is behind beyond the noise.

Every figure is the best of the run's repetitions, as Google Benchmark interleaves them with
--benchmark_repetitions and --benchmark_enable_random_interleaving. GB/s are 10^9 bytes a
second, worked out here from the elements and the time (Google Benchmark's own "G/s" are
2^30). "Peer" is the faster of std::accumulate and std::reduce(std::execution::unseq), "hand"
the fastest of the hand-written SSE2, AVX2 and AVX-512 loops.
"""

import json
import math
import sys
from statistics import median

PEERS = ("accumulate", "reduceUnseq")
HANDS = ("handSse2", "handAvx2", "handAvx512")
# Every peer of the peers table, in its order, with the heading it is shown under.
LIBRARY_PEERS = (("accumulate", "std::accumulate"), ("reduceUnseq", "std::reduce(unseq)"),
                 ("loop", "plain loop"), ("eigen", "Eigen"), ("highway", "Highway"),
                 ("xsimd", "xsimd"), ("fastMath", "-ffast-math loop"))
PEER_LENGTHS = (16, 64, 128, 256, 1 << 10, 4 << 10, 64 << 10, 1 << 20, 16 << 20, 64 << 20)
ELEMENT_BYTES = {"int": 4, "double": 8, "integers": 8, "uniform": 8, "decimals": 8}
CHAINED_LENGTHS = (0, 1, 2, 3, 4, 5, 7, 8, 16, 32, 64, 100, 128, 256)
# The double total's other kinds of data, and their lengths: where its exact blocks start, and on
# to arrays that stream from memory.
DATA_KINDS = (("integers", "integer-valued data"), ("uniform", "uniform reals in [0, 1)"),
              ("decimals", "decimals of two places"))
DATA_LENGTHS = (64, 192, 256, 1 << 10, 4 << 10, 64 << 10, 1 << 20, 16 << 20)
MALLOC_OFFSET = 16
# From here on, the arrays (4 MiB and more) are larger than any L2 cache measured.
MEMORY_LENGTH = 1 << 20
# The parallel total's peers, with the headings they are shown under, and its lengths.
PARALLEL_PEERS = (("reduceParUnseq", "std::reduce(par_unseq)"),
                  ("tbbReduce", "tbb::parallel_reduce"), ("arraySum", "`arraySum`, one core"))
PARALLEL_LENGTHS = tuple(1 << k for k in range(16, 27))


class Run:
    """The best time, in ns, of every benchmark, by its name's parts, over one JSON file or
    several joined by commas: runs of one build made at different times, since on a shared
    machine a whole run can be slowed."""

    def __init__(self, paths):
        self.best = {}
        self.identical = {}
        # Each file's own best times, to show how far a figure moves from run to run.
        self.runs = []
        # Each file's load averages as it began: how busy the machine was.
        self.loads = []
        for path in paths.split(","):
            self.runs.append({})
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
            self.context = data["context"]
            self.loads.append(self.context.get("load_avg"))
            for b in data["benchmarks"]:
                if b.get("error_occurred") or b.get("skipped"):
                    sys.exit(f"{path}: {b['name']} stopped: {b.get('error_message', '')}")
                if b.get("run_type", "iteration") != "iteration":
                    continue
                kind, kind_type, subject, length, offset = b["run_name"].split("/")[:5]
                key = (kind, kind_type, subject, int(length), int(offset))
                unit = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
                time = b["real_time"] * unit
                self.best[key] = min(self.best.get(key, time), time)
                self.runs[-1][key] = min(self.runs[-1].get(key, time), time)
                if "bit_identical" in b:
                    self.identical[key] = b["bit_identical"] == 1
        if not self.best:
            sys.exit(f"{paths}: no benchmark results (was it run with aggregates only?)")

    def time(self, kind, kind_type, subjects, length, offset):
        """The best time of the fastest of these subjects, or None if none ran."""
        times = [self.best.get((kind, kind_type, s, length, offset)) for s in subjects]
        times = [t for t in times if t is not None]
        return min(times) if times else None

    def times_by_run(self, kind, kind_type, subjects, length, offset):
        """Per file, the best time of the fastest of these subjects; None where none ran."""
        return [min((r[k] for k in ((kind, kind_type, s, length, offset) for s in subjects)
                     if k in r), default=None) for r in self.runs]

    def lengths(self, kind, kind_type):
        return sorted({k[3] for k in self.best if k[0] == kind and k[1] == kind_type})

    def offsets(self, kind, kind_type):
        return sorted({k[4] for k in self.best if k[0] == kind and k[1] == kind_type})

    def gbps(self, kind_type, subjects, length, offset):
        t = self.time("throughput", kind_type, subjects, length, offset)
        return None if t is None else length * ELEMENT_BYTES[kind_type] / t

    def caption(self):
        c = self.context
        return (f"{c.get('cpu_model', c.get('host_name', '?'))}, {c.get('num_cpus', '?')} CPUs, "
                f"{c.get('compiler', '?')}, routines built {build_type(c)}, {c['date'][:10]}")


def build_type(context):
    """The routines' build type and the flags that bear on their code."""
    words = context.get("routines_build", "?").split()
    kept = [w for w in words if not w.startswith(("-W", "-D", "-ffile-prefix-map"))]
    # The build type's own flags and those added to it may repeat a word: it is shown once.
    return " ".join(dict.fromkeys(kept)) or "?"


def ratio(numerator, denominator):
    if numerator is None or denominator is None:
        return "n/a"
    return f"{numerator / denominator:.2f}"


def size(size_bytes):
    for unit, shift in (("MiB", 20), ("KiB", 10)):
        if size_bytes >= 1 << shift:
            return f"{size_bytes >> shift} {unit}"
    return f"{size_bytes} B"


def elements(length):
    for unit, size in (("Mi", 1 << 20), ("Ki", 1 << 10)):
        if length >= size and length % size == 0:
            return f"{length // size} {unit}"
    return str(length)


def reordering_peers(run, kind_type):
    """The floating-point peers whose total differed from the strict running sum at any
    length: they add in another order, and are no like-for-like peer to be behind."""
    return {k[2] for k, same in run.identical.items() if k[1] == kind_type and not same}


def ratios(run, kind, kind_type, subjects, length, offset):
    """The best time of the fastest of these subjects ÷ arraySum's, or None if either did not
    run; and each file's own such ratio."""
    mine = run.time(kind, kind_type, ["arraySum"], length, offset)
    theirs = run.time(kind, kind_type, subjects, length, offset)
    by_run = [t / m for t, m in
              zip(run.times_by_run(kind, kind_type, subjects, length, offset),
                  run.times_by_run(kind, kind_type, ["arraySum"], length, offset))
              if t is not None and m is not None]
    return (None, []) if theirs is None or mine is None else (theirs / mine, by_run)


def is_behind(cell, by_run):
    """Below 1, with several files by more than the spread of their ratios: beyond the noise."""
    return cell is not None and cell + (max(by_run) - min(by_run) if by_run else 0) < 1


def peers(run):
    """Per length, each peer's time as a multiple of arraySum's, built the same way; for the
    floating-point total, whether each peer's is the strict running sum, bit for bit."""
    print(f"Measured on {run.caption()}; peers built {run.context.get('peers_build', '?')}.")
    worse_modes(run)
    for kind, kind_type, lengths, offset, what in (
            ("throughput", "int", PEER_LENGTHS, 0, "Integer total, independent calls"),
            ("chained", "int", CHAINED_LENGTHS, 0, "Integer total, chained calls"),
            ("throughput", "double", PEER_LENGTHS, 0, "Floating-point total, independent calls"),
            ("chained", "double", CHAINED_LENGTHS, 0,
             "Floating-point total, chained calls")) + tuple(
                (kind, data, DATA_LENGTHS, 0, f"Floating-point total on {what}, {calls} calls")
                for data, what in DATA_KINDS
                for kind, calls in (("throughput", "independent"), ("chained", "chained"))):
        present = [(s, h) for s, h in LIBRARY_PEERS + (("hand", "best hand"),)
                   if any(run.time(kind, kind_type, HANDS if s == "hand" else [s], n, offset)
                          for n in lengths)]
        lengths = [n for n in lengths if n in run.lengths(kind, kind_type)]
        if not present or not lengths:
            continue
        print(f"\n{what}, array on a cache line: peer's time ÷ `arraySum`'s (above 1, "
              "`arraySum` is faster)" + ("; ≠ marks a total that is not the strict running "
                                         "sum" if kind_type == "double" else "") + ":\n")
        print("| elements | " + " | ".join(h for _, h in present) + " |")
        print("|---|" + "---|" * len(present))
        spreads = []
        behind = []
        reordering = reordering_peers(run, kind_type)
        for n in lengths:
            cells = []
            for subject, heading in present:
                subjects = HANDS if subject == "hand" else [subject]
                cell, by_run = ratios(run, kind, kind_type, subjects, n, offset)
                cells.append(("n/a" if cell is None else f"{cell:.2f}")
                             + (" ≠" if run.identical.get((kind, kind_type, subject, n, offset))
                                is False else ""))
                if len(by_run) < 2:
                    continue
                spreads.append((max(by_run) - min(by_run)) / median(by_run))
                if is_behind(cell, by_run) and subject not in reordering:
                    behind.append(f"{heading} at {elements(n)} ({cell:.2f}, runs "
                                  + " and ".join(f"{r:.2f}" for r in by_run) + ")")
            print(f"| {elements(n)} | " + " | ".join(cells) + " |")
        if spreads:
            print(f"\nBetween the {len(run.runs)} runs a ratio moved by a median of "
                  f"{100 * median(spreads):.0f}% and at most {100 * max(spreads):.0f}%. "
                  "Below 1 by more than its own movement"
                  + (", among the peers that add in order" if reordering else "") + ": "
                  + ("; ".join(behind) if behind else "none") + ".")


def modes_by_ratio(run, kind_type, length):
    """At this length, each mode that ran, independent and chained calls, against its best
    library peer: (ratio, mode, that peer's heading, each file's own ratio), the worse first.
    The best peer is the fastest at that length in all the files; a file's own ratio is against
    its own fastest."""
    reordering = reordering_peers(run, kind_type)
    headings = {s: h for s, h in LIBRARY_PEERS if s not in reordering}
    modes = []
    for kind, mode in (("throughput", "independent"), ("chained", "chained")):
        timed = {s: run.time(kind, kind_type, [s], length, 0) for s in headings}
        timed = {s: t for s, t in timed.items() if t is not None}
        cell, by_run = ratios(run, kind, kind_type, list(timed), length, 0)
        if cell is not None:
            modes.append((cell, mode, headings[min(timed, key=timed.get)], by_run))
    return sorted(modes, key=lambda m: m[0])


def worse_modes(run):
    """Per length, the worse of its two modes against the best library peer: the cell by which
    a length is judged."""
    for kind_type, what in (("int", "Integer total"), ("double", "Floating-point total")):
        reordering = reordering_peers(run, kind_type)
        lengths = sorted(set(run.lengths("throughput", kind_type))
                         | set(run.lengths("chained", kind_type)))
        rows = []
        behind = []
        for n in lengths:
            modes = modes_by_ratio(run, kind_type, n)
            if not modes:
                continue
            (cell, mode, peer, by_run), other = modes[0], modes[1:]
            shown = f"{cell:.2f}" + (f" ({min(by_run):.2f}–{max(by_run):.2f})"
                                     if len(by_run) >= 2 else "")
            rows.append(f"| {elements(n)} | {mode} | {peer} | {shown} | "
                        + (f"{other[0][1]}, {other[0][0]:.2f}, {other[0][2]}" if other
                           else "not timed") + " |")
            if is_behind(cell, by_run):
                behind.append(f"{elements(n)} ({mode}, {peer}, {cell:.2f})")
        if not rows:
            continue
        print(f"\n{what}, each length's worse mode against the best library peer"
              + (" that adds in order" if reordering else "") + ", array on a cache line: "
              "that peer's time ÷ `arraySum`'s (below 1, `arraySum` is slower)"
              + (", with the lowest and highest of the runs' own ratios" if len(run.runs) > 1
                 else "") + ":\n")
        print("| elements | worse mode | best peer | time ratio | other mode, its ratio, its "
              "best peer |")
        print("|---|---|---|---|---|")
        print("\n".join(rows))
        print("\nBelow 1 in the worse mode" + (" by more than its own movement"
                                               if len(run.runs) > 1 else "") + ": "
              + ("; ".join(behind) if behind else "none") + ".")


def levels(runs):
    print("| compiler, routines built | 4 Ki: peer's time ÷ `arraySum`'s | 4 Ki: `arraySum`'s time "
          "÷ best hand's | 64 Ki: peer's ÷ `arraySum`'s | 64 Mi: peer's ÷ `arraySum`'s |")
    print("|---|---|---|---|---|")
    for run in runs:
        figures = []
        for length, against in ((4 << 10, PEERS), (4 << 10, HANDS), (64 << 10, PEERS),
                                (64 << 20, PEERS)):
            mine = run.time("throughput", "int", ["arraySum"], length, 0)
            other = run.time("throughput", "int", against, length, 0)
            figures.append(ratio(other, mine) if against is PEERS else ratio(mine, other))
        print(f"| {run.context.get('compiler', '?')}, {build_type(run.context)} | "
              + " | ".join(figures) + " |")


def memory(labelled):
    """arraySum's GB/s on arrays beyond the L2 cache, one column per run, as each run's
    label names it: the first the routines as chosen, the others a variant each. The last column
    is the first's rate as a share of the fastest's."""
    runs = [(label, Run(paths)) for label, paths in labelled]
    first = runs[0][1]
    print(f"Measured on {first.caption()}.\n")
    print("| elements | offset | " + " | ".join(label for label, _ in runs)
          + f" | {runs[0][0]} ÷ fastest |")
    print("|---|---|" + "---|" * (len(runs) + 1))
    for n in (n for n in first.lengths("throughput", "int") if n >= MEMORY_LENGTH):
        for offset in first.offsets("throughput", "int"):
            rates = [run.gbps("int", ["arraySum"], n, offset) for _, run in runs]
            if None in rates:
                continue
            print(f"| {elements(n)} | {offset} | " + " | ".join(f"{r:.1f}" for r in rates)
                  + f" | {rates[0] / max(rates):.2f} |")


def builds(kind_type, labelled):
    """arraySum's time of one type at every length, independent and chained, in each labelled
    build as a multiple of the first's, with the lowest and highest of the runs' own ratios,
    run i of each build against run i of the first: builds of other releases, timed in turn.
    TYPE:SUBJECT times another subject than arraySum, such as arraySumSpan, which C++ code calls
    directly rather than through a pointer."""
    kind_type, _, subject = kind_type.partition(":")
    subjects = [subject or "arraySum"]
    runs = [(label, Run(paths)) for label, paths in labelled]
    (first_label, first), others = runs[0], runs[1:]
    print(f"Measured on {first.caption()}.\n")
    print("| calls | elements | " + " | ".join(f"{label} ÷ {first_label}" for label, _ in others)
          + " |")
    print("|---|---|" + "---|" * len(others))
    for kind, what in (("throughput", "independent"), ("chained", "chained")):
        for n in first.lengths(kind, kind_type):
            cells = []
            for _, run in others:
                mine = first.time(kind, kind_type, subjects, n, 0)
                theirs = run.time(kind, kind_type, subjects, n, 0)
                by_run = [t / m for t, m in
                          zip(run.times_by_run(kind, kind_type, subjects, n, 0),
                              first.times_by_run(kind, kind_type, subjects, n, 0))
                          if t is not None and m is not None]
                cell = ratio(theirs, mine)
                if len(by_run) >= 2:
                    cell += f" ({min(by_run):.2f}–{max(by_run):.2f})"
                cells.append(cell)
            print(f"| {what} | {elements(n)} | " + " | ".join(cells) + " |")


def parallel(run):
    """Per length, the parallel total's GB/s, and each peer's time as a multiple of its own,
    all run side by side in one process, with the same threads; with several files, the lowest
    and highest of the files' own ratios."""
    threads = run.context.get("parallel_threads", "?")
    print(f"Measured on {run.caption()}; {threads} threads. Each peer's time ÷ "
          "`arraySumParallel`'s (above 1, `arraySumParallel` is faster):\n")
    print("| elements | `arraySumParallel`, GB/s | "
          + " | ".join(f"{h}, time ratio" for _, h in PARALLEL_PEERS) + " |")
    print("|---|---|" + "---|" * len(PARALLEL_PEERS))
    for n in (n for n in PARALLEL_LENGTHS if n in run.lengths("throughput", "int")):
        mine = run.time("throughput", "int", ["arraySumParallel"], n, 0)
        if mine is None:
            continue
        mine_by_run = run.times_by_run("throughput", "int", ["arraySumParallel"], n, 0)
        cells = []
        for subject, _ in PARALLEL_PEERS:
            cell = ratio(run.time("throughput", "int", [subject], n, 0), mine)
            by_run = [t / m for t, m in
                      zip(run.times_by_run("throughput", "int", [subject], n, 0), mine_by_run)
                      if t is not None and m is not None]
            if len(by_run) >= 2:
                cell += f" ({min(by_run):.2f}–{max(by_run):.2f})"
            cells.append(cell)
        print(f"| {elements(n)} | {n * 4 / mine:.1f} | " + " | ".join(cells) + " |")


# The chart's panels, one above the other: the integer total, then the double total on the
# kinds of data that show its two paths. Each panel has the TYPE of its lengths, its axis label,
# its title, whether its GB/s are on a log scale, where its legend goes (where its lines leave
# room), and its series. A series has its label, its TYPE, its subjects (the fastest of them at
# each length), its offset, its colour and its line. The double total's GB/s are on a log scale:
# the reordering peer is several times as fast as the exact blocks, and they several times the
# strict loop, which would lie flat along the bottom of a linear one.
CHART_PANELS = (
    ("int", "elements (int)",
     "Integer total: throughput of independent calls, best of the trials", False, "upper left", (
         ("arraySum", "int", ["arraySum"], 0, "C0", "-"),
         ("arraySum, 16 bytes past a cache line", "int", ["arraySum"], MALLOC_OFFSET, "C0", ":"),
         ("faster of std::accumulate and std::reduce(unseq)", "int", PEERS, 0, "C1", "-"),
         ("Eigen", "int", ["eigen"], 0, "C3", "-"),
         ("Highway", "int", ["highway"], 0, "C4", "-"),
         ("xsimd", "int", ["xsimd"], 0, "C5", "-"),
         ("best hand-written loop", "int", HANDS, 0, "C2", "--"),
         ("arraySumParallel, on every CPU", "int", ["arraySumParallel"], 0, "C6", "-"),
         ("std::reduce(par_unseq), on every CPU", "int", ["reduceParUnseq"], 0, "C7", "--"),
     )),
    ("integers", "elements (double)",
     "Double total, the strict running sum: throughput of independent calls, best of the "
     "trials", True, "upper right", (
         ("arraySum, integer-valued data", "integers", ["arraySum"], 0, "C0", "-"),
         ("arraySum, uniform reals in [0, 1)", "uniform", ["arraySum"], 0, "C0", "--"),
         ("std::accumulate, integer-valued data", "integers", ["accumulate"], 0, "C1", "-"),
         ("std::accumulate, uniform reals", "uniform", ["accumulate"], 0, "C1", "--"),
         ("Highway, uniform reals: reordered, another total", "uniform", ["highway"], 0, "C4",
          "--"),
     )),
)


def chart(run, out):
    import matplotlib

    matplotlib.use("svg")
    import matplotlib.pyplot as plt
    from matplotlib import ticker

    # The same bytes for the same results: no date in the file, and fixed element ids.
    plt.rcParams.update({"svg.hashsalt": "arraysum", "svg.fonttype": "none"})
    panels = [p for p in CHART_PANELS if run.lengths("throughput", p[0])]
    if not panels:
        sys.exit("no independent calls to chart")
    fig, axes = plt.subplots(len(panels), 1, figsize=(10, 5.6 * len(panels)), squeeze=False)
    for ax, (kind_type, xlabel, title, log_scale, legend, series) in zip(axes[:, 0], panels):
        lengths = [n for n in run.lengths("throughput", kind_type) if n > 0]
        for label, series_type, subjects, offset, colour, style in series:
            points = [(n, run.gbps(series_type, subjects, n, offset)) for n in lengths]
            points = [(n, g) for n, g in points if g is not None]
            if not points:
                continue
            # arraySum is drawn over its peers, where a line of theirs runs on its own.
            ax.plot([n for n, _ in points], [g for _, g in points], style, color=colour,
                    label=label, linewidth=1.8 if offset == 0 else 1.2, marker=".",
                    zorder=3 if subjects == ["arraySum"] else 2)
        ax.set_xscale("log", base=2)
        # Every second power of two is named, from the first length's.
        low, high = (math.floor(math.log2(n)) for n in (lengths[0], lengths[-1]))
        ax.set_xticks([2**k for k in range(low, high + 1, 2)])
        ax.set_xlabel(xlabel)
        if log_scale:
            ax.set_yscale("log")
            ax.yaxis.set_major_locator(ticker.LogLocator(subs=(1, 2, 5)))
            ax.yaxis.set_major_formatter(ticker.ScalarFormatter())
            ax.yaxis.set_minor_locator(ticker.NullLocator())
        ax.set_ylabel("GB/s (10^9 bytes a second)" + (", log scale" if log_scale else ""))
        ax.grid(True, which="major", alpha=0.3)
        mark_caches(ax, run, ELEMENT_BYTES[kind_type])
        ax.legend(loc=legend, fontsize=9)
        ax.set_title(title, fontsize=11, pad=22)
    fig.text(0.5, 0.01 / len(panels), run.caption() + load_note(run), ha="center", fontsize=8,
             color="dimgrey")
    fig.tight_layout(rect=(0, 0.03 / len(panels), 1, 1))
    fig.savefig(out, metadata={"Date": None})


def load_note(run):
    """The one-minute load average as each file's run began, where the files record it."""
    loads = [f"{load[0]:.1f}" for load in run.loads if load]
    if not loads:
        return ""
    return (f"; load average{'s' if len(loads) > 1 else ''} " + " and ".join(loads)
            + f" as the run{'s' if len(loads) > 1 else ''} began")


def mark_caches(ax, run, element_bytes):
    """The cache sizes, in elements of this size, marked by lines and named along the top."""
    marks = {}
    for c in run.context.get("caches", []):
        if c["type"] in ("Data", "Unified"):
            marks.setdefault(c["size"] // element_bytes, []).append(
                f"L{c['level']} {size(c['size'])}")
    for n in marks:
        ax.axvline(n, color="grey", linewidth=0.8, linestyle="-.")
    top = ax.secondary_xaxis("top")
    top.set_xticks(sorted(marks), [", ".join(marks[n]) for n in sorted(marks)], fontsize=8)
    top.minorticks_off()


def main(argv):
    if len(argv) >= 2 and argv[0] == "peers":
        for path in argv[1:]:
            peers(Run(path))
    elif len(argv) >= 2 and argv[0] == "levels":
        levels([Run(path) for path in argv[1:]])
    elif len(argv) >= 2 and argv[0] == "memory" and all("=" in a for a in argv[1:]):
        memory([a.split("=", 1) for a in argv[1:]])
    elif (len(argv) >= 4 and argv[0] == "builds" and argv[1].partition(":")[0] in ELEMENT_BYTES
          and all("=" in a for a in argv[2:])):
        builds(argv[1], [a.split("=", 1) for a in argv[2:]])
    elif len(argv) == 2 and argv[0] == "parallel":
        parallel(Run(argv[1]))
    elif len(argv) == 3 and argv[0] == "chart":
        chart(Run(argv[1]), argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
