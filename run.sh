#!/usr/bin/env bash
# Runs the simulated camera: installs the Debian packages that are missing,
# builds the programs (release) and starts everything (sim/launch.sh), which
# prints the stream addresses. Ctrl-C stops everything it started.
# ORVIX_ROOT chooses the camera's root folder (default: simroot here).
set -euo pipefail
cd "$(dirname "$0")"

sim/install-packages.sh build-essential cmake pkg-config libsqlite3-dev sqlite3 libxml2-dev libfreetype-dev \
  libssl-dev libavcodec-dev libavutil-dev libjpeg62-turbo-dev util-linux findutils procps iproute2 isc-dhcp-client \
  fonts-dejavu-core fonts-wqy-zenhei dosfstools

cmake -S . -B build/sim -DCMAKE_BUILD_TYPE=Release -DORVIX_TESTS=OFF -DORVIX_BENCH=OFF >/dev/null
cmake --build build/sim -j "$(nproc)"

ORVIX_BUILD=$PWD/build/sim exec sim/launch.sh
