"""Model factory of the speech toolkit (benchmark stand-in).

`generate` hands back the prebuilt list in `BenchToolkitModel.results`
without looking at its input, so a benchmark measures the module's own work
around the call and not recognition.
"""


class _InnerModel:
    def inference(self, **kw):
        return (BenchToolkitModel.results, None)


class BenchToolkitModel:
    results = []  # the bench sets this before each case

    def __init__(self, kwargs):
        self.kwargs = kwargs
        self.model = _InnerModel()

    def generate(self, **kw):
        return self.results


def AutoModel(**kwargs):
    return BenchToolkitModel(kwargs)
