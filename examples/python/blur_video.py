#!/usr/bin/env python3
"""Blurs the background of a camera or a clip and shows it, with OpenCV for the frames.

    python3 blur_video.py                         # the first camera, in a window (q or Esc quits)
    python3 blur_video.py call.mp4                # a clip
    python3 blur_video.py call.mp4 --no-window --output blurred.avi

Needs the zlk module and OpenCV's (Debian: python3-zlk, python3-opencv).
"""
import argparse
import sys

import cv2
import zlk


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", nargs="?", default="0", help="a camera number or a video file (default: camera 0)")
    parser.add_argument("--blur", type=float, default=0.6, help="blur power 0..1 (default 0.6)")
    parser.add_argument("--output", help="also write the result to this video file (MJPEG in .avi)")
    parser.add_argument("--no-window", action="store_true", help="show nothing (with --output, or to time it)")
    parser.add_argument("--max-frames", type=int, default=0, help="stop after this many frames")
    args = parser.parse_args()

    capture = cv2.VideoCapture(int(args.source) if args.source.isdigit() else args.source)
    if not capture.isOpened():
        sys.exit(f"cannot open {args.source}")
    writer = None
    frames = 0
    with zlk.Pipeline(backend="cpu") as pipeline:  # released at the end of the block
        pipeline.enable_blur_background(args.blur)
        while not args.max_frames or frames < args.max_frames:
            ok, bgr = capture.read()
            if not ok:
                break
            # OpenCV's BGR frames go in and come out as they are.
            shown = pipeline.process(bgr, "bgr")
            if args.output:
                if writer is None:
                    fps = capture.get(cv2.CAP_PROP_FPS) or 30
                    writer = cv2.VideoWriter(args.output, cv2.VideoWriter_fourcc(*"MJPG"), fps, shown.shape[1::-1])
                writer.write(shown)
            frames += 1
            if not args.no_window:
                cv2.imshow("zlk: background blur", shown)
                if cv2.waitKey(1) in (ord("q"), 27):
                    break
    if writer is not None:
        writer.release()
    print(f"blurred {frames} frames" + (f" into {args.output}" if args.output else ""))


if __name__ == "__main__":
    main()
