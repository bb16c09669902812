"""Model cache lookup of the host application (benchmark stand-in)."""


def resolve_modelscope_cache(model_id):
    return None
