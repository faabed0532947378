#!/bin/sh
# Stands in for the tunnel program. FAKE_TUNNEL_MODE picks what it does:
#   quick    prints a quick-tunnel address, then a lot more output, then waits
#   named    waits without a word
#   fail     prints ten lines and exits 1
#   silent   exits 1 without output
# Each start appends "pid args... token=<set|unset>" to FAKE_TUNNEL_LOG.
echo "$$ $* token=${TUNNEL_TOKEN:+set}" >> "${FAKE_TUNNEL_LOG:-/dev/null}"
case "${FAKE_TUNNEL_MODE:-quick}" in
quick)
    echo "INF Requesting new quick Tunnel" >&2
    echo "INF |  https://fake-$$.trycloudflare.com   |" >&2
    # More than a pipe holds: a reader that stopped draining would stall us here.
    i=0
    while [ $i -lt 3000 ]; do
        echo "INF filler line $i of the connection log, long enough to fill a pipe quickly" >&2
        i=$((i + 1))
    done
    [ -n "$FAKE_TUNNEL_DRAINED" ] && echo "$$" >> "$FAKE_TUNNEL_DRAINED"
    exec sleep 600
    ;;
named) exec sleep 600 ;;
fail)
    i=1
    while [ $i -le 10 ]; do echo "ERR line $i" >&2; i=$((i + 1)); done
    exit 1
    ;;
silent) exit 1 ;;
esac
