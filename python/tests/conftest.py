import os
import sys

# The package from this tree, ahead of any installed one.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gatewaysim.pytest_plugin import gateway_line, gateway_trace  # noqa: E402,F401
