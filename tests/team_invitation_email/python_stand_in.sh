#!/bin/sh
# Stands in for the private Python; QV_TEST_PYTHON_MODE picks what it does.
#   hang     never ends, with a descendant in its process group
#   big      prints more than the result may hold
#   garbage  prints a line that is no JSON
#   exit3    prints a result and fails
#   exit2    fails as the mail script does
#   accept   succeeds
# Like the real scripts, every mode but hang reads its whole input first: a
# stand-in that ended before the core wrote it would make the write fail.
case "$QV_TEST_PYTHON_MODE" in
  hang) ;;
  *) cat >/dev/null ;;
esac
case "$QV_TEST_PYTHON_MODE" in
  hang) sleep 600 & wait ;;
  big) head -c 5000 /dev/zero | tr '\0' 'x' ;;
  garbage) echo 'not json' ;;
  exit3) echo '{"ok":true,"message":"from the stand-in"}'; exit 3 ;;
  exit2) exit 2 ;;
  accept) exit 0 ;;
  *) exit 9 ;;
esac
