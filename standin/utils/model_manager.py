"""Model cache lookup of the host application (test stand-in)."""

import probe


def resolve_modelscope_cache(model_id, /):
    probe.record("resolve_modelscope_cache", model_id)
    hook = probe.hooks.get("resolve_modelscope_cache")
    if hook is not None:
        return hook(model_id)
    return probe.local_paths.get(model_id)
