#!/usr/bin/env python3
"""Runs the browser tests of the web console: starts the stand-in services and varnd
from the given build directory, then the tests of this directory (test_*.py) against
it in a headless Chromium. Screenshots go to BUILD_DIR/browser-screenshots.

Usage: run.py BUILD_DIR [-k PATTERN]..."""

import argparse
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import standins  # noqa: E402


class TimedResult(unittest.TextTestResult):
    """Reports how long each test took, to keep the whole run short."""

    def startTest(self, test):
        self._started = time.monotonic()
        super().startTest(test)

    def addSuccess(self, test):
        if self.showAll:
            self.stream.write(f"({time.monotonic() - self._started:.1f} s) ")
        super().addSuccess(test)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build_dir")
    parser.add_argument("-k", dest="patterns", action="append", default=[], help="run only tests whose name matches")
    args = parser.parse_args()

    started = time.monotonic()
    services = standins.StandIns()
    setup = harness.Setup(args.build_dir, os.path.dirname(os.path.dirname(HERE)), services)
    harness.SETUP = setup
    result = None
    try:
        setup.start()
        loader = unittest.TestLoader()
        if args.patterns:
            loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in args.patterns]
        suite = loader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
        result = unittest.TextTestRunner(verbosity=2, resultclass=TimedResult).run(suite)
        if not result.wasSuccessful():
            for server in (setup.local, setup.gateway):
                if os.path.exists(server.log_path):
                    tail = server.log().splitlines()[-30:]
                    print(f"--- last lines of {server.log_path} ---", *tail, sep="\n")
    finally:
        setup.close()
        services.close()
    print(f"browser tests took {time.monotonic() - started:.1f} s; screenshots in {setup.screenshots}")
    return 0 if result is not None and result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
