#!/usr/bin/env bash
# Runs what the program can do so far.
set -euo pipefail
cd "$(dirname "$0")/.."
./build/sorvane version
./build/sorvane aide
