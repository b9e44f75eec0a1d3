#!/usr/bin/env python3
"""Background blur done the plain way with OpenCV, as the yardstick for `zlkfx --blur --stats`.

Per frame, on one thread (cv2.setNumThreads(1)): the frame is shrunk to the network's input
(INTER_AREA), the shipped preset-2 landscape network (resources/models/apple/m-3.1.1, 192x112, one
size; zlkfx's default preset 1 runs a larger input and a second size) runs on OpenCV DNN with the
previous matte as its fourth plane, the matte is scaled up to the frame (INTER_LINEAR), a quarter-size
copy of the frame is blurred (INTER_AREA down, Gaussian, INTER_LINEAR up) and the two are blended
with the matte as weights (cv2.blendLinear). Decoding is not timed, nor is the first frame.

Prints per-frame percentiles of wall time and of CPU time (of the calling thread, where OpenCV
runs the frame with one thread, and of the process, which also counts the video decoder's threads),
in the form of `zlkfx --stats`:

    bench/opencv_blur_baseline.py CLIP [--model FILE] [--frames N] [-o OUT.mp4]
"""
import argparse
import sys
import time

import cv2
import numpy as np


def percentiles(what, values):
    values = sorted(values)

    def at(p):
        index = max(0, min(len(values) - 1, int(np.ceil(p / 100 * len(values))) - 1))
        return values[index]

    return (f"per-frame {what} over {len(values)} frames (ms): min {values[0]:.2f}  p50 {at(50):.2f}  "
            f"p90 {at(90):.2f}  p99 {at(99):.2f}  max {values[-1]:.2f}  mean {sum(values) / len(values):.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("clip")
    parser.add_argument("--model", default="resources/models/apple/m-3.1.1")
    parser.add_argument("--input-size", default="192x112", help="the network's input, WxH")
    parser.add_argument("--frames", type=int, default=0, help="stop after N frames (0: all)")
    parser.add_argument("--sigma", type=float, default=4.0, help="Gaussian sigma at quarter size")
    parser.add_argument("-o", dest="output", help="write the blurred clip here (for a look)")
    args = parser.parse_args()

    cv2.setNumThreads(1)
    net = cv2.dnn.readNetFromONNX(args.model)
    net_width, net_height = (int(v) for v in args.input_size.split("x"))
    capture = cv2.VideoCapture(args.clip)
    if not capture.isOpened():
        sys.exit(f"cannot read {args.clip}")
    writer = None
    previous = np.zeros((net_height, net_width), np.float32)
    wall, thread_cpu, cpu = [], [], []
    done = 0
    while args.frames == 0 or done < args.frames:
        ok, frame = capture.read()
        if not ok:
            break
        start_wall, start_thread, start_cpu = time.perf_counter(), time.thread_time(), time.process_time()

        height, width = frame.shape[:2]
        small = cv2.resize(frame, (net_width, net_height), interpolation=cv2.INTER_AREA)
        planes = np.empty((1, 4, net_height, net_width), np.float32)
        planes[0, 0], planes[0, 1], planes[0, 2] = small[:, :, 2], small[:, :, 1], small[:, :, 0]
        planes[0, 3] = previous
        net.setInput(planes, "input")
        previous = net.forward()[0, 0]
        matte = cv2.resize(previous, (width, height), interpolation=cv2.INTER_LINEAR)

        quarter = cv2.resize(frame, (width // 4, height // 4), interpolation=cv2.INTER_AREA)
        quarter = cv2.GaussianBlur(quarter, (0, 0), args.sigma)
        blurred = cv2.resize(quarter, (width, height), interpolation=cv2.INTER_LINEAR)
        result = cv2.blendLinear(frame, blurred, matte, 1.0 - matte)

        if done > 0:
            wall.append((time.perf_counter() - start_wall) * 1e3)
            thread_cpu.append((time.thread_time() - start_thread) * 1e3)
            cpu.append((time.process_time() - start_cpu) * 1e3)
        if args.output:
            if writer is None:
                writer = cv2.VideoWriter(args.output, cv2.VideoWriter_fourcc(*"mp4v"), 25, (width, height))
            writer.write(result)
        done += 1
    if writer is not None:
        writer.release()
    if not wall:
        sys.exit("fewer than two frames")
    print("opencv script")
    print(percentiles("time", wall))
    print(percentiles("CPU time of the calling thread", thread_cpu))
    print(percentiles("CPU time of the process", cpu))


if __name__ == "__main__":
    main()
