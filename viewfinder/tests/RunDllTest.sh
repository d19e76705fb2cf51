#!/usr/bin/env bash
# Cross-builds the filter DLL with MinGW-w64 and runs it in a filter graph
# under Wine with a throw-away prefix, headless.
# Arguments: the win/ project folder, a build folder, the folder of the
# decoder libraries' Unix halves. Exit 77: skipped.
set -euo pipefail
src=$1
build=$2
unixdir=$3

if ! command -v x86_64-w64-mingw32-g++ >/dev/null; then
  echo "MinGW-w64 is not installed: DLL build and Wine test skipped"
  exit 77
fi
mkdir -p "$build"
cmake -S "$src" -B "$build/win" -DCMAKE_TOOLCHAIN_FILE="$src/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$build/configure.log"
cmake --build "$build/win" -j2 >"$build/build.log" || { cat "$build/build.log"; exit 1; }
echo "Viewfinder.dll built"

wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  wine=$(command -v wine64 || true)
fi
if [ -z "$wine" ] || [ ! -x "$wine" ] || ! command -v ffmpeg >/dev/null || ! command -v cjpeg >/dev/null; then
  echo "Wine, ffmpeg or cjpeg is not installed: graph test skipped"
  exit 77
fi
if [ ! -f "$unixdir/ffh264.so" ] || [ ! -f "$unixdir/ffmjpeg.so" ]; then
  echo "the decoder libraries' Unix halves are missing in $unixdir"
  exit 1
fi

# Builtin decoder libraries: each Windows half beside its Unix half.
media=$build/media
builtin=$build/builtin
filter=$build/filter
rm -rf "$media" "$builtin" "$filter"
mkdir -p "$media" "$builtin" "$filter"
cp "$build/win/ffh264.dll" "$build/win/ffmjpeg.dll" "$unixdir/ffh264.so" "$unixdir/ffmjpeg.so" "$builtin/"
cp "$build/win/Viewfinder.dll" "$build/win/GraphTest.exe" "$filter/"

ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=704x480:rate=25 -frames:v 6 -pix_fmt yuv420p \
  -c:v libx264 -bf 0 -profile:v main -f h264 "$media/clip.h264"
ffmpeg -nostdin -loglevel error -y -i "$media/clip.h264" -f rawvideo -pix_fmt yuv420p "$media/clip.yuv"
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=704x480 -frames:v 1 -f image2 -c:v ppm \
  "$media/still.ppm"
cjpeg -quality 80 -sample 2x2 -outfile "$media/still.jpg" "$media/still.ppm"
ffmpeg -nostdin -loglevel error -y -i "$media/still.jpg" -f rawvideo -pix_fmt yuvj420p "$media/still.yuv"

export WINEPREFIX=$build/wineprefix WINEDEBUG=-all DISPLAY= WINEDLLPATH=$builtin
export WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
winpath() { echo "Z:${1//\//\\}"; }
status=0
timeout 300 "$wine" "$filter/GraphTest.exe" "$(winpath "$filter/Viewfinder.dll")" "$(winpath "$media")" || status=$?
"${wine%/*}/wineserver" -k 2>/dev/null || true
exit $status
