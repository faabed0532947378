#!/bin/sh
# Stands in for the engine's command line; tests install it as `ollama`.
#   --version   FAKE_OLLAMA_VERSION: ok (default, exits 0), hang, fail (exits 3)
#   serve       FAKE_OLLAMA_SERVE: run (default: the fake server on
#               OLLAMA_HOST, from FAKE_OLLAMA_SERVER_JS), exit (exits 1 at
#               once), hang (never answers), killed (ends by SIGKILL)
#   rm ID       writes FAKE_OLLAMA_RM_STDERR to standard error and exits
#               with FAKE_OLLAMA_RM_EXIT (default 0)
# serve and rm append what they were given to FAKE_OLLAMA_RECORD when set.
rec() { [ -n "$FAKE_OLLAMA_RECORD" ] && printf '%s\n' "$*" >> "$FAKE_OLLAMA_RECORD"; return 0; }
case "$1" in
--version)
    case "${FAKE_OLLAMA_VERSION:-ok}" in
    ok) echo "ollama version is 0.0.0-fake"; exit 0 ;;
    hang) exec sleep 60 ;;
    *) echo "cannot run" >&2; exit 3 ;;
    esac ;;
serve)
    rec "serve OLLAMA_HOST=${OLLAMA_HOST-<unset>} OLLAMA_MODELS=${OLLAMA_MODELS-<unset>}"
    echo "fake engine serving on $OLLAMA_HOST"
    case "${FAKE_OLLAMA_SERVE:-run}" in
    run) exec node "$FAKE_OLLAMA_SERVER_JS" --host "$OLLAMA_HOST" ;;
    exit) echo "Error: listen tcp $OLLAMA_HOST: bind: address already in use" >&2; exit 1 ;;
    hang) exec sleep 120 ;;
    killed) kill -KILL $$ ;;
    esac ;;
rm)
    rec "rm $2 ($#)"
    printf '%s' "${FAKE_OLLAMA_RM_STDERR-}" >&2
    exit "${FAKE_OLLAMA_RM_EXIT:-0}" ;;
esac
echo "unknown command $1" >&2
exit 2
