#!/bin/sh
# Wall time of gdb-multiarch sessions against boardsim --gdb: free running to the run's end
# (no breakpoint), and a reverse-continue from the 301st timer interrupt (1.2 s) back to main.
# Usage: benchmarks/gdb_bench.sh [HOST_BUILD [FIRMWARE_BUILD [SECONDS]]]
set -eu
host=${1:-build/host}
fw=${2:-build/firmware}
seconds=${3:-600}
sim=$host/Simulator/boardsim
now() { date +%s.%N; }

session() {  # PORT SECONDS GDB-COMMANDS...
  port=$1 length=$2
  shift 2
  "$sim" --gdb "$port" --fast --no-live --time "$length" "$fw/starter.elf" "$fw/firmware.elf" \
    >/dev/null 2>&1 &
  pid=$!
  sleep 0.3
  gdb-multiarch -nx -batch -ex 'set pagination off' -ex "target remote :$port" "$@" \
    "$fw/firmware.elf" 2>&1
  wait "$pid" || true
}

port=$((20000 + $$ % 20000))
start=$(now)
session "$port" "${seconds}s" -ex continue >/dev/null
end=$(now)
echo "free running, ${seconds} s of firmware under gdb: $(echo "$end - $start - 0.3" | bc) s wall"

if [ -n "$(strings "$sim" | grep -m1 ReverseContinue)" ]; then
  session $((port + 1)) 3s -ex 'break main' -ex continue -ex delete \
    -ex 'break TIM6_IRQHandler' -ex continue -ex 'continue 300' -ex 'monitor time' \
    -ex delete -ex 'break main' -ex 'shell date +start=%s.%N' -ex reverse-continue \
    -ex 'shell date +end=%s.%N' -ex 'monitor time' -ex 'monitor history' -ex kill |
    awk -F= '/^start=/{s=$2} /^end=/{e=$2} /simulated time|history|checkpoints/{print}
             END{printf "reverse-continue: %.3f s wall\n", e - s}'
fi
