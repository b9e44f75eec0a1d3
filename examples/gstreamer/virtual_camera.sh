#!/bin/sh
# A camera with its background blurred, as a virtual camera that video-call applications can pick.
#
#   sudo modprobe v4l2loopback video_nr=10 card_label="zlk camera" exclusive_caps=1
#   ./virtual_camera.sh                              # /dev/video0 -> zlkeffects blur=0.6 -> /dev/video10
#   ./virtual_camera.sh --camera /dev/video2 --device /dev/video11 replace=beach.jpg sharpen=0.3
#
# Options: --camera DEVICE (default /dev/video0), --device DEVICE, the virtual camera (default
# /dev/video10), --source PIPELINE and --sink PIPELINE in place of the camera and the virtual camera
# (e.g. --source videotestsrc --sink autovideosink); anything else is zlkeffects' properties
# (default blur=0.6; see gst-inspect-1.0 zlkeffects). Needs gstreamer1.0-zlk (or GST_PLUGIN_PATH
# pointing at the plugin) and gstreamer1.0-tools, gstreamer1.0-plugins-good.
set -eu

camera=/dev/video0
device=/dev/video10
source=
sink=
effects=
while [ $# -gt 0 ]; do
    case "$1" in
        --camera) camera=$2; shift 2 ;;
        --device) device=$2; shift 2 ;;
        --source) source=$2; shift 2 ;;
        --sink) sink=$2; shift 2 ;;
        -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) effects="$effects $1"; shift ;;
    esac
done
[ -n "$source" ] || source="v4l2src device=$camera"
[ -n "$sink" ] || sink="v4l2sink device=$device"
[ -n "$effects" ] || effects=" blur=0.6"

# videoconvert on either side: cameras also give MJPEG (decoded before zlkeffects), removal
# (remove=true) needs BGRA or RGBA, and v4l2loopback's readers want what they ask for.
pipeline="$source ! videoconvert ! zlkeffects$effects ! videoconvert ! $sink"
echo "gst-launch-1.0 $pipeline"
# The pipeline is split into words on purpose: gst-launch parses them back into one description.
# shellcheck disable=SC2086
exec gst-launch-1.0 -e $pipeline
