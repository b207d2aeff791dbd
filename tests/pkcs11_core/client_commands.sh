#!/usr/bin/env bash
# The card commands of a real client's signature, counted with the
# simulator's trace; the signature checked with OpenSSL:
#   client_commands.sh MODULE PREPARE_CARD VTOKEN_CTL CEILING
set -uo pipefail
lib=$1 prepare=$2 ctl=$3 ceiling=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/../client_common.sh"

pins=$("$prepare" "Command Test" "SN-COMMANDS-0001") || fail "card set-up"
user_pin=$(sed -n 2p <<<"$pins")
export HOME=$work
client_preload
tool() { timeout 120 pkcs11-tool --module "$lib" "$@"; }
commands() { "$ctl" trace | wc -w | awk '{print $1 - 1}'; }

step "key pair"
tool --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label "Command Key" >/dev/null \
  || fail "key pair"
tool --read-object --type pubkey --id 01 --output-file "$work/pub.der" || fail "public key"
openssl pkey -pubin -inform DER -in "$work/pub.der" -out "$work/pub.pem" || fail "public key not readable"

step "pkcs11-tool --login --sign"
printf 'a message to sign' >"$work/msg"
"$ctl" trace clear >/dev/null || fail "trace"
tool --login --pin "$user_pin" --sign --id 01 -m SHA256-RSA-PKCS -i "$work/msg" -o "$work/sig" \
  || fail "signature"
n=$(commands)
echo "card commands: $n (at most $ceiling)"
"$ctl" trace
[ "$n" -le "$ceiling" ] || fail "$n card commands for one signature, more than $ceiling"
openssl dgst -sha256 -verify "$work/pub.pem" -signature "$work/sig" "$work/msg" >/dev/null \
  || fail "the signature does not verify"
echo "PASS"
