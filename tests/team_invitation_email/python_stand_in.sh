#!/bin/sh
# Stands in for the private Python; QV_TEST_PYTHON_MODE picks what it does.
#   hang     never ends, with a descendant in its process group
#   big      prints more than the result may hold
#   garbage  prints a line that is no JSON
#   exit3    prints a result and fails
case "$QV_TEST_PYTHON_MODE" in
  hang) sleep 600 & wait ;;
  big) head -c 5000 /dev/zero | tr '\0' 'x' ;;
  garbage) echo 'not json' ;;
  exit3) echo '{"ok":true,"message":"from the stand-in"}'; exit 3 ;;
  *) exit 9 ;;
esac
