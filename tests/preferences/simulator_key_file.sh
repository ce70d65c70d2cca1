#!/usr/bin/env bash
# The simulator's identity-manager key file: made owner-only on first use (whatever the umask),
# reused by later runs so that their encrypted entries still decrypt, and refused when others
# may read it.
set -euo pipefail
sim=$1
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
grep -q '^host: no identity-manager key: .*owner only' <<<"$third" || fail "loose key file: $third"
grep -qx 'pref-get-decrypted Greeting: empty (no identity-manager key; the entry was not read)' \
  <<<"$third" || fail "read without key: $third"
echo "simulator key file: ok"
