#!/bin/sh
# The plugin module as users meet it: gst-inspect lists the element and its properties, and the
# README's kind of pipelines run: test source → zlkeffects → file, and that file back through it.
# Usage: plugin_test.sh PLUGIN_DIR WORK_DIR
set -eu
plugin_dir=$1
work=$2
mkdir -p "$work"
export GST_PLUGIN_PATH="$plugin_dir"
export GST_REGISTRY="$work/registry.bin"
passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
    what=$1
    shift
    if "$@" >"$work/out.txt" 2>&1; then
        echo "ok: $what"
        passes=$((passes + 1))
    else
        echo "FAILED: $what"
        cat "$work/out.txt"
        failures=$((failures + 1))
    fi
}

check "gst-inspect knows the element" gst-inspect-1.0 zlkeffects
cp "$work/out.txt" "$work/inspect.txt"
for property in blur replace remove denoise denoise-with-face beautify color color-power zoom low-light sharpen \
    backend preset; do
    check "property $property listed" grep -q "^  $property  *:" "$work/inspect.txt"
done
check "licence is Apache 2.0" grep -q "^  License  *Apache 2.0$" "$work/inspect.txt"
check "caps list BGRA and RGBA" grep -q "format: { (string)BGRA, (string)RGBA }" "$work/inspect.txt"
check "caps list NV12 in BT.601" grep -q "colorimetry: { (string)bt601, (string)1:4:0:0 }" "$work/inspect.txt"
for effect in "blur" "replacement" "removal" "denoise" "beautification" "colour correction" "smart zoom" \
    "low-light adjustment" "sharpening"; do
    check "the plugin's description names $effect" sh -c \
        "sed -n '/^Plugin Details:/,/^\$/p' '$work/inspect.txt' | grep '^  Description' | grep -q '$effect'"
done

rm -f "$work/clip.webm" "$work/blurred.webm"
check "test source to a file" gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240 \
    ! videoconvert ! zlkeffects blur=0.6 sharpen=0.3 ! videoconvert ! vp8enc ! webmmux \
    ! filesink location="$work/clip.webm"
check "file to file" gst-launch-1.0 -q filesrc location="$work/clip.webm" ! decodebin ! videoconvert \
    ! zlkeffects blur=0.6 ! videoconvert ! vp8enc ! webmmux ! filesink location="$work/blurred.webm"
check "the file has frames" test -s "$work/blurred.webm"

# A decoder's own format (I420 from vp8dec) straight into the element: gst-launch links
# `decodebin ! zlkeffects` from the caps alone, before the decoder exists. With a second stream
# linked elsewhere, a failed link left the video branch waiting for its first frame for ever;
# `timeout` turns such a hang into a failure.
rm -f "$work/talk.webm" "$work/talk_blurred.webm"
check "a clip with sound" gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=10/1 \
    ! vp8enc ! webmmux name=mux ! filesink location="$work/talk.webm" audiotestsrc num-buffers=10 ! vorbisenc ! mux.
check "decodebin straight into zlkeffects, the sound elsewhere, ends" timeout 60 gst-launch-1.0 -q \
    filesrc location="$work/talk.webm" ! decodebin name=d d. ! zlkeffects blur=0.6 ! vp8enc ! webmmux \
    ! filesink location="$work/talk_blurred.webm" d. ! queue ! audioconvert ! fakesink
check "decodebin straight into zlkeffects wrote the frames" test -s "$work/talk_blurred.webm"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
