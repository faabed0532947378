#!/usr/bin/env bash
# Runs a command beside a private headless PulseAudio server: a null sink for
# speakers and, as the default source, a pipe source read from a FIFO (s16le
# mono at 22050 Hz), so a test plays audio into the microphone by writing
# to QV_TEST_MIC_FIFO. No sound card is needed. The server goes when the
# command ends.
set -uo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-pulse-XXXXXX")
mkdir -m 700 "$dir/run" "$dir/home"
cat > "$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=speakers
load-module module-pipe-source source_name=mic file=$dir/mic.fifo format=s16le rate=22050 channels=1 source_properties=device.description=Test-microphone
set-default-source mic
PA
# Kept off the session bus (found through the display too), so servers of
# tests run side by side never compete for its name.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
  pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --log-target="file:$dir/pulse.log" &
server=$!
cleanup() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
export PULSE_SERVER="unix:$dir/native"
for _ in $(seq 200); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
if ! pactl info >/dev/null 2>&1; then
  echo "the test PulseAudio server did not start:" >&2
  cat "$dir/pulse.log" >&2
  exit 1
fi
export QV_TEST_MIC_FIFO="$dir/mic.fifo"
"$@"
