#!/usr/bin/env bash
# Runs the probe set-user-ID root as an unprivileged user with the library
# loaded from /etc/ld.so.preload, as an administrator may load it into every
# program, and the same probe without the set-user-ID bit, beside it. The
# preload list is in a copy of /etc bind-mounted in a mount namespace of its
# own: the real /etc is never written.
#   secure_run.sh <work dir> <probe> <library> <ratewall command>
# Leaves in <work dir>: private/ (root's, 0755: what the set-user-ID run must
# not create there), open/ (the outputs), and exits 0 when both ran.
set -euo pipefail
work=$1 probe=$2 library=$3 command=$4
chmod 0755 "$work"
mkdir -p "$work/private" "$work/open"
chmod 0755 "$work/private"
chmod 0777 "$work/open"
install -m 0755 "$library" "$work/libratewall.so"
install -m 0755 "$probe" "$work/plain"
install -m 4755 "$probe" "$work/suid"
cp -a /etc "$work/etc"
echo "$work/libratewall.so" >"$work/etc/ld.so.preload"
settings="KARVEL_PACE=unknown-pace KARVEL_SCOPE=unknown-scope KARVEL_BPS=1000"
as_nobody="setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin"
# The set-user-ID run is under the command, whose tree segment it must not map.
"$command" --stats -- unshare -m --propagation private sh -c "
  mount --bind '$work/etc' /etc &&
  $as_nobody $settings KARVEL_LOG='$work/private/trace' KARVEL_TREE=\"\$KARVEL_TREE\" \
    '$work/suid' payload 2>'$work/open/suid.err' &&
  $as_nobody $settings KARVEL_LOG='$work/open/trace' '$work/plain' payload 2>'$work/open/plain.err'
" 2>"$work/open/command.err"
