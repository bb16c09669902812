"""Central call recorder for the host and toolkit stand-ins.

Every stand-in function records its call here first, then hands over to
``hooks[name]`` if a test installed one, else does its default behaviour.
"""

events = []          # ordered log of tuples: (name, *details)
hooks = {}           # name -> callable replacing the default behaviour
local_paths = {}     # model id -> local path, read by resolve_modelscope_cache


def record(*event):
    events.append(event)


def reset():
    events.clear()
    hooks.clear()
    local_paths.clear()


def of(name):
    return [e for e in events if e[0] == name]
