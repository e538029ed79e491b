#!/usr/bin/env bash
# Builds the Debian package from a finished build folder and checks what it holds.
set -euo pipefail
build=${1:?build folder}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb --contents "$deb")
info=$(dpkg-deb --info "$deb")
fail=0
for want in ./usr/bin/pelko-clips ./usr/share/applications/pelko-clips.desktop \
            ./usr/share/icons/hicolor/16x16/apps/pelko-clips.png ./usr/share/icons/hicolor/256x256/apps/pelko-clips.png \
            ./usr/share/icons/hicolor/1024x1024/apps/pelko-clips.png; do
  grep -q " $want\$" <<<"$contents" || { echo "missing from the package: $want"; fail=1; }
done
grep -q '^ Depends:.*\bffmpeg\b' <<<"$info" || { echo "the package does not depend on ffmpeg"; fail=1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
grep -q "^ Version: $version\$" <<<"$info" || { echo "unexpected package version"; fail=1; }
# The packaged program: stripped of its debug symbols, and so of a program's size.
tree="$out/tree"
dpkg-deb --extract "$deb" "$tree"
program="$tree/usr/bin/pelko-clips"
if [ -f "$program" ]; then
  if readelf --section-headers --wide "$program" | grep -qE '\.debug_|\.symtab'; then
    echo "the packaged program is not stripped: $(file -b "$program")"; fail=1
  fi
  size=$(stat -c %s "$program")
  limit=$((15 * 1024 * 1024))
  [ "$size" -le "$limit" ] || { echo "the packaged program is $size bytes, over $limit"; fail=1; }
  echo "packaged program: $size bytes, $(file -b "$program" | grep -o 'not stripped\|stripped')"
fi
[ $fail -eq 0 ] && echo "package ok: $(basename "$deb")"
exit $fail
