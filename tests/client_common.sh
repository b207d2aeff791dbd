# Sourced by the client test scripts: their failure and step messages, and
# client_preload, which gives the clients started after it the sanitizer
# runtimes that a sanitizer build of the module needs loaded first
# (VQ_CLIENT_PRELOAD, set by vq_client_preload in CMake).
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
client_preload() {
  if [ -n "${VQ_CLIENT_PRELOAD:-}" ]; then
    export LD_PRELOAD=$VQ_CLIENT_PRELOAD
    # leaks of the clients themselves are not ours; the last setting wins
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  fi
}
