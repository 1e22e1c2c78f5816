#!/usr/bin/env bash
# The latency of one `zelk payment admission issue` (process start, reading
# the request, signing, printing), best of 50, beside /bin/true.
set -euo pipefail
zelk="${ZELK_BIN:-build/bench/zelk}"
request="$(mktemp /dev/shm/zelk-bench-admission-XXXXXX.json)"
trap 'rm -f "$request"' EXIT
cat > "$request" <<'JSON'
{"principal":"principal:ops","act":"act_pay","rail":"ach","amount_minor":1250,"currency":"USD","counterparty":"merchant-1","run_id":"run-1","authority_digest":"sha256:ab","expires_at":"2027-01-01T00:00:00Z"}
JSON
export ZELK_PAYMENT_ADMISSION_KID=kid-1 ZELK_PAYMENT_ADMISSION_SIGNING_KEY=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
python3 - "$zelk" "$request" <<'PY'
import subprocess, sys, time
zelk, request = sys.argv[1], sys.argv[2]
def best(cmd, n=50):
    times = []
    for _ in range(n):
        t = time.perf_counter(); subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL); times.append(time.perf_counter() - t)
    return min(times) * 1000
print(f"zelk payment admission issue: {best([zelk, 'payment', 'admission', 'issue', '--input', request, '--json']):.2f} ms; "
      f"/bin/true: {best(['/bin/true']):.2f} ms")
PY
