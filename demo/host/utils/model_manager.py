"""Model cache lookup of the host application (demo host).

As the test stand-in, but a model named by a folder has its local copy
there: the module then hands the toolkit that folder as ``model_path``, as
it does when a real host finds a model in its cache. A name, such as
openai/whisper-tiny, has no local copy here, so the toolkit is given the
name and fetches it from its hub (or takes the copy it keeps itself).
"""

import os

import probe


def resolve_modelscope_cache(model_id, /):
    probe.record("resolve_modelscope_cache", model_id)
    hook = probe.hooks.get("resolve_modelscope_cache")
    if hook is not None:
        return hook(model_id)
    if isinstance(model_id, str) and os.path.isdir(os.path.expanduser(model_id)):
        return os.path.abspath(os.path.expanduser(model_id))
    return probe.local_paths.get(model_id)
