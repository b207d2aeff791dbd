#!/usr/bin/env bash
# Real clients against the virtual token with ECDSA, RSA-PSS and RSA-OAEP
# keys, checked with the openssl command line:
#   real_clients.sh opensc|ssh MODULE PREPARE_CARD
set -uo pipefail
what=$1 lib=$2 prepare=$3
work=$(mktemp -d)
sshd_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

pins=$("$prepare" "Mech Client" "SN-MECH-CLIENT01") || fail "card set-up"
user_pin=$(sed -n 2p <<<"$pins")
export HOME=$work
if [ -n "${VQ_CLIENT_PRELOAD:-}" ]; then
  export LD_PRELOAD=$VQ_CLIENT_PRELOAD
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
fi
tool() { timeout 120 pkcs11-tool --module "$lib" --login --pin "$user_pin" "$@"; }
# The public key of an id as PEM, read through the module.
pubkey() {
  timeout 120 pkcs11-tool --module "$lib" --read-object --type pubkey --id "$1" -o "$work/pub$1.der" >/dev/null 2>&1 ||
    return 1
  openssl pkey -pubin -inform DER -in "$work/pub$1.der" -out "$work/pub$1.pem" 2>/dev/null
}
head -c 3000 /dev/urandom >"$work/data"

# The EC public key as PEM, from the CKA_EC_POINT that the generation shows
# (pkcs11-tool's own export of EC public keys reads freed memory).
ec_pem() {  # id curve point-hex
  local prefix point=$3
  case $2 in
  prime256v1) prefix=3059301306072a8648ce3d020106082a8648ce3d030107034200 point=${point#0441} ;;
  secp521r1) prefix=30819b301006072a8648ce3d020106052b8104002303818600 point=${point#048185} ;;
  esac
  python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' "$prefix$point" >"$work/pub$1.der"
  openssl pkey -pubin -inform DER -in "$work/pub$1.der" -out "$work/pub$1.pem" 2>/dev/null
}
ec_pair() {  # id curve
  step "generate EC:$2"
  out=$(tool --keypairgen --key-type "EC:$2" --id "$1" --label "ec-$2" 2>&1) || fail "keypairgen EC:$2: $out"
  echo "$out"
  grep -q "Public Key Object; EC" <<<"$out" || fail "no EC public key for $2"
  point=$(sed -n 's/^ *EC_POINT: *\([0-9a-f]*\)$/\1/p' <<<"$out" | head -1)
  [ -n "$point" ] || fail "no EC_POINT shown for $2"
  ec_pem "$1" "$2" "$point" || fail "the EC:$2 public key"
}

case $what in
opensc)
  for c in "31 prime256v1" "32 secp521r1"; do
    set -- $c
    ec_pair "$1" "$2"
    step "sign with ECDSA-SHA256 on $2"
    tool --sign -m ECDSA-SHA256 --id "$1" --signature-format openssl -i "$work/data" -o "$work/sig$1" ||
      fail "ECDSA-SHA256 signature on $2"
    openssl dgst -sha256 -verify "$work/pub$1.pem" -signature "$work/sig$1" "$work/data" || fail "openssl verify $2"
    tool --verify -m ECDSA-SHA256 --id "$1" --signature-format openssl -i "$work/data" \
      --signature-file "$work/sig$1" || fail "pkcs11-tool verify $2"
    step "OpenSSL's ECDSA signature verified by the module on $2"
    openssl req -x509 -newkey ec -pkeyopt "ec_paramgen_curve:$2" -nodes -keyout "$work/ossl$1.pem" \
      -subj "/CN=x" -days 1 -out /dev/null 2>/dev/null || fail "openssl EC key"
    openssl dgst -sha256 -sign "$work/ossl$1.pem" -out "$work/osig$1" "$work/data" || fail "openssl sign"
    openssl pkey -in "$work/ossl$1.pem" -pubout -outform DER -out "$work/opub$1.der" || fail "openssl pubout"
    oid=$(( $1 + 30 ))
    tool --write-object "$work/opub$1.der" --type pubkey --id "$oid" --label "ossl-$2" >/dev/null ||
      fail "store OpenSSL's public key"
    tool --verify -m ECDSA-SHA256 --id "$oid" --signature-format openssl -i "$work/data" \
      --signature-file "$work/osig$1" || fail "module verifies OpenSSL's signature on $2"
  done

  step "generate rsa:2048"
  tool --keypairgen --key-type rsa:2048 --id 21 --label rsa-2048 --usage-sign --usage-decrypt ||
    fail "keypairgen rsa:2048"
  pubkey 21 || fail "read the RSA public key"
  step "sign with SHA256-RSA-PKCS-PSS"
  tool --sign -m SHA256-RSA-PKCS-PSS --id 21 -i "$work/data" -o "$work/psig" || fail "PSS signature"
  openssl dgst -sha256 -binary "$work/data" >"$work/digest"
  openssl pkeyutl -verify -pubin -inkey "$work/pub21.pem" -in "$work/digest" -sigfile "$work/psig" \
    -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:sha256 ||
    fail "openssl verifies the PSS signature"
  tool --verify -m SHA256-RSA-PKCS-PSS --id 21 -i "$work/data" --signature-file "$work/psig" ||
    fail "pkcs11-tool verifies the PSS signature"

  step "decrypt with RSA-PKCS-OAEP"
  head -c 150 /dev/urandom >"$work/msg"
  for h in "sha256 SHA256 MGF1-SHA256" "sha1 SHA-1 MGF1-SHA1"; do
    set -- $h
    openssl pkeyutl -encrypt -pubin -inkey "$work/pub21.pem" -in "$work/msg" -out "$work/ct-$1" \
      -pkeyopt rsa_padding_mode:oaep -pkeyopt "rsa_oaep_md:$1" -pkeyopt "rsa_mgf1_md:$1" || fail "openssl OAEP $1"
    tool --decrypt -m RSA-PKCS-OAEP --hash-algorithm "$2" --mgf "$3" --id 21 -i "$work/ct-$1" \
      -o "$work/pt-$1" || fail "OAEP decryption with $1"
    cmp -s "$work/msg" "$work/pt-$1" || fail "OAEP $1 message differs"
  done
  # A SHA-1 ciphertext under SHA-256 parameters is refused.
  tool --decrypt -m RSA-PKCS-OAEP --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 21 -i "$work/ct-sha1" \
    -o "$work/pt-bad" >/dev/null 2>&1 && fail "a SHA-1 ciphertext decrypted with SHA-256"
  ;;
ssh)
  for c in "51 prime256v1 nistp256" "52 secp521r1 nistp521"; do
    set -- $c
    ec_pair "$1" "$2"
  done
  step "ssh-keygen -D lists the EC keys"
  timeout 120 ssh-keygen -D "$lib" >"$work/keys" 2>"$work/keygen.err" || fail "ssh-keygen -D: $(cat "$work/keygen.err")"
  cat "$work/keys"
  ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey" || fail "host key"
  port=$(( ${VTOKEN_PORT:-40000} + 3 ))
  printf '#!/bin/sh\necho %s\n' "$user_pin" >"$work/askpass"
  chmod +x "$work/askpass"
  mkdir -p /run/sshd
  for curve in nistp256 nistp521; do
    step "ssh login with the $curve key"
    grep "ecdsa-sha2-$curve" "$work/keys" >"$work/authorized_keys" || fail "no $curve key listed"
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
    : >"$work/sshd.log"
    /usr/sbin/sshd -f "$work/sshd_config" -E "$work/sshd.log" || fail "sshd"
    for _ in $(seq 50); do [ -s "$work/sshd.pid" ] && break; sleep 0.1; done
    sshd_pid=$(cat "$work/sshd.pid")
    out=$(DISPLAY=:0 SSH_ASKPASS="$work/askpass" SSH_ASKPASS_REQUIRE=force timeout 120 \
      ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PKCS11Provider="$lib" \
      -o IdentityFile=none -o IdentityAgent=none -p "$port" root@127.0.0.1 'echo LOGIN-OK' 2>&1)
    echo "$out"
    grep -q LOGIN-OK <<<"$out" || fail "ssh login with $curve"
    grep -q "Accepted publickey for root.*ECDSA" "$work/sshd.log" || fail "sshd did not accept the $curve key"
    kill "$sshd_pid"
    sshd_pid=""
    sleep 0.2
  done
  ;;
*)
  fail "unknown client $what"
  ;;
esac
echo "PASS: $what"
