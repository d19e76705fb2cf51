#!/usr/bin/env bash
# Installs what the build and the tests need, builds with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  build-essential cmake pkg-config
  libsqlite3-dev sqlite3 libxml2-dev libfreetype-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  fonts-dejavu-core iproute2 util-linux
  ffmpeg tshark libavcodec-dev libavutil-dev libjpeg62-turbo-dev libspandsp-dev
  gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav locales
  curl python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base
  libjpeg-turbo-progs g++-mingw-w64-x86-64 wine64 wine64-tools
  openssl dnsmasq-base isc-dhcp-client tzdata dosfstools
  clang libclang-rt-14-dev
  sip-tester libxml2-utils
  fonts-wqy-zenhei tesseract-ocr tesseract-ocr-eng
)
sim/install-packages.sh "${packages[@]}"

jobs=$(nproc)
build=build/test
cmake -S . -B "$build" -DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DORVIX_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" --timeout 300)

# The fuzz targets, built with clang in a folder of their own; each runs a
# few seconds on its seed corpus, and a finding fails the run.
fuzz=build/fuzz
cmake -S . -B "$fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DORVIX_FUZZ=ON -DORVIX_TESTS=OFF -DORVIX_BENCH=OFF >/dev/null
cmake --build "$fuzz" -j "$jobs"
(cd "$fuzz" && ctest --output-on-failure -j "$jobs" --timeout 120)
