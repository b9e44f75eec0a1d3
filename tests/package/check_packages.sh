#!/bin/bash
# The Debian packages as a user meets them: installed with dpkg on the system's own paths, each part
# used from the installed files only (GStreamer finds the plugin in its system folder, Debian's
# python3 imports the module, a program builds against the -dev package with pkg-config and with
# CMake and runs without an rpath, the C++ and Objective-C examples build and run, zlkfx processes a
# sample), then purged with nothing left behind.
# Usage: check_packages.sh PACKAGE_DIR WORK_DIR   (as root, or with sudo)
set -euo pipefail
packages_dir=$1
work=$2
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)  # the examples run from their installed folder
debs=("$packages_dir"/*.deb)
[ -e "${debs[0]}" ] || { echo "no .deb files in $packages_dir" >&2; exit 1; }
names=()
for deb in "${debs[@]}"; do names+=("$(dpkg-deb -f "$deb" Package)"); done
echo "packages: ${names[*]}"

passes=0
failures=0
check() {  # check DESCRIPTION COMMAND...
    local what=$1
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

# A leftover from an earlier run would hide what this one installs.
"${sudo[@]}" dpkg --purge "${names[@]}" >/dev/null 2>&1 || true
none_present() {  # none_present LIST: no file or link of the list exists
    local path found=0
    while read -r path; do
        if [ -f "$path" ] || [ -L "$path" ]; then echo "present: $path"; found=1; fi
    done <"$1"
    return $found
}
for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's|^\./|/|' -e 's| ->.*||'; done \
    | grep -v '/$' >"$work/contents.txt"
check "none of the packaged files is there before installing" none_present "$work/contents.txt"

check "dpkg installs the packages" "${sudo[@]}" dpkg -i "${debs[@]}"
for name in "${names[@]}"; do dpkg -L "$name"; done | sort -u >"$work/listed.txt"
while read -r path; do { [ -f "$path" ] || [ -L "$path" ]; } && echo "$path"; done <"$work/listed.txt" >"$work/files.txt"
echo "$(wc -l <"$work/files.txt") files installed"
for name in "${names[@]}"; do
    check "$name carries the licences" test -s "/usr/share/doc/$name/copyright"
done

check "libzlk.so needs neither GNUstep nor EGL/GLES" \
    sh -c "! readelf -d $libdir/libzlk.so.* | grep -E 'NEEDED.*(gnustep|objc|EGL|GLES)'"
# libcrypto is opened when the library first decrypts a model, so only the package can name it.
runtime=$(printf '%s\n' "${names[@]}" | grep -E '^libzlk[0-9]' | head -n 1)
check "libzlk.so does not link libcrypto, and $runtime depends on libssl3" sh -c \
    "! readelf -d $libdir/libzlk.so.* | grep -E 'NEEDED.*libcrypto' \
     && dpkg-query -W -f='\${Depends}\n' '$runtime' | grep -E '(^|, )libssl3( |,|\$)'"
# OpenCV's codecs (and through them GDAL, HDF5, GDCM, OpenEXR) and highgui's Qt or GTK stay out of
# the library and of what loads it through the public interface alone.
for shipped in "$libdir"/libzlk.so.* "$libdir"/gstreamer-1.0/libgstzlk.so; do
    check "$(basename "$shipped") loads nothing of OpenCV's codecs, GDAL, HDF5, GDCM, OpenEXR, Qt or GTK" \
        sh -c "! ldd '$shipped' | grep -iE 'opencv_(imgcodecs|highgui|videoio)|gdal|hdf5|gdcm|openexr|libIlm|libQt|libgtk'"
done
check "gst-inspect finds zlkeffects in the system plugin folder" sh -c \
    "env -u GST_PLUGIN_PATH GST_REGISTRY='$work/registry.bin' gst-inspect-1.0 zlkeffects \
     | grep -E 'Filename +(/usr)?${libdir#/usr}/gstreamer-1.0/libgstzlk.so'"
# Debian's own interpreter, whatever else comes first on PATH.
check "python3 imports zlk from dist-packages" sh -c \
    "cd '$work' && env -u PYTHONPATH /usr/bin/python3 -c 'import zlk; print(zlk.__file__, zlk.__version__)' \
     | grep '^/usr/lib/python3/dist-packages/zlk'"
check "a pkg-config build runs without an rpath" sh -c \
    "g++ -std=c++17 '$source_dir/tests/cli/consumer/main.cpp' \$(pkg-config --cflags --libs zlk) -o '$work/consumer' \
     && '$work/consumer'"
check "a find_package(zlk) build runs" sh -c \
    "cmake -S '$source_dir/tests/cli/consumer' -B '$work/cmake' -G Ninja >/dev/null && cmake --build '$work/cmake' >/dev/null \
     && '$work/cmake/zlk_consumer'"
# The examples as zlk-examples installs them, built against the installed files and run on the
# installed samples, as a user who copied them would.
examples=/usr/share/doc/zlk-examples
check "zlk-examples installs every example, virtual_camera.sh executable" sh -c \
    "test -s $examples/examples/README.md && test -s $examples/examples/cpp/CMakeLists.txt \
     && test -s $examples/examples/python/blur_video.py && test -s $examples/examples/objc/replace_background.mm \
     && test -x $examples/examples/gstreamer/virtual_camera.sh"
# shellcheck disable=SC2016
check "every sample the examples name is installed with them" sh -c \
    'cd '"$examples"' && names=$(grep -rhoE "samples/[A-Za-z0-9_.-]+\.[a-z]+" examples | sort -u) && [ -n "$names" ] \
     && for name in $names; do test -s "$name" || { echo "missing: $name"; exit 1; }; done'
check "the samples' origins and licences are installed with them" \
    test -s $examples/samples/SOURCES.md -a -d $examples/samples/licenses
check "the installed C++ example builds with find_package(zlk) and blurs the installed portrait" sh -c \
    "cmake -S $examples/examples/cpp -B '$work/example' -G Ninja >/dev/null && cmake --build '$work/example' >/dev/null \
     && cd $examples && '$work/example/zlk_picture_effects' samples/grace_hopper_517x606.jpg '$work/blurred.ppm' \
     && head -c 15 '$work/blurred.ppm' | grep -q '^517 606$'"
check "the installed Objective-C example builds with the command it gives and runs" sh -c \
    "g++ -x objective-c++ -fobjc-exceptions -fobjc-call-cxx-cdtors -fconstant-string-class=NSConstantString \
       -isystem /usr/include/GNUstep $examples/examples/objc/replace_background.mm \
       -lzlk_objc -lzlk -lgnustep-base -lobjc -o '$work/replace_background' \
     && cd $examples && '$work/replace_background' samples/grace_hopper_517x606.jpg \
          samples/background_gradient_960x640.png | grep 'the background took'"
check "the installed Python example blurs the installed clip" sh -c \
    "cd $examples && env -u PYTHONPATH PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 examples/python/blur_video.py \
       samples/grid_bbaf2n_360x288.mpg --no-window --max-frames 5 --output '$work/blurred.avi' | grep 'blurred 5 frames'"
check "the installed virtual_camera.sh runs its pipeline through the installed plugin" sh -c \
    "env -u GST_PLUGIN_PATH GST_REGISTRY='$work/registry.bin' $examples/examples/gstreamer/virtual_camera.sh \
       --source 'videotestsrc num-buffers=5 ! video/x-raw,width=160,height=120' --sink fakesink blur=0.6 | grep 'Got EOS'"

# The documents a user reads after installing.
check "the README and the pages it links to are installed with the development files" sh -c \
    "test -s /usr/share/doc/libzlk-dev/README.md && test -s /usr/share/doc/libzlk-dev/docs/performance.md"
# The package table: the rows between its header and the first line that is not a row.
awk '/^\| package \| what it installs \|/ {on = 1; next} on && !/^\|/ {exit} on' \
    /usr/share/doc/libzlk-dev/README.md >"$work/table.txt" 2>/dev/null || true
for name in "${names[@]}"; do
    check "the README's package table has $name" grep -qF "\`$name\`" "$work/table.txt"
done
for deb in "${debs[@]}"; do
    # CPack turns a quoted word in a description into a CMake list (;zlk;effects;).
    check "$(dpkg-deb -f "$deb" Package)'s description reads as written" sh -c \
        "! dpkg-deb -f '$deb' Description | grep ';'"
done
check "libzlk-objc-dev says that its headers need gobjc++" sh -c \
    "dpkg-deb -f '$packages_dir'/libzlk-objc-dev_*.deb Description | grep -q 'gobjc++'"
check "zlk.pc names a plain prefix, and its flags no ../" sh -c \
    "test \"\$(pkg-config --variable=prefix zlk)\" = /usr && ! pkg-config --cflags --libs zlk | grep -F '..'"
check "zlkfx blurs the sample portrait" sh -c \
    "zlkfx --blur=0.6 '$source_dir/samples/grace_hopper_517x606.jpg' -o '$work/blurred.jpg' && test -s '$work/blurred.jpg'"
check "zlkfx has its manual page" test -s /usr/share/man/man1/zlkfx.1.gz
# zlkfx's video part is a module it opens only for video, in the library directory's zlkfx/: the
# program itself needs none of FFmpeg's libraries, so dpkg-shlibdeps has to see the module for
# the package to depend on them.
module=$libdir/zlkfx/zlkfx-video.so
check "zlkfx's video part is in $libdir/zlkfx and finds every library it needs" sh -c \
    "test -s '$module' && ldd '$module' >'$work/module-ldd.txt' && ! grep 'not found' '$work/module-ldd.txt'"
check "zlkfx itself needs none of FFmpeg's libraries" sh -c "! readelf -d /usr/bin/zlkfx | grep -E 'NEEDED.*libav|libswscale'"
# shellcheck disable=SC2016
check "every library zlkfx's video part needs comes from a package zlkfx depends on" sh -c \
    'depends=$(dpkg-deb -f '"'$packages_dir'"'/zlkfx_*.deb Depends | tr -d " " | tr , "\n" | sed "s/(.*//")
     for library in $(readelf -d '"'$module'"' | sed -n "s/.*NEEDED.*\[\(.*\)\]/\1/p"); do
         path=$(awk -v l="$library" "\$1 == l {print \$3}" '"'$work/module-ldd.txt'"')
         package=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
         [ -n "$package" ] || package=$(dpkg -S "$path" | head -n 1 | cut -d: -f1)
         echo "$library: $package"
         echo "$depends" | grep -qx "$package" || { echo "zlkfx does not depend on $package"; exit 1; }
     done'
check "zlkfx blurs the sample clip through its installed video part" sh -c \
    "zlkfx -q --blur=0.6 --max-frames 3 '$source_dir/samples/grid_bbaf2n_360x288.mpg' -o '$work/clip.mp4' \
     && test -s '$work/clip.mp4'"
# Where Debian's OBS Studio looks for modules; the module resolves its symbols against libzlk.so.
check "the OBS module is in the system's OBS plugin folder and loads" sh -c \
    "test -s $libdir/obs-plugins/zlk-obs.so && ! ldd $libdir/obs-plugins/zlk-obs.so | grep 'not found'"

check "dpkg purges the packages" "${sudo[@]}" dpkg --purge "${names[@]}"
check "no file is left behind" none_present "$work/files.txt"
check "no package is left installed" sh -c \
    "! dpkg-query -W -f='\${Package} \${Status}\n' ${names[*]} 2>/dev/null | grep -v not-installed"

echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
