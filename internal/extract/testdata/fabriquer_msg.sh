#!/usr/bin/env bash
# Makes relance.msg with fabriquer_msg.cpp (g++). Run once by hand; the result
# is committed, so the tests and the demo need no compiler step for it.
set -euo pipefail
ici="$(cd "$(dirname "$0")" && pwd)"
travail="$(mktemp -d)"
trap 'rm -rf "$travail"' EXIT
g++ -std=c++23 -O1 -o "$travail/fabriquer_msg" "$ici/fabriquer_msg.cpp"
"$travail/fabriquer_msg" "$ici/relance.msg"
