#!/usr/bin/env bash
# Builds the wlroots screen-cast portal backend that the Wayland tests run, into
# <out>/bin/xdg-desktop-portal-wlr, once (an existing binary is kept).
#
# Debian 12's xdg-desktop-portal-wlr demands a DMA-BUF format from any portal of version 3
# or more, which a compositor without a GPU never offers, so Start always fails there.
# This is Debian's own source package with that one condition made to ask for DMA-BUF
# only when the portal has a GBM device.
set -euo pipefail
out=${1:?usage: build-portal-wlr.sh <output folder>}
bin=$out/bin/xdg-desktop-portal-wlr
[ -x "$bin" ] && exit 0
work=$out/work
rm -rf "$work" && mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/sources.d" "$out/bin"
echo "deb-src http://deb.debian.org/debian bookworm main" >"$work/sources.d/bookworm-src.list"
apt_opts=(-o Dir::Etc::SourceParts="$work/sources.d" -o Dir::Etc::SourceList=/dev/null -o Dir::State::Lists="$work/lists"
          -o Dir::Cache="$work/cache")
apt-get "${apt_opts[@]}" -qq update
version=$(dpkg-query -W -f='${Version}' xdg-desktop-portal-wlr)
(cd "$work" && apt-get "${apt_opts[@]}" -qq source "xdg-desktop-portal-wlr=$version" >/dev/null 2>&1)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'xdg-desktop-portal-wlr-*' | head -n1)
file=$src/src/screencast/screencast.c
grep -q 'cast->ctx->state->screencast_version >= 3 &&' "$file"
sed -i 's/cast->ctx->state->screencast_version >= 3 &&/cast->ctx->gbm != NULL \&\&/' "$file"
meson setup "$work/build" "$src" --buildtype=release -Dsd-bus-provider=libsystemd -Dman-pages=disabled >/dev/null
ninja -C "$work/build" >/dev/null
install -m 0755 "$work/build/xdg-desktop-portal-wlr" "$bin.tmp"
mv "$bin.tmp" "$bin"
rm -rf "$work"
