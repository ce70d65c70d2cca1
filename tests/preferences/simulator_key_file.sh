#!/usr/bin/env bash
# The simulator's identity-manager key file: made owner-only on first use (whatever the umask),
# reused by later runs so that their encrypted entries still decrypt, and refused when others
# may read it. A key file that cannot be written or synced is reported and not kept. With
# FAIL_SYSCALL (tests/preferences/fail_syscall.c) the sync is made to fail too.
#   simulator_key_file.sh SIMULATOR [FAIL_SYSCALL]
set -euo pipefail
sim=$1
fail_syscall=${2:-}
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
key="$state/identity-manager.key"

fail() { echo "FAIL: $*" >&2; exit 1; }

first=$(umask 000; printf 'open Keys.tcf\npref-set-encrypted Greeting "hello there"\nclose\n' |
  "$sim" run - --state "$state")
grep -qx 'pref-set-encrypted Greeting: encrypted and stored' <<<"$first" || fail "first run: $first"
[ "$(stat -c %a "$key")" = 600 ] || fail "key file mode $(stat -c %a "$key")"
[ "$(stat -c %s "$key")" = 32 ] || fail "key file size $(stat -c %s "$key")"

second=$(printf 'secret GREETING "hello there"\nopen Keys.tcf\npref-get-decrypted Greeting\nreveal on\npref-get-decrypted Greeting\nclose\n' |
  "$sim" run - --state "$state")
grep -qx 'pref-get-decrypted Greeting: decrypted <hidden, 11 bytes>' <<<"$second" ||
  fail "masked read: $second"
grep -qx 'pref-get-decrypted Greeting: decrypted hello there' <<<"$second" ||
  fail "revealed read: $second"

chmod 640 "$key"
third=$(printf 'open Keys.tcf\npref-get-decrypted Greeting\nclose\n' | "$sim" run - --state "$state")
grep -q '^host: no identity-manager key: .*allow its owner only (chmod 600)$' <<<"$third" || fail "loose key file: $third"
grep -qx 'pref-get-decrypted Greeting: empty (no identity-manager key; the entry was not read)' \
  <<<"$third" || fail "read without key: $third"

# Reported and left behind neither whole nor in part: its temporary is removed.
no_key_kept() {  # what the run printed
  [ ! -e "$key" ] || fail "a key file that could not be made whole was kept: $1"
  if compgen -G "$key.new-*" >/dev/null; then fail "its temporary was left: $1"; fi
}

# No room for the key (a file size limit of 0, the signal it raises ignored): the write fails,
# and the run goes on without a key instead of trying that write again and again.
rm -f "$key"
status=0
unwritable=$( (trap '' XFSZ; ulimit -f 0
  printf 'open Keys.tcf\npref-get-decrypted Greeting\nclose\n' |
    timeout 20 "$sim" run - --state "$state" 2>&1) ) || status=$?
[ "$status" -ne 124 ] || fail "the run did not end after the key file's write failed: $unwritable"
grep -q '^host: no identity-manager key: .*cannot be written (File too large)' <<<"$unwritable" ||
  fail "unwritable key file: $unwritable"
grep -qx 'pref-get-decrypted Greeting: empty (no identity-manager key; the entry was not read)' \
  <<<"$unwritable" || fail "read without key: $unwritable"
no_key_kept "$unwritable"

# The key written but its sync failing (EIO): not durable, so not kept.
if [ -n "$fail_syscall" ]; then
  status=0
  unsynced=$(printf '' | "$fail_syscall" fsync EIO "$sim" run - --state "$state" 2>&1) ||
    status=$?
  if [ "$status" -eq 77 ]; then
    echo "note: the key file's failed sync was not tried: $unsynced"
  else
    grep -q '^host: no identity-manager key: .*cannot be written (Input/output error)' \
      <<<"$unsynced" || fail "key file whose sync failed: $unsynced"
    no_key_kept "$unsynced"
  fi
fi
echo "simulator key file: ok"
