"""Where gatewaysim's programs are found: in the folder the user names (pytest's
--gatewaysim-bin, or GATEWAYSIM_BIN) first, then beside this package's installation (the
Debian package's /usr/lib/python3/dist-packages beside /usr/bin, a pip install's
<prefix>/lib/python3.N/site-packages beside <prefix>/bin), then on PATH."""
from __future__ import annotations

import os
import shutil
from typing import Mapping, Optional

PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def beside(package_dir: str = PACKAGE_DIR) -> Optional[str]:
    """The programs' folder of the installation this package belongs to, or None when it is not
    installed (a clone's python/gatewaysim, say)."""
    site = os.path.dirname(package_dir)
    version = os.path.dirname(site)
    lib = os.path.dirname(version)
    if (os.path.basename(site) not in ("dist-packages", "site-packages")
            or not os.path.basename(version).startswith("python3")
            or os.path.basename(lib) != "lib"):
        return None
    return os.path.join(os.path.dirname(lib), "bin")


def _runnable(path: str) -> bool:
    return os.path.isfile(path) and os.access(path, os.X_OK)


def named_folder(environ: Optional[Mapping[str, str]] = None) -> Optional[str]:
    """The folder GATEWAYSIM_BIN names, or None."""
    environ = os.environ if environ is None else environ
    return environ.get("GATEWAYSIM_BIN") or None


def find_program(name: str, environ: Optional[Mapping[str, str]] = None,
                 package_dir: str = PACKAGE_DIR, folder: Optional[str] = None) -> Optional[str]:
    """The path of program `name`, or None when it is found nowhere. `folder` (else
    GATEWAYSIM_BIN) is looked in first."""
    environ = os.environ if environ is None else environ
    folder = folder or named_folder(environ)
    if folder and _runnable(os.path.join(folder, name)):
        return os.path.abspath(os.path.join(folder, name))
    installed = beside(package_dir)
    if installed is not None and _runnable(os.path.join(installed, name)):
        return os.path.join(installed, name)
    on_path = shutil.which(name, path=environ.get("PATH", os.defpath))
    return None if on_path is None else os.path.abspath(on_path)


def not_found(name: str, environ: Optional[Mapping[str, str]] = None,
              package_dir: str = PACKAGE_DIR, folder: Optional[str] = None,
              named: str = "the folder named by --gatewaysim-bin or GATEWAYSIM_BIN") -> str:
    """What to say when find_program found nothing: every place it looked. `named` says where
    the folder came from."""
    environ = os.environ if environ is None else environ
    folder = folder or named_folder(environ)
    places = []
    if folder:
        places.append(f"in {folder} ({named})")
    installed = beside(package_dir)
    if installed is not None:
        places.append(f"in {installed} (beside this package)")
    places.append(f"on PATH ({environ.get('PATH', os.defpath)})")
    unnamed = "" if folder else "; no folder was named by --gatewaysim-bin or GATEWAYSIM_BIN"
    return f"{name} not found: looked {', '.join(places)}{unnamed}"
