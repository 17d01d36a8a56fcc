#!/usr/bin/env python3
"""Starts the local grid: prints "port N" first, then serves until SIGTERM or SIGINT."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from quor_grid.server import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
