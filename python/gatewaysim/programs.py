"""Where the simulator's program is found: beside the package when it is installed from the
Debian package (/usr/lib/python3/dist-packages/gatewaysim beside /usr/bin), else on PATH, else
in the folder named by GATEWAYSIM_BIN."""
import os
import shutil

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def _beside(package_dir):
    """The programs' folder of the installation this package belongs to, or None when it is
    not installed as the Debian package lays it out (<prefix>/lib/python3/dist-packages)."""
    site = os.path.dirname(package_dir)
    lib = os.path.dirname(os.path.dirname(site))
    if os.path.basename(site) != "dist-packages" or os.path.basename(lib) != "lib":
        return None
    return os.path.join(os.path.dirname(lib), "bin")


def _runnable(path):
    return os.path.isfile(path) and os.access(path, os.X_OK)


def find_program(name, environ=None, package_dir=PACKAGE_DIR):
    """The path of program `name`, or None when it is found nowhere."""
    environ = os.environ if environ is None else environ
    beside = _beside(package_dir)
    if beside is not None and _runnable(os.path.join(beside, name)):
        return os.path.join(beside, name)
    on_path = shutil.which(name, path=environ.get("PATH", os.defpath))
    if on_path is not None:
        return on_path
    folder = environ.get("GATEWAYSIM_BIN", "")
    if folder and _runnable(os.path.join(folder, name)):
        return os.path.join(folder, name)
    return None
