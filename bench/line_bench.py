"""How long `with gatewaysim.line():` takes to enter (until the device path is handed over) and
to leave (until everything it started has gone), as a host's pytest test pays it for each test,
and what one exchange() of a served line costs (a sync with the wrapper, and the event record
read), as the plugin pays it once after each test's call.

    python3 bench/line_bench.py BUILD_DIR [--rounds N] [--smoke]

The package from this tree, against BUILD_DIR's programs. Prints the median and the 90th
percentile of each, in milliseconds."""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))

import gatewaysim  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--smoke", action="store_true")
    arguments = parser.parse_args()
    rounds = 5 if arguments.smoke else arguments.rounds
    os.environ["GATEWAYSIM_BIN"] = os.path.abspath(arguments.build_dir)
    enter, leave, exchange = [], [], []
    for _ in range(rounds):
        started = time.perf_counter()
        with gatewaysim.line():
            entered = time.perf_counter()
        left = time.perf_counter()
        enter.append((entered - started) * 1000)
        leave.append((left - entered) * 1000)
    with gatewaysim.serve() as served:
        for _ in range(rounds):
            started = time.perf_counter()
            served.exchange()
            exchange.append((time.perf_counter() - started) * 1000)

    def row(name, values):
        ordered = sorted(values)
        p90 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.9))]
        print(f"{name:<28} median {statistics.median(values):7.2f} ms   p90 {p90:7.2f} ms")

    print(f"gatewaysim.line(), {rounds} rounds")
    row("enter (device handed over)", enter)
    row("exit (all gone)", leave)
    row("exchange() of an idle line", exchange)


if __name__ == "__main__":
    main()
