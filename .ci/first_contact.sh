#!/usr/bin/env bash
# What a newcomer meets first, on this fresh clone: scripts/record.sh builds only what recording
# needs (its tree configured so that finding GoogleTest fails), passes its arguments to the
# recorder (--help: the usage, status 2, no file touched), records, and says nothing of a build
# that is up to date; .ci/bionic.sh without Bionic's files says so in one line with status 0, and
# fails when they are required.
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/common.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "first_contact.sh: $*" >&2
  failed=1
}

mkdir "$work/help"
status=0
(cd "$work/help" && bash "$OLDPWD/scripts/record.sh" --help) >"$work/help.out" 2>"$work/help.err" ||
  status=$?
[ "$status" = 2 ] || fail "record.sh --help: status $status, not 2"
grep -q '^usage: recorder (no arguments)' "$work/help.err" || fail "record.sh --help: no usage"
[ ! -e "$work/help/rawFile.pcm" ] || fail "record.sh --help made a file"
[ -s "$work/help.out" ] && fail "record.sh --help wrote to stdout: $(cat "$work/help.out")"

mkdir "$work/record"
(cd "$work/record" && (sleep 3; echo q) | SLHOST_INPUT=ramp SLHOST_SPEED=4 \
  bash "$OLDPWD/scripts/record.sh") >"$work/record.out" 2>"$work/record.err" ||
  fail "record.sh: status $? recording the ramp: $(cat "$work/record.err")"
size=$(stat -c %s "$work/record/rawFile.pcm" 2>/dev/null || echo 0)
((size > 0 && size % 160000 == 0)) || fail "record.sh recorded $size bytes, not whole blocks"
grep -q '^record: ' "$work/record.err" &&
  fail "record.sh spoke of a build that was up to date: $(cat "$work/record.err")"

# As in a clone with no ../shared beside it.
status=0
BIONIC_DIR=$work/no-bionic BIONIC_REQUIRED=0 bash .ci/bionic.sh >"$work/bionic.out" \
  2>"$work/bionic.err" || status=$?
[ "$status" = 0 ] && [ "$(wc -l <"$work/bionic.err")" = 1 ] && [ ! -s "$work/bionic.out" ] &&
  grep -q '^bionic.sh: skipped: ' "$work/bionic.err" ||
  fail "bionic.sh without Bionic's files: status $status, $(cat "$work/bionic.err")"
status=0
BIONIC_DIR=$work/no-bionic BIONIC_REQUIRED=1 bash .ci/bionic.sh >/dev/null 2>&1 || status=$?
[ "$status" = 1 ] || fail "bionic.sh without the Bionic files it requires: status $status, not 1"

((failed == 0)) || exit 1
echo "== first contact: record.sh and bionic.sh as a newcomer meets them ($(elapsed))"
