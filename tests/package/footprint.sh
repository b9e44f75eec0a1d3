#!/bin/bash
# What the Debian packages weigh on a user's machine: each is installed by apt into a clean Debian 12
# system (debootstrap, minbase) from a local repository of the packages, and the script prints, per
# package, how many packages and megabytes apt pulls in (the Installed-Size of every package it
# installs, as apt counts megabytes: 1,000,000 bytes) with and without recommends, and how many
# shared libraries (`ldd` lines) each installed program and library needs.
# Usage: footprint.sh PACKAGE_DIR WORK_DIR   (as root; needs debootstrap and network access to the
# Debian mirror the machine uses; the clean system is made once and kept in WORK_DIR/minbase.tar)
set -euo pipefail
packages_dir=$(cd "$1" && pwd)
work=$2
[ "$(id -u)" -eq 0 ] || { echo "footprint.sh must run as root (debootstrap and chroot)" >&2; exit 2; }
mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian}
mkdir -p "$work"
work=$(cd "$work" && pwd)
root=$work/root

# The clean system, once: minbase with its package lists current.
if [ ! -s "$work/minbase.tar" ]; then
    rm -rf "$root"
    echo "making a clean Debian 12 (minbase) from $mirror" >&2
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -20 "$work/debootstrap.log" >&2; exit 1; }
    tar -C "$root" -cf "$work/minbase.tar" .
fi
fresh_root() {
    rm -rf "$root"
    mkdir -p "$root"
    tar -C "$root" -xf "$work/minbase.tar"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    # The packages as a flat local repository apt trusts.
    mkdir -p "$root/zlk-packages"
    cp "$packages_dir"/*.deb "$root/zlk-packages/"
    (cd "$root/zlk-packages" && dpkg-scanpackages --multiversion . /dev/null >Packages 2>/dev/null)
    echo "deb [trusted=yes] file:/zlk-packages ./" >"$root/etc/apt/sources.list.d/zlk.list"
    in_root apt-get update -qq
}
# A command inside the clean system, with /proc and /dev mounted in a mount namespace of its own
# (so nothing stays mounted when it ends), and apt's downloads kept in WORK_DIR/archives from run
# to run.
mkdir -p "$work/archives/partial"
in_root() {
    unshare --mount --fork sh -c 'mount -t proc proc "$0/proc" && mount --rbind /dev "$0/dev" &&
        mount --bind "$1" "$0/var/cache/apt/archives" && shift && exec chroot "$0" "$@"' \
        "$root" "$work/archives" env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# "COUNT MB" of what `apt-get install` would install for the named packages.
weigh() {  # weigh RECOMMENDS(true|false) PACKAGE...
    local recommends=$1
    shift
    in_root apt-get install -s -o APT::Install-Recommends="$recommends" "$@" >"$work/simulated.txt" 2>&1 ||
        { cat "$work/simulated.txt" >&2; return 1; }
    sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$work/simulated.txt" >"$work/pulled.txt"
    local count kib
    count=$(wc -l <"$work/pulled.txt")
    # shellcheck disable=SC2046
    kib=$(in_root apt-cache show --no-all-versions $(cat "$work/pulled.txt") 2>/dev/null |
        awk '/^Installed-Size:/ {sum += $2} END {print sum + 0}')
    echo "$count $(awk -v kib="$kib" 'BEGIN {printf "%.0f", kib * 1024 / 1e6}')"
}

fresh_root
names=()
for deb in "$packages_dir"/*.deb; do names+=("$(dpkg-deb -f "$deb" Package)"); done
runtime=$(printf '%s\n' "${names[@]}" | grep -E '^libzlk[0-9]' | head -1)

row() {  # row LABEL PACKAGE...
    local label=$1 without with
    shift
    without=$(weigh false "$@")
    with=$(weigh true "$@")
    printf '| %s | %s packages, %s MB | %s packages, %s MB |\n' "$label" "${with% *}" "${with#* }" \
        "${without% *}" "${without#* }"
}
echo "| apt-get install … | with recommends | without recommends |"
echo "|---|---|---|"
for name in "${names[@]}"; do row "\`$name\`" "$name"; done
row "\`$runtime\` and \`zlkfx\`" "$runtime" zlkfx
row "all packages" "${names[@]}"

# Shared libraries each shipped program and library needs, installed without recommends.
in_root apt-get install -y -qq -o APT::Install-Recommends=false -o DPkg::Options::=--force-unsafe-io "${names[@]}" >"$work/install.log" 2>&1 ||
    { tail -20 "$work/install.log" >&2; exit 1; }
echo
echo "| shipped file | shared libraries (\`ldd\`) | from GDAL, HDF5, GDCM, OpenEXR, Qt or GTK |"
echo "|---|---|---|"
for name in "${names[@]}"; do
    in_root dpkg -L "$name" | while read -r path; do
        case "$path" in *.so | *.so.* | /usr/bin/*) ;; *) continue ;; esac
        [ -f "$root$path" ] && [ ! -L "$root$path" ] && file -b "$root$path" | grep -q '^ELF' || continue
        in_root ldd "$path" >"$work/ldd.txt" 2>&1 || true
        heavy=$(grep -ciE 'libgdal|libhdf5|libgdcm|openexr|libIlm|libQt|libgtk' "$work/ldd.txt" || true)
        printf '| `%s` | %s | %s |\n' "$path" "$(wc -l <"$work/ldd.txt")" "$heavy"
    done
done
rm -rf "$root"
