#!/usr/bin/env bash
# The main job: set up, build, start the kelsim simulator on a free loopback port, run the
# quick-start example against it, stop the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target kelsim quickstart
fifo=$(mktemp -u); mkfifo "$fifo"
build/sim/kelsim --port 0 >"$fifo" &
sim=$!
trap 'kill $sim 2>/dev/null || true; rm -f "$fifo"' EXIT
exec 3<"$fifo"
read -r word port <&3
[ "$word" = PORT ] || { echo "kelsim did not start" >&2; exit 1; }
echo "kelsim listening on 127.0.0.1:$port"
build/examples/quickstart 127.0.0.1 "$port"
