"""Lists or runs the end-to-end test cases one at a time, for CTest.

    run_case.py --list          one test id per line (module.Class.method) of every
                                test_*.py here; a module that cannot be loaded is listed
                                by its name, so that running it shows why
    run_case.py ID...           runs the cases; exit status 0 passed, 1 failed,
                                77 when every case skipped (CTest counts it as skipped)
"""

import glob
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SKIPPED = 77


def case_ids(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from case_ids(test)
        else:
            yield test.id()


def list_cases():
    loader = unittest.TestLoader()
    for path in sorted(glob.glob(os.path.join(HERE, "test_*.py"))):
        module = os.path.splitext(os.path.basename(path))[0]
        try:
            ids = list(case_ids(loader.loadTestsFromName(module)))
        except Exception:  # a module that does not load: its run shows the error
            ids = []
        if not ids or any(i.startswith("unittest.loader.") for i in ids) or loader.errors:
            loader.errors = []
            ids = [module]
        for i in ids:
            print(i)


def run_cases(names):
    suite = unittest.TestLoader().loadTestsFromNames(names)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    if sys.argv[1:] == ["--list"]:
        list_cases()
        sys.exit(0)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(run_cases(sys.argv[1:]))
