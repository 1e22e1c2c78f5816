# Sourced by the benchmarks that run `zelk skill`: a fresh Ed25519 key in
# directory $1 and the signing settings zelk reads, exported.
bench_signing_env() {
  openssl genpkey -algorithm ed25519 -out "$1/key.pem"
  export ZELK_RECEIPT_SIGN_KID=bench ZELK_RECEIPT_SIGN_ISSUER_TYPE=ci
  ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64=$(openssl pkey -in "$1/key.pem" -outform DER | tail -c 32 | base64 -w0)
  export ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64
}

# The verification settings for the key bench_signing_env made in directory $1, exported.
bench_verify_env() {
  export ZELK_RECEIPT_VERIFY_KID=bench
  ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64=$(openssl pkey -in "$1/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)
  export ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64
}
