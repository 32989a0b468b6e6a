#!/usr/bin/env bash
# ./dev run's command line: the user's options pass through, defaults fill only what they leave out.
set -euo pipefail
dev=$1
fail=0
# expect "ARGS" "WANTED WORDS": boardsim's words after its path, off a terminal.
expect() {
  local got
  got=$(DEV_PRINT=1 "$dev" run $1 </dev/null | tail -n +2 | tr '\n' ' ')
  if [ "$got" != "$2 " ]; then
    echo "./dev run $1"
    echo "  got:    $got"
    echo "  wanted: $2"
    fail=1
  fi
}
imgs="build/firmware/starter.elf build/firmware/firmware.elf"
expect "" "--vcd build/board.vcd --time 3s $imgs"
expect "--fast --time 10s --events e.jsonl" "--vcd build/board.vcd --fast --time 10s --events e.jsonl $imgs"
expect "--vcd x.vcd" "--time 3s --vcd x.vcd $imgs"
expect "--vcd=x.vcd --time=1s" "--vcd=x.vcd --time=1s $imgs"
expect "--uart-pty" "--vcd build/board.vcd --uart-pty $imgs"
expect "--web 8080" "--vcd build/board.vcd --web 8080 $imgs"  # until Ctrl-C, for the browser
expect "--bare prog.elf" "--bare prog.elf"
# ./dev test passes its options to ctest.
got=$(DEV_PRINT=1 "$dev" test -R BoardGdb -j2 </dev/null | tr '\n' ' ')
if [ "$got" != "ctest --preset host -R BoardGdb -j2 " ]; then
  echo "./dev test -R BoardGdb -j2"
  echo "  got:    $got"
  fail=1
fi
exit $fail
