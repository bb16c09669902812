"""Model factory of the speech toolkit (test stand-in)."""

import probe


class _SpectralCluster:
    def __init__(self):
        self.max_num_spks = None


class _ClusterModel:
    def __init__(self):
        self.spectral_cluster = _SpectralCluster()


# The toolkit's calls take keywords only, as the module must pass them.
class _InnerModel:
    def inference(self, **kw):
        probe.record("inference", self, list(kw.items()))
        hook = probe.hooks.get("inference")
        if hook is not None:
            return hook(self, **kw)
        return ([{"text": "fallback", "language": kw.get("language", "")}], {"meta": 1})


class FakeToolkitModel:
    def __init__(self, kwargs):
        self.kwargs = kwargs
        self.model = _InnerModel()
        if "spk_model" in kwargs:
            self.cb_model = _ClusterModel()

    def generate(self, **kw):
        probe.record("generate", self, list(kw.items()))
        hook = probe.hooks.get("generate")
        if hook is not None:
            return hook(self, **kw)
        return [{"text": "ok", "language": kw.get("language", "")}]


def AutoModel(**kwargs):
    probe.record("AutoModel", list(kwargs.items()))
    hook = probe.hooks.get("AutoModel")
    if hook is not None:
        return hook(**kwargs)
    return FakeToolkitModel(kwargs)
