#!/usr/bin/env bash
# The Debian package as an operator gets it: built by scripts/package, its control fields and
# file list checked, extracted with dpkg-deb -x into a scratch root and run from there with the
# packaged configuration (its ports and its /var paths moved into the scratch root): a player
# signs in and spins over HTTP, SIGTERM stops it with status 0, the audit journal it wrote
# verifies. Then --check on that configuration and on a broken one, and systemd-analyze on the
# packaged unit (verify, and an exposure score of at most 2.0).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/korvu-package-XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package test: $*" >&2; exit 1; }

deb=$(bash "$root/scripts/package" | tail -n 1)
echo "=== package: $deb ($(stat -c %s "$deb") bytes)"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = korvu-server ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture is $(field Architecture)"
[ "$(basename "$deb")" = "korvu-server_$(field Version)_amd64.deb" ] || fail "file name $(basename "$deb")"
depends=$(field Depends)
for lib in libc6 libstdc++6 libprotobuf32 libyaml-cpp0.7 librdkafka++1 libsodium23 libssl3 libhiredis0.14 \
           libsystemd0 zlib1g; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
dpkg-deb -e "$deb" "$scratch/control"
[ "$(cat "$scratch/control/conffiles")" = /etc/korvu/server.yml ] || fail "conffiles: $(cat "$scratch/control/conffiles")"

# File list: what the layout promises (cmake/package.cmake).
dpkg-deb -c "$deb" | awk '{ print $6 ($7 == "->" ? " -> " $8 : "") }' > "$scratch/files"
for want in ./usr/lib/korvu/server/bin/korvu-server ./usr/lib/korvu/server/bin/korvu-audit \
            ./usr/lib/korvu/server/bin/korvu-par ./usr/lib/korvu/server/bin/korvu-sim \
            "./usr/lib/korvu/conf -> ../../../etc/korvu" ./etc/korvu/server.yml \
            ./usr/lib/korvu/config/korvu/gameConf.json ./usr/lib/korvu/config/korvu/oddConf.json \
            ./usr/lib/korvu/config/korvu/rtp_98.json ./usr/lib/korvu/web/dist/index.html \
            ./usr/lib/korvu/web/dist/korvu-proto.js ./lib/systemd/system/korvu-server.service \
            ./usr/sbin/korvu-server "./usr/bin/korvu-audit -> ../lib/korvu/server/bin/korvu-audit" \
            ./usr/share/doc/korvu-server/README.md; do
  grep -qxF "$want" "$scratch/files" || fail "the package lacks $want"
done
! grep -E '(_test|_bench|kafka-mock|\.a)$' "$scratch/files" || fail "test or build files in the package"

# The packaged configuration, in the extracted tree: port 0 (the ready file names the port),
# the log file and the audit journal under the scratch root's var/.
tree=$scratch/root
dpkg-deb -x "$deb" "$tree"
yml=$tree/etc/korvu/server.yml
grep -q '^    Filename: /var/log/korvu/korvu.log$' "$yml" || fail "the packaged log file is not in /var/log/korvu"
grep -q '^    File: /var/lib/korvu/audit.jsonl$' "$yml" || fail "the packaged audit journal is not in /var/lib/korvu"
sed -i -e 's#^    Listen: 127.0.0.1:8080$#    Listen: 127.0.0.1:0#' -e 's#^    Listen: 127.0.0.1:9180$#    Listen: 127.0.0.1:0#' \
  -e "s#/var/#$tree/var/#" "$yml"
[ "$(grep -c 'Listen: 127.0.0.1:0$' "$yml")" = 2 ] || fail "the packaged ports were not found"
bin=$tree/usr/lib/korvu/server/bin

echo "=== package: --check"
check_out=$(cd "$bin" && ./korvu-server --check) || fail "--check refused the packaged configuration"
[[ $check_out == "configuration ok: $tree/usr/lib/korvu/conf/server.yml "* ]] || fail "--check said: $check_out"
echo "$check_out"
sed 's/^    IoThreads: 0 .*/    IoThreads: 1000/' "$yml" > "$tree/etc/korvu/broken.yml"
set +e
broken=$(cd "$bin" && ./korvu-server --check --config broken.yml 2>&1 >/dev/null)
status=$?
set -e
[ "$status" = 1 ] || fail "--check of a broken configuration exited $status"
[[ $broken == "server settings cannot be used:"*"KORVU.Server.IoThreads is 1000; it must be at most 256"* ]] ||
  fail "--check of a broken configuration said: $broken"
[ ! -e "$tree/var/lib/korvu" ] || fail "--check created the audit journal's folder"

echo "=== package: serve from the extracted tree"
ready=$scratch/ready
(cd "$bin" && KORVU_READY_FILE=$ready exec ./korvu-server > "$scratch/stdout" 2> "$scratch/stderr") &
server_pid=$!
for _ in $(seq 1 300); do
  [ -s "$ready" ] && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(cat "$scratch/stdout" "$scratch/stderr")"
  sleep 0.1
done
[ -s "$ready" ] || fail "the server did not say it was ready within 30 s"
read -r pid port admin < "$ready"
[ "$pid" = "$server_pid" ] || fail "the ready file names process $pid, not $server_pid"
mkdir "$scratch/py"
protoc -I "$root/proto" --python_out="$scratch/py" "$root/proto/auth2.proto" "$root/proto/slot.proto"
/usr/bin/python3 "$root/tests/package/play.py" "$scratch/py" "$port"
curl -fsS "http://127.0.0.1:$admin/readyz" > /dev/null || fail "the admin port does not answer"

kill -TERM "$server_pid"
set +e
wait "$server_pid"
status=$?
set -e
server_pid=
[ "$status" = 0 ] || fail "SIGTERM: exit status $status; $(cat "$scratch/stderr")"
grep -q 'server stopped' "$tree/var/log/korvu/korvu.log" || fail "the log file lacks the stop"
[ "$(wc -l < "$tree/var/lib/korvu/audit.jsonl")" -ge 1 ] || fail "the audit journal is empty"
"$bin/korvu-audit" verify --dir "$tree/usr/lib/korvu/config/korvu" "$tree/var/lib/korvu/audit.jsonl" ||
  fail "the audit journal does not verify"

echo "=== package: systemd-analyze on the packaged unit"
# verify checks that the commands exist: a copy of the unit points into the extracted tree.
unit=$tree/lib/systemd/system/korvu-server.service
mkdir "$scratch/unit"
sed "s#/usr/lib/korvu/#$tree/usr/lib/korvu/#g" "$unit" > "$scratch/unit/korvu-server.service"
# It exits 0 on a key it does not know or a value it cannot parse, so any remark fails the test.
verified=$(cd "$scratch/unit" && systemd-analyze verify ./korvu-server.service 2>&1) || fail "systemd-analyze verify: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify: $verified"
security=$(cd "$scratch" && systemd-analyze security --offline=true "$unit" 2>&1 | tail -n 1)
echo "$security"
score=$(sed -n 's/.*exposure level for korvu-server.service: \([0-9.]*\) .*/\1/p' <<< "$security")
[ -n "$score" ] || fail "no exposure score in: $security"
awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "exposure $score is above 2.0"
echo "=== package: passed"
