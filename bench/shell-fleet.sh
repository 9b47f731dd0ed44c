#!/bin/sh
# The window among simulated fleets of 10, 250 and 1000 controllers: one table row per size.
# Run as root from the repository root after building bench_shell_fleet and halvo-sim;
# BUILD names another build directory (e.g. one of an older commit, to compare).
set -eu
build=${BUILD:-build}
echo "| N | first full list | refresh, nothing changed | refresh, one changed | tick | expand | one search key | Network Check opens | Network Check refresh | RSS at rest, MB |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for n in ${SIZES:-10 250 1000}; do
  # The program makes its own namespaces; the outer one keeps even its setup off the host's.
  unshare --net sh -c "ip link set lo up; '$build/bench/bench_shell_fleet' --controllers $n \
    --sim '$build/tools/halvo-sim/halvo-sim'" 2>/dev/null | grep '^|'
done
