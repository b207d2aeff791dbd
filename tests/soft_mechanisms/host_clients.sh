#!/usr/bin/env bash
# The module's host mechanisms inside real clients, against the virtual token:
#   host_clients.sh MODULE PREPARE_CARD
set -uo pipefail
lib=$1 prepare=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

pins=$("$prepare" "Host Mech Test" "SN-HOSTMECH-0001") || fail "card set-up"
user_pin=$(sed -n 2p <<<"$pins")
export HOME=$work
if [ -n "${VQ_CLIENT_PRELOAD:-}" ]; then
  export LD_PRELOAD=$VQ_CLIENT_PRELOAD
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi
tool() { timeout 180 pkcs11-tool --module "$lib" "$@"; }

step "secret keys for the client tests"
head -c 16 /dev/urandom >"$work/aes.key"
tool --login --pin "$user_pin" --write-object "$work/aes.key" --type secrkey --key-type AES:16 \
  --label "aes-client" --id 41 --usage-decrypt || fail "store an AES key"
head -c 32 /dev/urandom >"$work/hmac.key"
tool --login --pin "$user_pin" --write-object "$work/hmac.key" --type secrkey --key-type AES:32 \
  --label "hmac-client" --id 48 --usage-sign || fail "store an HMAC key"

step "pkcs11-tool --test"
out=$(tool --test --login --pin "$user_pin" 2>&1)
rc=$?
echo "$out"
# This pkcs11-tool tests digests (its HMAC and cipher checks need key pairs
# or are not in this version; they follow below with --sign and --encrypt).
grep -q "Digests:" <<<"$out" || fail "no digest test ran"
grep -q "digest functions seem to work" <<<"$out" || fail "digest functions"
for d in MD5 SHA-1 SHA256; do grep -Eq "^ *$d: OK" <<<"$out" || fail "$d digest test"; done
grep -q "No errors" <<<"$out" || fail "pkcs11-tool --test reports errors"
[ $rc -eq 0 ] || fail "pkcs11-tool --test exit status $rc"

step "AES-CBC-PAD: pkcs11-tool against openssl enc"
key=$(xxd -p -c 64 "$work/aes.key")
iv=000102030405060708090a0b0c0d0e0f
head -c 1000 /dev/urandom >"$work/plain"
tool --login --pin "$user_pin" --encrypt -m AES-CBC-PAD --id 41 --iv "$iv" \
  --input-file "$work/plain" --output-file "$work/ct.p11" || fail "pkcs11-tool --encrypt"
openssl enc -d -aes-128-cbc -K "$key" -iv "$iv" -in "$work/ct.p11" -out "$work/back.ossl" || fail "openssl decrypt"
cmp -s "$work/plain" "$work/back.ossl" || fail "openssl does not read the module's ciphertext"
openssl enc -aes-128-cbc -K "$key" -iv "$iv" -in "$work/plain" -out "$work/ct.ossl" || fail "openssl encrypt"
cmp -s "$work/ct.p11" "$work/ct.ossl" || fail "ciphertexts differ"
tool --login --pin "$user_pin" --decrypt -m AES-CBC-PAD --id 41 --iv "$iv" \
  --input-file "$work/ct.ossl" --output-file "$work/back.p11" || fail "pkcs11-tool --decrypt"
cmp -s "$work/plain" "$work/back.p11" || fail "the module does not read openssl's ciphertext"

step "digest and HMAC with pkcs11-tool"
for m in SHA256:sha256 SHA512:sha512 SHA224:sha224 SHA384:sha384; do
  p=${m%%:*} o=${m##*:}
  got=$(tool --hash -m "$p" --input-file "$work/plain" | xxd -p -c 256) || fail "hash $p"
  want=$(openssl dgst -"$o" -binary "$work/plain" | xxd -p -c 256)
  [ "$got" = "$want" ] || fail "$p digest differs"
done
got=$(tool --login --pin "$user_pin" --sign -m SHA256-HMAC --id 48 --input-file "$work/plain" | xxd -p -c 256) \
  || fail "HMAC sign"
want=$(openssl dgst -sha256 -mac HMAC -macopt hexkey:"$(xxd -p -c 64 "$work/hmac.key")" -binary "$work/plain" \
  | xxd -p -c 256)
[ "$got" = "$want" ] || fail "HMAC differs"
echo "OK"
