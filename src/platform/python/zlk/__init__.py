"""zlk: real-time video effects (background blur, replacement, removal and denoise, beautification,
colour, smart zoom, low light, sharpening) on NumPy frames.

    import zlk
    with zlk.Pipeline() as pipeline:
        pipeline.enable_blur_background(0.6)
        blurred = pipeline.process(bgr_frame, "bgr")
"""
from ._zlk import (FAILED, INVALID_ARGUMENT, NOTHING_TO_PROCESS, OUT_OF_MEMORY, Error, InvalidArgumentError,
                   Pipeline, __version__)

__all__ = ["Pipeline", "Error", "InvalidArgumentError", "INVALID_ARGUMENT", "NOTHING_TO_PROCESS", "FAILED",
           "OUT_OF_MEMORY", "__version__"]

# help(zlk) and error messages name the classes where users find them.
for _public in (Pipeline, Error, InvalidArgumentError):
    _public.__module__ = __name__
del _public
