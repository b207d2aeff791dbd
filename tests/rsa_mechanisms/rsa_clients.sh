#!/usr/bin/env bash
# RSA keys of the virtual token in real clients, every result checked with
# OpenSSL:
#   rsa_clients.sh opensc|engine|gnutls|ssh MODULE PREPARE_CARD
set -uo pipefail
what=$1 lib=$2 prepare=$3
work=$(mktemp -d)
sshd_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../client_common.sh"

pins=$("$prepare" "RSA Clients" "SN-RSACLIENT-001") || fail "card set-up"
user_pin=$(sed -n 2p <<<"$pins")
export HOME=$work  # no user configuration of the host reaches the clients
client_preload
tool() { timeout 120 pkcs11-tool --module "$lib" "$@"; }
login=(--login --pin "$user_pin")

# A key pair generated on the card, and its public key for OpenSSL.
step "generate an RSA-2048 pair on the card"
out=$(tool "${login[@]}" --keypairgen --key-type rsa:2048 --id 51 --label "rsa gen") || fail "keypairgen"
echo "$out"
grep -q "Public Key Object; RSA 2048 bits" <<<"$out" || fail "no 2048-bit public key"
tool --read-object --type pubkey --id 51 -o "$work/gen.der" >/dev/null 2>&1 || fail "read the public key"
openssl rsa -pubin -inform DER -in "$work/gen.der" -out "$work/gen.pem" 2>/dev/null || fail "public key DER"
printf 'a message for the token %s\n' "$RANDOM" >"$work/data"

case $what in
opensc)
  step "generate an RSA-1024 pair"
  out=$(tool "${login[@]}" --keypairgen --key-type rsa:1024 --id 52 --label "rsa small") || fail "keypairgen 1024"
  grep -q "RSA 1024 bits" <<<"$out" || fail "no 1024-bit public key"
  step "pkcs11-tool --test"
  out=$(tool --test "${login[@]}" 2>&1) || { echo "$out"; fail "pkcs11-tool --test"; }
  echo "$out"
  grep -q "No errors" <<<"$out" || fail "pkcs11-tool --test reported errors"
  grep -q "SHA256-RSA-PKCS: OK" <<<"$out" || fail "SHA256-RSA-PKCS not tested"

  step "sign with SHA256-RSA-PKCS, verify with OpenSSL and the token"
  tool "${login[@]}" --sign -m SHA256-RSA-PKCS --id 51 -i "$work/data" -o "$work/sig" || fail "sign"
  openssl dgst -sha256 -verify "$work/gen.pem" -signature "$work/sig" "$work/data" || fail "OpenSSL rejects"
  tool "${login[@]}" --verify -m SHA256-RSA-PKCS --id 51 -i "$work/data" --signature-file "$work/sig" \
    | grep -q "Signature is valid" || fail "token rejects its signature"
  openssl dgst -sha256 -sign <(openssl genrsa 2048 2>/dev/null) -out "$work/other" "$work/data"
  tool "${login[@]}" --verify -m SHA256-RSA-PKCS --id 51 -i "$work/data" --signature-file "$work/other" \
    2>&1 | grep -q "Signature is valid" && fail "a foreign signature was accepted"

  step "sign a DigestInfo with RSA-PKCS"
  { printf '\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20'
    openssl dgst -sha256 -binary "$work/data"; } >"$work/info"
  tool "${login[@]}" --sign -m RSA-PKCS --id 51 -i "$work/info" -o "$work/sig2" || fail "RSA-PKCS sign"
  openssl dgst -sha256 -verify "$work/gen.pem" -signature "$work/sig2" "$work/data" || fail "DigestInfo signature"
  tool "${login[@]}" --verify -m RSA-PKCS --id 51 -i "$work/info" --signature-file "$work/sig2" \
    | grep -q "Signature is valid" || fail "RSA-PKCS verify"

  step "decrypt what OpenSSL encrypted"
  head -c 64 /dev/urandom >"$work/msg"
  openssl pkeyutl -encrypt -pubin -inkey "$work/gen.pem" -in "$work/msg" -out "$work/ct" || fail "OpenSSL encrypt"
  tool "${login[@]}" --decrypt -m RSA-PKCS --id 51 -i "$work/ct" -o "$work/pt" || fail "decrypt"
  cmp -s "$work/msg" "$work/pt" || fail "decrypted bytes differ"

  step "an imported OpenSSL key signs, also raw"
  openssl genrsa -out "$work/imp.pem" 2048 2>/dev/null
  openssl rsa -in "$work/imp.pem" -outform DER -out "$work/imp.der" 2>/dev/null
  openssl rsa -in "$work/imp.pem" -pubout -outform DER -out "$work/imp.pub.der" 2>/dev/null
  tool "${login[@]}" --write-object "$work/imp.der" --type privkey --id 53 --label imported >/dev/null \
    || fail "write private key"
  tool "${login[@]}" --write-object "$work/imp.pub.der" --type pubkey --id 53 --label imported >/dev/null \
    || fail "write public key"
  tool "${login[@]}" --sign -m SHA1-RSA-PKCS --id 53 -i "$work/data" -o "$work/sig3" || fail "sign imported"
  openssl dgst -sha1 -verify <(openssl rsa -in "$work/imp.pem" -pubout 2>/dev/null) -signature "$work/sig3" \
    "$work/data" || fail "imported key's signature"
  # OpenSSL's raw public operation takes the token's raw signature back.
  head -c 255 /dev/urandom | { printf '\x00'; cat; } >"$work/block"
  tool "${login[@]}" --sign -m RSA-X-509 --id 53 -i "$work/block" -o "$work/raw" || fail "raw sign"
  openssl pkeyutl -verifyrecover -inkey "$work/imp.pem" -pkeyopt rsa_padding_mode:none -in "$work/raw" \
    -out "$work/raw2" || fail "OpenSSL raw"
  cmp -s "$work/block" "$work/raw2" || fail "raw results differ"

  step "wrong PIN leaves no signature"
  tool --login --pin "wrong-pin-000" --sign -m SHA256-RSA-PKCS --id 51 -i "$work/data" -o "$work/nosig" \
    >/dev/null 2>&1 && fail "signed with a wrong PIN"
  ;;
engine)
  step "OpenSSL signs through the PKCS#11 engine"
  engine=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -1)
  [ -n "$engine" ] || fail "libengine-pkcs11-openssl not installed"
  cat >"$work/openssl.cnf" <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $lib
init = 0
EOF
  for md in sha256 sha1 sha512; do
    OPENSSL_CONF="$work/openssl.cnf" timeout 120 openssl dgst -$md -engine pkcs11 -keyform engine \
      -sign "pkcs11:object=rsa%20gen;type=private;pin-value=$user_pin" -out "$work/esig" "$work/data" \
      || fail "engine sign $md"
    openssl dgst -$md -verify "$work/gen.pem" -signature "$work/esig" "$work/data" || fail "engine signature $md"
  done
  ;;
gnutls)
  step "p11tool --test-sign"
  out=$(timeout 120 p11tool --provider "$lib" --list-tokens 2>&1) || fail "p11tool --list-tokens"
  url=$(sed -n 's/^[[:space:]]*URL: \(pkcs11:.*token=RSA%20Clients.*\)$/\1/p' <<<"$out" | head -1)
  [ -n "$url" ] || fail "token URL"
  out=$(GNUTLS_PIN=$user_pin timeout 120 p11tool --provider "$lib" --login --test-sign "$url;object=rsa%20gen" 2>&1) \
    || { echo "$out"; fail "p11tool --test-sign"; }
  echo "$out"
  grep -q "Verifying against public key in the token... ok" <<<"$out" || fail "p11tool verification"
  ;;
ssh)
  step "SSH login with the token's key"
  [ -x /usr/sbin/sshd ] || fail "openssh-server not installed"
  keys=$(timeout 120 ssh-keygen -D "$lib" 2>/dev/null) || fail "ssh-keygen -D"
  echo "$keys"
  grep -q "^ssh-rsa " <<<"$keys" || fail "no RSA key listed"
  printf '%s\n' "$keys" >"$work/authorized_keys"
  # The same key as OpenSSL sees it.
  ssh-keygen -i -m PKCS8 -f "$work/gen.pem" | cut -d' ' -f1,2 >"$work/gen.ssh"
  grep -qF "$(cat "$work/gen.ssh")" "$work/authorized_keys" || fail "listed key is not the generated one"
  ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey" || fail "host key"
  mkdir -p /run/sshd
  # A port that another test takes between the check and sshd's bind makes
  # sshd stop at once: it is tried again on another port.
  port="" sshd_pid=""
  for p in $(shuf -i 30000-39999 -n 20); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
    port=$p
    cat >"$work/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $work/hostkey
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PidFile $work/sshd.pid
EOF
    rm -f "$work/sshd.pid"
    # The server runs without the sanitizer runtime: it does not load the module.
    LD_PRELOAD= /usr/sbin/sshd -f "$work/sshd_config" -E "$work/sshd.log" || continue
    for _ in $(seq 300); do [ -s "$work/sshd.pid" ] && break; sleep 0.1; done
    sshd_pid=$(cat "$work/sshd.pid" 2>/dev/null)
    [ -n "$sshd_pid" ] && break
  done
  [ -n "$sshd_pid" ] || { cat "$work/sshd.log" 2>/dev/null; fail "sshd did not start"; }
  printf '#!/bin/sh\necho %s\n' "$user_pin" >"$work/askpass"
  chmod 700 "$work/askpass"
  out=$(DISPLAY=:0 SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force timeout 120 \
    ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PKCS11Provider="$lib" \
    -o IdentityFile=none -o BatchMode=no -p "$port" root@127.0.0.1 'echo LOGIN-OK' </dev/null 2>"$work/ssh.err")
  echo "$out"
  grep -q "LOGIN-OK" <<<"$out" || { cat "$work/ssh.err" "$work/sshd.log"; fail "ssh login"; }
  grep -q "Accepted publickey for root" "$work/sshd.log" || fail "sshd did not accept the key"
  ;;
*)
  fail "unknown client $what"
  ;;
esac
echo "PASS: $what"
