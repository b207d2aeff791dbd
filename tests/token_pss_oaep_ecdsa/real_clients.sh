#!/usr/bin/env bash
# Real clients against the virtual token with ECDSA, RSA-PSS and RSA-OAEP
# keys, checked with the openssl command line:
#   real_clients.sh opensc|ssh|tls MODULE PREPARE_CARD
set -uo pipefail
what=$1 lib=$2 prepare=$3
work=$(mktemp -d)
sshd_pid=""
server_pid=""
cleanup() {
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$(dirname "$0")/../client_common.sh"

pins=$("$prepare" "Mech Client" "SN-MECH-CLIENT01") || fail "card set-up"
user_pin=$(sed -n 2p <<<"$pins")
export HOME=$work
client_preload
tool() { timeout 120 pkcs11-tool --module "$lib" --login --pin "$user_pin" "$@"; }
# The public key of an id as PEM, read through the module.
pubkey() {
  timeout 120 pkcs11-tool --module "$lib" --read-object --type pubkey --id "$1" -o "$work/pub$1.der" >/dev/null 2>&1 ||
    return 1
  openssl pkey -pubin -inform DER -in "$work/pub$1.der" -out "$work/pub$1.pem" 2>/dev/null
}
head -c 3000 /dev/urandom >"$work/data"
# A TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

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

  step "raw RSA-PKCS-PSS over a SHA-256 hash"
  tool --sign -m RSA-PKCS-PSS --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 21 -i "$work/digest" \
    -o "$work/rawsig" || fail "raw PSS signature"
  openssl pkeyutl -verify -pubin -inkey "$work/pub21.pem" -in "$work/digest" -sigfile "$work/rawsig" \
    -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:digest -pkeyopt digest:sha256 \
    -pkeyopt rsa_mgf1_md:sha256 || fail "openssl verifies the raw PSS signature"
  tool --verify -m RSA-PKCS-PSS --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 21 -i "$work/digest" \
    --signature-file "$work/rawsig" || fail "pkcs11-tool verifies the raw PSS signature"
  # A hash of another length than SHA-256's is refused.
  head -c 20 "$work/digest" >"$work/short"
  tool --sign -m RSA-PKCS-PSS --hash-algorithm SHA256 --mgf MGF1-SHA256 --id 21 -i "$work/short" \
    -o "$work/nosig" >/dev/null 2>&1 && fail "raw PSS signed 20 bytes as a SHA-256 hash"

  step "p11tool --list-mechanisms"
  out=$(timeout 120 p11tool --provider "$lib" --list-tokens 2>&1) || fail "p11tool --list-tokens"
  url=$(sed -n 's/^[[:space:]]*URL: \(pkcs11:.*token=Mech%20Client.*\)$/\1/p' <<<"$out" | head -1)
  [ -n "$url" ] || fail "token URL"
  out=$(timeout 120 p11tool --provider "$lib" --list-mechanisms "$url" 2>&1) || fail "p11tool --list-mechanisms"
  echo "$out"
  for m in CKM_RSA_PKCS_PSS CKM_SHA256_RSA_PKCS_PSS CKM_RSA_PKCS_OAEP CKM_SHA224_RSA_PKCS CKM_SHA384 \
    CKM_ECDSA_SHA256 CKM_AES_CBC_PAD; do
    grep -q "$m\b" <<<"$out" || fail "$m not listed"
  done
  grep -q "CKM_SHA384_HMAC\b" <<<"$out" && fail "CKM_SHA384_HMAC listed without a context"
  grep -E "CKM_RSA_PKCS_PSS\b" <<<"$out" | grep -q "sign" || fail "CKM_RSA_PKCS_PSS not listed for signing"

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
    for _ in $(seq 300); do [ -s "$work/sshd.pid" ] && break; sleep 0.1; done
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
tls)
  # TLS 1.3 client authentication with token keys: the server asks for a
  # certificate and shows the one it got.
  engine=$(ls /usr/lib/*/engines-3/pkcs11.so 2>/dev/null | head -1)
  [ -n "$engine" ] || fail "libengine-pkcs11-openssl not installed"
  cat >"$work/openssl.cnf" <<CNF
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
CNF
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/server.key" -subj "/CN=127.0.0.1" -days 1 \
    -out "$work/server.pem" 2>/dev/null || fail "server certificate"
  db="sql:$work/nssdb"
  mkdir -p "$work/nssdb"
  printf '%s\n' "$user_pin" >"$work/pin.txt"
  certutil -N -d "$db" --empty-password || fail "certutil -N"
  modutil -force -dbdir "$db" -add "Velquist" -libfile "$lib" >/dev/null || fail "modutil -add"
  port=$(free_port)
  printf 'GET / HTTP/1.0\r\n\r\n' >"$work/request"
  [ -n "$port" ] || fail "no free port"
  # One connection; the -www page shows the client certificate.
  serve() {  # client-certificate
    : >"$work/server.log"
    openssl s_server -accept "127.0.0.1:$port" -naccept 1 -tls1_3 -Verify 1 -verify_return_error \
      -CAfile "$1" -cert "$work/server.pem" -key "$work/server.key" -www >"$work/server.log" 2>&1 &
    server_pid=$!
    for _ in $(seq 50); do
      grep -q ACCEPT "$work/server.log" && return 0
      sleep 0.1
    done
    fail "s_server did not start: $(cat "$work/server.log")"
  }
  served() {  # kind client-output
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
    grep -q "Client certificate" <<<"$2" || { echo "$2"; cat "$work/server.log"; fail "no client certificate for $1"; }
    grep -q "Subject: CN *= *tls-$1" <<<"$2" || { echo "$2"; fail "the server did not get the token's $1 certificate"; }
    grep -q "TLSv1.3" <<<"$2" || { echo "$2"; fail "not TLS 1.3 with $1"; }
    grep -E "Protocol|Cipher *:|Subject:|Public Key Algorithm" <<<"$2" | head -5
  }
  for c in "61 rsa rsa:2048" "62 ec EC:prime256v1"; do
    set -- $c
    id=$1 kind=$2
    step "token key $3 and its certificate"
    tool --keypairgen --key-type "$3" --id "$id" --label "tls-$kind" >/dev/null || fail "keypairgen $3"
    OPENSSL_CONF="$work/openssl.cnf" timeout 120 openssl req -new -x509 -days 2 -subj "/CN=tls-$kind" \
      -engine pkcs11 -keyform engine -key "pkcs11:id=%$id;type=private;pin-value=$user_pin" \
      -out "$work/tls-$kind.pem" 2>"$work/req.err" || fail "certificate for the $kind key: $(cat "$work/req.err")"
    openssl x509 -in "$work/tls-$kind.pem" -outform DER -out "$work/tls-$kind.der" || fail "DER certificate"
    tool --write-object "$work/tls-$kind.der" --type cert --id "$id" --label "tls-$kind" >/dev/null ||
      fail "store the $kind certificate"

    step "gnutls-cli TLS 1.3 with the $kind key"
    serve "$work/tls-$kind.pem"
    url="pkcs11:token=Mech%20Client;id=%$id"
    # With the sanitizer runtimes preloaded, gnutls-cli can hang in p11-kit's
    # exit handler (freelocale) once its output is complete: a short limit.
    limit=120
    [ -n "${VQ_CLIENT_PRELOAD:-}" ] && limit=20
    out=$(GNUTLS_PIN=$user_pin timeout "$limit" gnutls-cli --provider "$lib" \
      --priority "NORMAL:-VERS-ALL:+VERS-TLS1.3" --no-ca-verification -p "$port" \
      --x509certfile "$url;type=cert" --x509keyfile "$url;type=private" 127.0.0.1 <"$work/request" 2>&1)
    served "$kind" "$out"

    step "NSS tstclnt TLS 1.3 with the $kind key"
    serve "$work/tls-$kind.pem"
    # The request from a file: with stdin at its end tstclnt does not leave.
    out=$(timeout 120 tstclnt -h 127.0.0.1 -p "$port" -d "$db" -V tls1.3:tls1.3 -o \
      -n "Mech Client:tls-$kind" -W "$work/pin.txt" -A "$work/request" </dev/null 2>&1)
    served "$kind" "$out"
  done
  ;;
*)
  fail "unknown client $what"
  ;;
esac
echo "PASS: $what"
