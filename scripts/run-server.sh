#!/usr/bin/env bash
# Builds the server and runs it in the foreground from FOLDER (default /opt/pelmora). The
# server keeps log/, rec/, tele.ini and Pelmora.ini beside its binary, so the binary is
# copied there. A folder without Pelmora.ini gets the distribution's one: the encrypted
# channel with the passphrase of the deployed gateways.
# Usage: scripts/run-server.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
folder="${1:-/opt/pelmora}"
# PELMORA_BUILD: the build folder (the test command builds its own, with warnings as errors).
build="${PELMORA_BUILD:-build-release}"

scripts/install-deps.sh build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF >/dev/null
cmake --build "$build" --target pelmora gatewaysim

mkdir -p "$folder"
folder="$(cd "$folder" && pwd)"
# Copy beside and rename, so that a running copy of the old binary is not disturbed.
cp "$build/server/pelmora" "$folder/.pelmora.new"
mv -f "$folder/.pelmora.new" "$folder/pelmora"
if [ ! -e "$folder/Pelmora.ini" ]; then
  # It holds the passphrase: readable by the account that runs the server only.
  install -m 600 packaging/Pelmora.ini "$folder/Pelmora.ini"
  echo "Wrote $folder/Pelmora.ini: encrypted channel with the gateways' passphrase, area code 0755."
  echo "Edit AREACODE to yours; ENCRYPT=0 switches to the plain channel."
fi
echo "Pelmora runs from $folder, listening on UDP port 1809. Stop it with Ctrl-C."
echo "Event log: $folder/log/   Records: $folder/rec/"
exec "$folder/pelmora"
