"""site_packages_dir.py PREFIX: prints where this interpreter looks for pure-Python packages
installed under PREFIX, relative to PREFIX (CMake installs the module there)."""

import os
import sys
import sysconfig


def main() -> None:
    prefix = os.path.realpath(sys.argv[1])
    base = "/PREFIX"
    if "deb_system" in sysconfig.get_scheme_names():
        # Debian's interpreter: its own prefix's packages are in lib/python3/dist-packages,
        # as Debian's packages put them; under any other prefix it looks (under /usr/local,
        # or by PYTHONPATH elsewhere) in lib/python3.X/dist-packages, which its default scheme
        # writes as BASE/local/lib/python3.X/dist-packages.
        if prefix == os.path.realpath(sys.base_prefix):
            scheme, root = "deb_system", base
        else:
            scheme, root = "posix_local", base + "/local"
    else:
        default = getattr(sysconfig, "get_default_scheme", None)  # Python 3.10 and later
        scheme = default() if default else ("nt" if os.name == "nt" else "posix_prefix")
        root = base
    path = sysconfig.get_path("purelib", scheme, vars={"base": base, "platbase": base})
    print(os.path.relpath(path, root))


if __name__ == "__main__":
    main()
