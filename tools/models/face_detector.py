"""Ultra-Light-Fast-Generic-Face-Detector RFB-320 without its decoding tail.

The upstream export already ends at the raw outputs the library's parser decodes itself:
  input  'input'  [1,3,240,320]  RGB planes, already normalised as (x - 127) / 128
  output 'boxes'  [1,4420,4]     regressions relative to the 4,420 anchor priors
  output 'scores' [1,4420,2]     softmaxed (background, face)
The normalisation stays outside: the detector adapter writes (x - 127) / 128 into the input.

The only change is housekeeping: this old (IR 4) PyTorch export also lists every weight as a
graph input, which runtimes would report as extra inputs to be fed, so those are removed.
"""
import onnx

INPUT = ('input', [1, 3, 240, 320])
OUTPUTS = (('boxes', [1, 4420, 4]), ('scores', [1, 4420, 2]))


def build_face_detector(src_path):
    model = onnx.load(src_path)
    weights = {i.name for i in model.graph.initializer}
    real_inputs = [i for i in model.graph.input if i.name not in weights]
    del model.graph.input[:]
    model.graph.input.extend(real_inputs)

    dims = lambda vi: [d.dim_value for d in vi.type.tensor_type.shape.dim]
    assert [(i.name, dims(i)) for i in model.graph.input] == [INPUT], model.graph.input
    assert sorted((o.name, dims(o)) for o in model.graph.output) == [
        (n, s) for n, s in OUTPUTS], model.graph.output
    onnx.checker.check_model(model)
    return model
