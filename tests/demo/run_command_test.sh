#!/usr/bin/env bash
# The demo's run command as a newcomer meets it, on the X display this runs on (xvfb-run), with
# keyboard and mouse driven from outside: the window shows, the demo server answers, an update
# through the window reaches the stand-in opener, and however the demo ends (the update, the
# window closed or killed, Ctrl+C) it leaves no process behind.
# Usage: run_command_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$(cd "$1" && pwd)
demo=$source_dir/build/demo
here=$(cd "$(dirname "$0")" && pwd)
port=28480
work=$(mktemp -d)
failures=0

fail() {
  echo "FAIL ($scenario): $*" >&2
  failures=$((failures + 1))
}

# Every process the demo starts inherits this variable, whatever session it moves to.
demo_processes() {
  grep -lzsx "AKTUALIZACE_DEMO_TEST_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null |
    cut -d/ -f3 || true
}

no_demo_process() { [ -z "$(demo_processes)" ]; }

port_in_use() {
  python3 - "$port" <<'EOF'
import socket, sys
with socket.socket() as s:
    sys.exit(0 if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0 else 1)
EOF
}

port_is_free() { ! port_in_use; }

wait_until() { # SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# The visible window whose title matches, printed once it exists.
wait_window() { # SECONDS NAME_REGEX
  local deadline=$((SECONDS + $1)) window
  while [ "$SECONDS" -lt "$deadline" ]; do
    window=$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      echo "$window"
      return 0
    fi
    kill -0 "$run_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# Clicks the window's button at (X, Y) until a window titled NAME_REGEX appears: a click that
# came too early, on a button not enabled yet, does nothing. Prints that window.
click_until() { # SECONDS X Y NAME_REGEX
  local deadline=$((SECONDS + $1)) found
  while [ "$SECONDS" -lt "$deadline" ]; do
    xdotool mousemove --window "$window" "$2" "$3" click 1
    if found=$(wait_window 3 "$4"); then
      echo "$found"
      return 0
    fi
  done
  return 1
}

# Keys for a window, which gets the keyboard first (there is no window manager to give it).
keys_to() { # WINDOW KEY...
  local window=$1
  shift
  xdotool windowfocus --sync "$window"
  xdotool key --delay 50 "$@"
}

server_answers() {
  python3 - "$demo/demo-server/ca.pem" "https://127.0.0.1:$port/data/dulmaron5/dulmarona.exe" <<'EOF'
import ssl, sys, urllib.request
context = ssl.create_default_context(cafile=sys.argv[1])
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                     urllib.request.HTTPSHandler(context=context))
sys.exit(0 if opener.open(sys.argv[2], timeout=10).read().startswith(b"MZ") else 1)
EOF
}

run_is_over() { ! kill -0 "$run_pid" 2>/dev/null; }

# A shell's background command ignores Ctrl+C, and a script cannot trap what it was started
# ignoring; a command typed at a terminal gets Ctrl+C and a process group of its own.
as_from_a_terminal='
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execv(sys.argv[1], sys.argv[1:])'

# Starts the run command as from a terminal, without a runtime folder (as root without a
# session), and waits for the window.
start_demo() {
  scenario=$1
  failures_before=$failures
  mark=$scenario-$$-$RANDOM
  out=$work/$scenario.out
  # Another run of the demo (pictures, say) may hold the fixed port for a while.
  wait_until 120 port_is_free || fail "port $port stayed in use"
  env -u XDG_RUNTIME_DIR AKTUALIZACE_DEMO_TEST_MARK="$mark" \
    python3 -c "$as_from_a_terminal" "$source_dir/scripts/run.sh" </dev/null >"$out" 2>&1 &
  run_pid=$!
  if ! window=$(wait_window 180 '^Aktualizace - '); then
    fail "no window appeared"
    kill -KILL -- "-$run_pid" 2>/dev/null || true
    end_scenario
    return 1
  fi
  wait_until 20 grep -q "Things to try" "$out" || fail "no hints printed once the window was up"
  server_answers || fail "the demo server did not answer"
}

# Waits for the run command to end and checks that nothing of the demo is left.
expect_end() { # EXPECTED_STATUS
  if ! wait_until 30 run_is_over; then
    fail "the run command did not end"
    kill -KILL -- "-$run_pid" 2>/dev/null || true
  fi
  local status=0
  wait "$run_pid" || status=$?
  [ "$status" -eq "$1" ] || fail "the run command ended with $status, not $1"
  local left=
  wait_until 10 no_demo_process || left=$(demo_processes)
  if [ -n "$left" ]; then
    fail "processes left behind: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ',')" || true)"
    kill -KILL $left 2>/dev/null || true
  fi
  if port_in_use; then
    fail "port $port still in use"
  fi
  if grep -q "XDG_RUNTIME_DIR" "$out"; then
    fail "the toolkit still complains about the runtime folder"
  fi
}

# Shows what the run command printed when its scenario failed.
end_scenario() {
  if [ "$failures" -gt "$failures_before" ]; then
    echo "---- output of the run command ($scenario)" >&2
    cat "$out" >&2
  fi
}

stop_leftovers() {
  local left
  left=$(demo_processes)
  [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
  rm -rf "$work"
}
trap stop_leftovers EXIT

# 1. An update through the window: the file dialog opens in the program folders (the relative
# name only works there), the stand-in says what it would open, the demo ends. The buttons'
# places are the window's fixed layout: "Vybrat soubor programu..." at (260, 10) and
# "Aktualizovat" at (10, 160), in the window's own pixels.
requests=$demo/demo-server/requests.jsonl
requested_since() { # LINES PATH: the server logged a request for PATH after its first LINES
  tail -n "+$(($1 + 1))" "$requests" 2>/dev/null | grep -qF "\"$2\""
}

if start_demo update; then
  logged=$(cat "$requests" 2>/dev/null | wc -l)
  if dialog=$(click_until 20 335 24 '^Vyberte soubor'); then
    xdotool windowfocus --sync "$dialog"
    xdotool type --delay 30 "Dulmaron/dulmaron.exe"
    xdotool key Return
    wait_until 20 requested_since "$logged" /data/dulmaron5/dmr5acs.php ||
      fail "the selection did not ask the server"
    if confirm=$(click_until 30 140 174 '^Confirm$'); then
      keys_to "$confirm" Return
      if done_box=$(wait_window 60 '^Information$'); then
        keys_to "$done_box" Return
      else
        fail "no final information box"
      fi
    else
      fail "no confirmation box"
    fi
  else
    fail "the file dialog did not open"
  fi
  expect_end 0
  grep -qxF "         file:   $demo/programs/Dulmaron/dulmarona.exe" "$out" ||
    fail "the stand-in did not report the new build"
  grep -qxF "         folder: $demo/programs/Dulmaron" "$out" ||
    fail "the stand-in did not report the program folder"
  for name in dulmaron.exe.bak dulmarona.exe dulmaron.dll.old napoveda.txt; do
    [ -f "$demo/programs/Dulmaron/$name" ] || fail "the update left no $name"
  done
  end_scenario
fi

# 2. The window closed by its close box.
if start_demo close; then
  python3 "$here/close_window.py" "$window"
  expect_end 0
  end_scenario
fi

# 3. The window's process killed.
if start_demo kill; then
  kill -KILL "$(xdotool getwindowpid "$window")"
  expect_end 137
  end_scenario
fi

# 4. Ctrl+C in the terminal: the interrupt goes to the whole foreground process group.
if start_demo ctrl-c; then
  kill -INT -- "-$run_pid"
  expect_end 130
  end_scenario
fi

[ "$failures" -eq 0 ] || exit 1
echo "The run command passed: update, close, kill and Ctrl+C."
