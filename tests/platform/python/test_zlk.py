"""The zlk module as Python code uses it: the same pixels as the library driven from C++, every
frame layout it takes, and clear refusals for what it cannot take."""
import ast
import gc
import os
import pathlib
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from threading import Barrier

import numpy as np
import pytest

import zlk

REFERENCE = os.environ["ZLK_REFERENCE_PROCESS"]
SAMPLES = os.environ["ZLK_SAMPLES_DIR"]
TEST_DATA = os.environ["ZLK_TEST_DATA_DIR"]
HEIGHT, WIDTH = 96, 128


def moving_bgra(count):
    """A lit gradient with a square that moves: edges for sharpening, change for the matte."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    frames = []
    for i in range(count):
        frame = np.empty((HEIGHT, WIDTH, 4), np.uint8)
        frame[..., 0] = (x * 2) % 256
        frame[..., 1] = (y * 2 + 40) % 256
        frame[..., 2] = 90
        frame[..., 3] = 255
        frame[20:60, 10 + 8 * i:50 + 8 * i, :3] = (30, 200, 240)
        frames.append(frame)
    return frames


def moving_nv12(count):
    frames = []
    for bgra in moving_bgra(count):
        luma = bgra[..., 1].copy()
        chroma = np.empty((HEIGHT // 2, WIDTH), np.uint8)
        chroma[:, 0::2] = bgra[0::2, 0::2, 0] // 2 + 64
        chroma[:, 1::2] = bgra[0::2, 0::2, 2] // 2 + 64
        frames.append(np.vstack([luma, chroma]))
    return frames


def reference(tmp_path, frames, layout, backend, effects):
    """The same frames through the library from C++, in order (RGBA as pixel buffers)."""
    source, results = tmp_path / "in.raw", tmp_path / "out.raw"
    source.write_bytes(b"".join(np.ascontiguousarray(f).tobytes() for f in frames))
    subprocess.run([REFERENCE, layout, backend, str(WIDTH), str(HEIGHT), effects, str(source), str(results)], check=True)
    return np.frombuffer(results.read_bytes(), np.uint8).reshape((len(frames),) + frames[0].shape)


def pipeline_with(backend, effects):
    """A pipeline with the effects of a reference_process list, enabled the same way."""
    pipeline = zlk.Pipeline(backend=backend, preset=1)
    for item in effects.split(","):
        name, level = item.split("=")
        if name == "blur":
            pipeline.enable_blur_background(float(level))
        elif name == "sharpen":
            pipeline.sharpening_power = float(level)
            pipeline.enable_sharpening()
        elif name == "beautify":
            pipeline.beautification_level = float(level)
            pipeline.enable_beautification()
        else:
            pipeline.denoise_power = float(level)
            pipeline.enable_denoise_background()
    return pipeline


def blur_and_sharpen(blur=0.6, sharpen=0.4):
    return pipeline_with("cpu", f"blur={blur},sharpen={sharpen}")


def swap_red_blue(frame):
    return np.ascontiguousarray(frame[..., [2, 1, 0, 3]])


def frames_in(layout, count):
    if layout in ("nv12", "nv12_full"):
        return moving_nv12(count)
    if layout == "rgba":
        return [swap_red_blue(f) for f in moving_bgra(count)]
    return moving_bgra(count)


# Both engines: the GPU one with the effects only it has. NV12 of either range: limited range by
# default, full range when asked for.
@pytest.mark.parametrize("backend, effects", [("cpu", "blur=0.6,sharpen=0.4"), ("gpu", "beautify=0.8,denoise=0.7,blur=0.5")])
@pytest.mark.parametrize("layout", ["bgra", "rgba", "nv12", "nv12_full"])
def test_same_pixels_as_the_library_from_cpp(tmp_path, layout, backend, effects):
    frames = frames_in(layout, 4)
    expected = reference(tmp_path, frames, layout, backend, effects)
    pipeline = pipeline_with(backend, effects)
    for index, (frame, wanted) in enumerate(zip(frames, expected)):
        if layout == "nv12_full":
            result = pipeline.process(frame, "nv12", full_range=True)
        else:
            result = pipeline.process(frame, layout)
        assert result.shape == frame.shape and result.dtype == np.uint8
        assert not result.flags.owndata, "the result is a view of the library's frame, not a copy"
        assert not np.array_equal(result, frame), f"frame {index} came back unchanged"
        assert np.array_equal(result, wanted), f"{layout} frame {index}: {np.count_nonzero(result != wanted)} bytes differ"


@pytest.mark.parametrize("layout", ["bgra", "rgba"])
def test_padded_and_strided_arrays_give_the_packed_result(layout):
    frame = frames_in(layout, 1)[0]
    wide = np.zeros((HEIGHT, WIDTH + 24, 4), np.uint8)
    wide[:, :WIDTH] = frame
    flipped = np.ascontiguousarray(frame[:, ::-1])
    views = {
        "rows padded (used in place)": wide[:, :WIDTH],
        "columns reversed (copied)": flipped[:, ::-1],
        "every other column (copied)": np.repeat(frame, 2, axis=1)[:, ::2],
        "Fortran order (copied)": np.asfortranarray(frame),
        "read-only, over bytes (used in place)": np.frombuffer(frame.tobytes(), np.uint8).reshape(frame.shape),
    }
    expected = blur_and_sharpen(blur=0.5, sharpen=0.8).process(frame, layout)
    for name, view in views.items():
        assert np.array_equal(view, frame)
        assert np.array_equal(blur_and_sharpen(blur=0.5, sharpen=0.8).process(view, layout), expected), name


@pytest.mark.parametrize("layout", ["bgra", "rgba"])
def test_a_dimension_of_size_one_may_have_any_stride(layout):
    # numpy gives a dimension of size one whatever stride it likes (0 for row[None]) and still
    # calls the array contiguous.
    frame = frames_in(layout, 1)[0]
    row, column = frame[HEIGHT // 2], frame[:, WIDTH // 2]
    views = {
        "row[None]": row[None],
        "one row, stride 7": np.lib.stride_tricks.as_strided(row, (1, WIDTH, 4), (7, 4, 1)),
        "column[:, None]": column[:, None],
    }
    for name, view in views.items():
        expected = blur_and_sharpen().process(view.copy(), layout)
        assert np.array_equal(blur_and_sharpen().process(view, layout), expected), name


# Past 2 GiB a stride no longer fits the library's frames, and past 4 GiB it would wrap to a
# small one; the rows lie in a sparse file, so only the pages written take room.
@pytest.mark.parametrize("stride", [(1 << 32) + 512, 3 << 30])
def test_rows_further_apart_than_a_frame_can_say_are_copied(tmp_path, stride):
    frame = moving_bgra(1)[0][40:44, 16:48]
    height, width = frame.shape[:2]
    size = stride * (height - 1) + width * 4
    try:
        memory = np.memmap(tmp_path / "rows", np.uint8, "w+", shape=(size,))
    except (OSError, ValueError, OverflowError) as error:
        pytest.skip(f"no sparse file of {size} bytes here: {error}")
    rows = np.lib.stride_tricks.as_strided(memory, frame.shape, (stride, 4, 1))
    rows[...] = frame
    expected = blur_and_sharpen().process(frame)
    assert np.array_equal(blur_and_sharpen().process(rows), expected)
    del rows, memory


@pytest.mark.parametrize("frame, layout, error, words", [
    (np.zeros((48, 64, 4), np.float32), "bgra", TypeError, "uint8 array, not float32"),
    (np.zeros((48, 64, 3), np.uint8), "bgra", ValueError, "BGRA frame is a (height, width, 4) array, not (48, 64, 3)"),
    (np.zeros((48, 64), np.uint8), "rgba", ValueError, "RGBA frame is a (height, width, 4) array, not (48, 64)"),
    (np.zeros((0, 64, 4), np.uint8), "bgra", ValueError, "not (0, 64, 4)"),
    (np.zeros((72, 63), np.uint8), "nv12", ValueError, "even height and width, not (72, 63)"),
    (np.zeros((70, 64), np.uint8), "nv12", ValueError, "(height*3/2, width)"),
    (np.zeros((48, 64, 4), np.uint8), "nv12", ValueError, "not (48, 64, 4)"),
    ([[1, 2, 3, 4]], "bgra", TypeError, "a frame must be a numpy array"),
    (np.zeros((48, 64, 4), np.uint8), "bgr", ValueError, "BGR frame is a (height, width, 3) array, not (48, 64, 4)"),
    (np.zeros((48, 64), np.uint8), "rgb", ValueError, "RGB frame is a (height, width, 3) array, not (48, 64)"),
    (np.zeros((48, 64, 4), np.uint8), "yuv", ValueError,
     "format must be 'bgra', 'rgba', 'bgr', 'rgb' or 'nv12', not 'yuv'"),
])
def test_frames_it_cannot_take_are_refused_clearly(frame, layout, error, words):
    with pytest.raises(error) as raised:
        blur_and_sharpen().process(frame, layout)
    assert words in str(raised.value)


@pytest.mark.parametrize("action, code, words", [
    (lambda: zlk.Pipeline().enable_denoise_background(), zlk.FAILED,
     "denoise: the cpu engine refused it (it runs on the gpu engine only: Pipeline(backend='gpu')): failed (3)"),
    (lambda: zlk.Pipeline(backend="cpu").enable_beautification(), zlk.FAILED,
     "beautification: the cpu engine refused it (it runs on the gpu engine only: Pipeline(backend='gpu'))"),
    # The library's reason follows the result code.
    (lambda: zlk.Pipeline().enable_color_correction_with_lut_file(
        os.path.join(TEST_DATA, "luts/refused/opencolorio_resolve_1d3d.cube")), zlk.INVALID_ARGUMENT,
     "invalid argument (1): enableColorCorrectionWithLutFile: " + TEST_DATA +
     "/luts/refused/opencolorio_resolve_1d3d.cube: Invalid LUT file: 1D tables are not supported"),
    (lambda: zlk.Pipeline().set_background(np.zeros((8, 8, 4), np.uint8)), zlk.INVALID_ARGUMENT,
     "background replacement is not enabled"),
])
def test_library_refusals_raise_with_the_result_code(action, code, words):
    with pytest.raises(zlk.Error) as raised:
        action()
    assert raised.value.code == code
    assert words in str(raised.value)


# Where Python code expects a built-in exception it gets one: OSError's own for a file it cannot
# open, ValueError for a value out of range (the library's own refusals of a value included).
@pytest.mark.parametrize("action, error, words", [
    (lambda: zlk.Pipeline().enable_color_correction_with_lut_file("/nonexistent/film.cube"), FileNotFoundError,
     "No such file or directory: '/nonexistent/film.cube'"),
    (lambda: zlk.Pipeline().enable_color_correction_with_lut_file(pathlib.Path("/nonexistent/film.cube")),
     FileNotFoundError, "No such file or directory: '/nonexistent/film.cube'"),
    (lambda: zlk.Pipeline().enable_color_correction_with_lut_file(TEST_DATA), IsADirectoryError, "Is a directory"),
    (lambda: zlk.Pipeline(preset=5), ValueError, "preset must be 0..3, not 5"),
    (lambda: setattr(zlk.Pipeline(), "preset", -1), ValueError, "preset must be 0..3, not -1"),
    (lambda: zlk.Pipeline().enable_color_correction_with_lut_file(
        pathlib.Path(TEST_DATA) / "luts/refused/opencolorio_resolve_1d3d.cube"), ValueError,
     "Invalid LUT file: 1D tables are not supported"),
])
def test_python_exceptions_where_python_code_expects_them(action, error, words):
    with pytest.raises(error) as raised:
        action()
    assert words in str(raised.value)


def test_a_table_the_library_refuses_is_both_a_value_error_and_a_zlk_error():
    with pytest.raises(zlk.InvalidArgumentError) as raised:
        zlk.Pipeline().enable_color_correction_with_lut_file(
            os.path.join(TEST_DATA, "luts/refused/opencolorio_resolve_1d3d.cube"))
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, zlk.Error)
    assert raised.value.code == zlk.INVALID_ARGUMENT


def test_version_is_the_librarys():
    assert zlk.__version__ == os.environ["ZLK_PROJECT_VERSION"]


def test_unknown_backend_is_a_value_error():
    with pytest.raises(ValueError, match="backend must be 'cpu' or 'gpu', not 'metal'"):
        zlk.Pipeline(backend="metal")


def test_with_no_effect_the_frame_comes_back_as_given():
    frame = moving_bgra(1)[0]
    assert zlk.Pipeline().process(frame) is frame


@pytest.mark.parametrize("layout", ["bgra", "rgba", "nv12"])
def test_a_result_outlives_its_pipeline(layout):
    frame = frames_in(layout, 1)[0]
    pipeline = blur_and_sharpen()
    result = pipeline.process(frame, layout)
    kept = result.copy()
    del pipeline
    gc.collect()
    assert np.array_equal(result, kept)
    result[0, 0] = 7  # the result is the caller's to draw on
    assert result[0, 0].min() == 7


def test_background_from_an_array_and_removal():
    # A flat picture holds no person: the matte is empty, so the background takes the frame.
    frame = np.full((HEIGHT, WIDTH, 4), (120, 120, 120, 255), np.uint8)
    green = np.zeros((48, 64, 4), np.uint8)
    green[...] = (0, 255, 0, 255)
    pipeline = zlk.Pipeline()
    pipeline.enable_replace_background(green)
    assert pipeline.replace_background_enabled
    result = pipeline.process(frame)
    assert np.median(result[..., 1]) > 200 and np.median(result[..., 0]) < 60, "the green background shows"
    pipeline.set_background(None)  # removal: transparent where there is no person
    removed = pipeline.process(frame)
    assert np.median(removed[..., 3]) < 60


def person_bgra():
    """The sample portrait (517 x 606: odd sizes, taller than wide) as BGRA, decoded by FFmpeg."""
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(SAMPLES, "grace_hopper_517x606.jpg"),
                              "-f", "rawvideo", "-pix_fmt", "bgra", "-"], check=True, capture_output=True).stdout
    return np.frombuffer(decoded, np.uint8).reshape(606, 517, 4)


# Removal makes the output's alpha the engine's edge curve of the matte (0..48 -> 0, 207..255 ->
# 255, rising in between), so the matte read back must stand in that relation to the alpha of the
# same frame, pixel by pixel: a matte of another frame, scaled or turned wrongly, does not. The GPU
# engine's kernels sample the matte over the frame themselves (16-bit bilinear weights), which puts
# 1 % of its alpha up to 3 levels off the curve of the bilinear matte: along rising matte values its
# alpha may fall back by up to 6.
@pytest.mark.parametrize("backend, tolerance", [("cpu", 0), ("gpu", 6)])
def test_matte_of_a_person_is_the_one_removal_used(backend, tolerance):
    frame = person_bgra()
    pipeline = zlk.Pipeline(backend=backend)
    pipeline.enable_replace_background(None)
    for _ in range(3):  # the matte blends over frames, as it would live
        alpha = pipeline.process(frame)[..., 3]
    matte = pipeline.matte
    assert matte.shape == (606, 517) and matte.dtype == np.uint8
    assert 0.2 < np.mean(matte >= 128) < 0.8, "the person covers part of the portrait, not all of it"
    assert matte[200, 258] == 255 and matte[10, 10] == 0, "the face is the person, the top left corner is not"
    assert not np.any(alpha[matte <= 48]) and np.all(alpha[matte >= 207] == 255)
    along = alpha.ravel()[np.argsort(matte, axis=None, kind="stable")].astype(int)
    assert np.max(np.maximum.accumulate(along) - along) <= tolerance, "alpha rises with the matte"


def test_no_matte_is_none():
    frame = person_bgra()
    pipeline = zlk.Pipeline()
    assert pipeline.matte is None, "before any frame"
    pipeline.enable_blur_background()
    pipeline.process(frame)
    assert pipeline.matte.shape == (606, 517)
    pipeline.disable_blur_background()
    pipeline.enable_sharpening()
    pipeline.process(frame)
    assert pipeline.matte is None, "sharpening alone makes no matte, and the last one is not this frame's"
    pipeline.enable_blur_background()
    bgr = pipeline.process(np.ascontiguousarray(frame[:300, :200, :3]), "bgr")
    assert pipeline.matte.shape == bgr.shape[:2], "the size of the last frame, whatever its layout"
    with pytest.raises(ValueError):
        pipeline.process(np.zeros((4, 4, 2), np.uint8))
    assert pipeline.matte is None, "a process() that raised returned no frame"
    pipeline.disable_blur_background()
    pipeline.disable_sharpening()
    pipeline.process(frame)
    assert pipeline.matte is None, "with no effect on"
    pipeline.close()
    with pytest.raises(ValueError):
        pipeline.matte


def test_removal_on_nv12_is_refused_with_the_way_out():
    pipeline = zlk.Pipeline()
    pipeline.enable_replace_background(None)
    nv12 = np.zeros((HEIGHT * 3 // 2, WIDTH), np.uint8)
    with pytest.raises(ValueError) as raised:
        pipeline.process(nv12, "nv12")
    assert "NV12 has no alpha: process BGRA or RGBA frames (format='bgra' or 'rgba')" in str(raised.value)
    pipeline.enable_replace_background(np.zeros((8, 8, 4), np.uint8))  # replacement itself is fine on NV12
    assert pipeline.process(nv12, "nv12").shape == nv12.shape


def test_colour_from_a_cube_file_arrives_within_seconds():
    frame = moving_bgra(1)[0]
    pipeline = zlk.Pipeline()
    pipeline.enable_color_correction_with_lut_file(pathlib.Path(SAMPLES) / "teal_and_orange_cinema.cube")
    deadline = time.monotonic() + 30
    while np.array_equal(result := pipeline.process(frame), frame):
        assert time.monotonic() < deadline, "no colour table within 30 s"
        time.sleep(0.02)
    pipeline.color_correction_power = 0.0
    assert np.array_equal(pipeline.process(frame), frame), "power 0 leaves the picture as it was"
    assert pipeline.color_correction_power == 0.0
    assert not np.array_equal(result, frame)


def test_effects_switched_while_another_thread_processes():
    # process lets go of the GIL while the library works; switching effects meanwhile must wait
    # for it rather than free what it is using (smart zoom's face detector, the background).
    pipeline = blur_and_sharpen()
    frames = moving_bgra(4)
    green = np.full((48, 64, 4), (0, 255, 0, 255), np.uint8)
    start = Barrier(2)

    def processing():
        start.wait()
        for index in range(100):
            frame = frames[index % len(frames)]
            assert pipeline.process(frame).shape == frame.shape

    def switching():
        start.wait()
        for index in range(40):
            pipeline.enable_smart_zoom()
            pipeline.smart_zoom_level = index % 5 / 4
            pipeline.enable_replace_background(green)
            pipeline.disable_sharpening()
            pipeline.disable_smart_zoom()
            pipeline.set_background(None)
            pipeline.sharpening_power = index % 3 / 2
            pipeline.enable_sharpening()
            pipeline.color_correction_power = index % 2
            pipeline.disable_replace_background()

    with ThreadPoolExecutor(2) as threads:
        for running in [threads.submit(processing), threads.submit(switching)]:
            running.result()


LEVELS = ["blur", "blur_power", "beautification_level", "denoise_power", "smart_zoom_level", "color_correction_power",
          "low_light_adjustment_power", "sharpening_power"]


def set_level(pipeline, name, value):
    if name == "blur":
        pipeline.enable_blur_background(value)
    else:
        setattr(pipeline, name, value)


def level_of(pipeline, name):
    return pipeline.blur_background if name == "blur" else getattr(pipeline, name)


# Every level runs 0..1, as zlkfx and the GStreamer element have it: anything else is refused
# rather than clamped or ignored, and the level stays what it was. 1e300 would round to infinity as
# a float, so it must be checked before that.
@pytest.mark.parametrize("name", LEVELS)
def test_a_level_outside_0_to_1_is_refused_and_the_level_kept(name):
    pipeline = zlk.Pipeline()
    for value in [0.0, 1.0, 0.25]:
        set_level(pipeline, name, value)
        assert level_of(pipeline, name) == value
    for value in [1.5, -0.1, float("nan"), float("inf"), -float("inf"), 1e300]:
        with pytest.raises(ValueError) as raised:
            set_level(pipeline, name, value)
        words = "blur power" if name == "blur" else name
        assert f"{words} must be within 0..1, not {value}" in str(raised.value)
        assert level_of(pipeline, name) == 0.25, value


# The library keeps levels as floats; they read back as Python set them, not as 0.30000001192092896.
@pytest.mark.parametrize("name", LEVELS)
def test_levels_read_back_as_set(name):
    pipeline = zlk.Pipeline()
    for value in [0.3, 0.1, 0.7]:
        set_level(pipeline, name, value)
        assert level_of(pipeline, name) == value


# Blur's level is a property like every other; enable_blur_background(power) still sets it.
def test_blur_power_is_a_property():
    frame = moving_bgra(1)[0]
    pipeline = zlk.Pipeline()
    pipeline.blur_power = 0.9
    assert pipeline.blur_background is None, "setting the level does not turn blur on"
    pipeline.enable_blur_background()
    assert pipeline.blur_background == 0.9
    strong = pipeline.process(frame).copy()
    pipeline.blur_power = 0.2  # while blur is on: at once
    weak = pipeline.process(frame).copy()
    assert pipeline.blur_background == 0.2 and not np.array_equal(weak, strong)
    reference = zlk.Pipeline()
    reference.enable_blur_background(0.2)
    assert np.array_equal(weak, reference.process(frame))
    pipeline.disable_blur_background()
    assert pipeline.blur_background is None and pipeline.blur_power == 0.2


def green_background(pipeline):
    pipeline.enable_replace_background(np.full((48, 64, 4), (0, 255, 0, 255), np.uint8))


def blur_and_sharpening(pipeline):
    pipeline.enable_blur_background(0.6)
    pipeline.sharpening_power = 0.4
    pipeline.enable_sharpening()


def beautification_and_blur(pipeline):
    pipeline.beautification_level = 0.8
    pipeline.enable_beautification()
    pipeline.enable_blur_background(0.5)


# A change of engine or tier on a live pipeline keeps the effects, their levels and the background
# picture: what comes out afterwards is what a pipeline made with the new settings gives. (These
# frames hold no person, so the background takes the whole frame: green only if the picture was kept.)
@pytest.mark.parametrize("effects, before, after", [
    (blur_and_sharpening, ("cpu", 1), ("gpu", 1)),
    (blur_and_sharpening, ("gpu", 2), ("cpu", 1)),
    (blur_and_sharpening, ("cpu", 1), ("cpu", 2)),
    (green_background, ("cpu", 1), ("gpu", 3)),
])
def test_backend_and_preset_switched_live_keep_the_effects(effects, before, after):
    frames = moving_bgra(6)
    pipeline = zlk.Pipeline(backend=before[0], preset=before[1])
    effects(pipeline)
    first = [pipeline.process(frame).copy() for frame in frames[:3]]
    pipeline.backend, pipeline.preset = after
    assert (pipeline.backend, pipeline.preset) == after
    fresh = zlk.Pipeline(backend=after[0], preset=after[1])
    effects(fresh)
    for index, frame in enumerate(frames[3:]):
        assert np.array_equal(pipeline.process(frame), fresh.process(frame)), f"frame {index} after the switch"
    # And what came out before was the old settings' work.
    old = zlk.Pipeline(backend=before[0], preset=before[1])
    effects(old)
    assert all(np.array_equal(result, old.process(frame)) for result, frame in zip(first, frames))


def test_a_switch_the_new_settings_refuse_keeps_the_old_ones():
    frames = moving_bgra(2)
    pipeline = zlk.Pipeline(backend="gpu")
    beautification_and_blur(pipeline)
    expected = pipeline.process(frames[0]).copy()
    with pytest.raises(zlk.Error) as raised:
        pipeline.backend = "cpu"
    assert raised.value.code == zlk.FAILED
    # Only the reason for this refusal: not the note on the compute device the gpu engine was made on.
    assert str(raised.value) == (
        "backend='cpu', preset=1: the library refused the configuration (denoise or beautification is on, and "
        "they run on the gpu engine only: disable them first): failed (3)")
    with pytest.raises(ValueError, match="preset must be 0..3, not 7"):
        pipeline.preset = 7
    with pytest.raises(ValueError, match="backend must be 'cpu' or 'gpu', not 'metal'"):
        pipeline.backend = "metal"
    assert (pipeline.backend, pipeline.preset) == ("gpu", 1)
    fresh = zlk.Pipeline(backend="gpu")
    beautification_and_blur(fresh)
    fresh.process(frames[0])
    assert np.array_equal(pipeline.process(frames[1]), fresh.process(frames[1])), "the gpu engine goes on as it was"
    assert not np.array_equal(expected, frames[0])
    pipeline.disable_beautification()
    pipeline.backend = "cpu"  # without the gpu-only effect the change goes through
    assert pipeline.backend == "cpu" and pipeline.blur_background == 0.5


# OpenCV gives BGR and Pillow and NumPy code hold RGB: 3-channel frames in, 3-channel frames out,
# the same pixels as the 4-channel frame with an opaque alpha.
@pytest.mark.parametrize("layout, four", [("bgr", "bgra"), ("rgb", "rgba")])
def test_three_channel_frames_in_and_out(layout, four):
    frame = frames_in(four, 1)[0]
    three = np.ascontiguousarray(frame[..., :3])
    expected = blur_and_sharpen().process(frame, four)
    for name, view in {"packed": three, "columns reversed": np.ascontiguousarray(three[:, ::-1])[:, ::-1]}.items():
        result = blur_and_sharpen().process(view, layout)
        assert result.shape == three.shape and result.dtype == np.uint8, name
        assert np.array_equal(result, expected[..., :3]), name


@pytest.mark.parametrize("layout", ["bgr", "rgb"])
def test_removal_on_three_channels_is_refused_with_the_way_out(layout):
    pipeline = zlk.Pipeline()
    pipeline.enable_replace_background(None)
    with pytest.raises(ValueError, match=f"{layout.upper()} has no alpha: process BGRA or RGBA frames"):
        pipeline.process(np.zeros((HEIGHT, WIDTH, 3), np.uint8), layout)


def test_with_releases_the_pipeline():
    frame = moving_bgra(1)[0]
    with zlk.Pipeline() as pipeline:
        pipeline.enable_sharpening()
        result = pipeline.process(frame)
    kept = result.copy()
    gc.collect()
    assert np.array_equal(result, kept), "a result outlives the closed pipeline"
    for action in [lambda: pipeline.process(frame), pipeline.enable_sharpening, lambda: pipeline.sharpening_power]:
        with pytest.raises(ValueError, match="the pipeline is closed"):
            action()
    pipeline.close()  # again: nothing happens


def stub_members():
    """The names the type stub gives the module and the Pipeline class."""
    stub = pathlib.Path(zlk.__file__).with_name("__init__.pyi")
    tree = ast.parse(stub.read_text())
    def names(body):
        found = set()
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                found.add(node.name)
            elif isinstance(node, ast.AnnAssign):
                found.add(node.target.id)
        return found
    pipeline = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Pipeline")
    return names(tree.body), names(pipeline.body)


# The package carries its type stub and the py.typed marker, the stub names every public member
# (and nothing else), and every member says what it does.
def test_the_stub_and_the_docstrings_cover_every_member():
    assert pathlib.Path(zlk.__file__).with_name("py.typed").is_file()
    module_names, pipeline_names = stub_members()
    assert set(zlk.__all__) <= module_names
    public = {name for name in dir(zlk.Pipeline) if not name.startswith("_")} | {"__init__", "__enter__", "__exit__"}
    assert pipeline_names == public
    undocumented = [name for name in sorted(public) if not (getattr(zlk.Pipeline, name).__doc__ or "").strip()]
    assert not undocumented
    assert zlk.Pipeline.__module__ == "zlk" and zlk.Error.__module__ == "zlk"
