# bench/tool_module.py: loads one of bench/'s programs (files without .py) as a module, so that
# its checks can call the program's functions directly.
# SPDX-License-Identifier: MIT
import sys
import types
from pathlib import Path


def load_tool(name, path):
    """The program at `path`, run as the module `name` without running its main."""
    path = Path(path)
    module = types.ModuleType(name)
    module.__file__ = str(path)
    # Registered first, as an import would be: dataclasses look their module up by name.
    sys.modules[name] = module
    exec(compile(path.read_text(), str(path), "exec"), module.__dict__)
    return module
