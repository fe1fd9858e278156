import os
import sys

# The package from this tree, ahead of any installed one, and its plugin as a clone enables it.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

pytest_plugins = ["gatewaysim.pytest_plugin", "pytester"]
