# Sourced by the package tests, after $build is set:
#   . session.sh NAME
# makes $work (removed at exit, with every process listed in $pids), fail(),
# and the helpers below.
work=$(mktemp -d -t "$1-XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A private display and home: nothing of the user's own is read or written.
private_desktop() {
    local display=":$((200 + RANDOM % 300))"
    Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY="$display"
    export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache"
    export XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$HOME/Downloads"
    chmod 700 "$XDG_RUNTIME_DIR"
}

# The stand-in platform on loopback (extra arguments go to it); sets $base_url
# and trusts its authority through the test seam.
start_standin() {
    "$build/bin/tavo-standin" --dir "$work/standin" "$@" >"$work/ready" 2>/dev/null &
    pids+=($!)
    for _ in $(seq 1 100); do [ -s "$work/ready" ] && break; sleep 0.1; done
    base_url=$(sed -n 's/.*"base_url":"\([^"]*\)".*/\1/p' "$work/ready")
    [ -n "$base_url" ] || fail "stand-in platform did not start"
    export TAVO_LORVAK_TEST_CA_FILE="$work/standin/ca.pem"
}

# The id of a visible window whose name matches; exported for the scripts
# that run in a private session bus.
wait_window() {  # wait_window NAME_REGEX
    for _ in $(seq 1 300); do
        id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.2
    done
    return 1
}
export -f wait_window
