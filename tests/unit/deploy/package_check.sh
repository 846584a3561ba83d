#!/usr/bin/env bash
# Builds the Debian package from what is already built (cpack builds nothing) and checks it:
# its files, its control data and scripts, and its systemd unit with systemd-analyze.
set -euo pipefail
build=${1:?usage: package_check.sh BUILD_DIR}
fail() { echo "FAIL: $*"; exit 1; }
for bin in src/app/share-server tools/sharectl/sharectl; do
  [[ -x "$build/$bin" ]] || fail "$build/$bin is not built (build share-server and sharectl first)"
done
for tool in cpack dpkg-deb systemd-analyze; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

work=$(mktemp -d /tmp/share-pkg.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/share-server_*.deb 2>/dev/null | head -n 1)
[[ -n "$deb" ]] || fail "cpack made no share-server_*.deb"
echo "package: $(basename "$deb")"

# Contents: owner, mode and path of every file the service needs.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/contents"
expect_file() { # mode path
  grep -qx -- "$1 root/root ./$2" "$work/contents" || { cat "$work/contents"; fail "no $1 root/root ./$2 in the package"; }
}
expect_file -rwxr-xr-x usr/bin/share-server
expect_file -rwxr-xr-x usr/bin/sharectl
expect_file -rw-r--r-- usr/lib/systemd/system/share-server.service
expect_file -rw-r--r-- etc/default/share-server
expect_file -rw-r--r-- usr/share/doc/share-server/README.md
expect_file -rw-r--r-- usr/share/doc/share-server/operations.md
expect_file -rw-r--r-- usr/share/doc/share-server/prometheus/alerts.yml
# Nothing of the tests or benchmarks.
if grep -E '_test|bench_|googletest|gtest' "$work/contents"; then fail "test or benchmark files in the package"; fi

# Control data: the user comes from adduser in postinst, the environment file is a conffile (an
# operator's edits survive upgrades), the library dependencies are named.
dpkg-deb -I "$deb" >"$work/info"
grep -q '^ Package: share-server$' "$work/info" || fail "package name"
grep -q '^ Depends: .*adduser' "$work/info" || fail "no dependency on adduser"
grep -q '^ Depends: .*libmariadb3' "$work/info" || fail "library dependencies missing (dpkg-shlibdeps)"
mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
grep -qx '/etc/default/share-server' "$work/control/conffiles" || fail "/etc/default/share-server is not a conffile"
grep -q 'adduser --system --group' "$work/control/postinst" || fail "postinst does not create the service user"
for s in postinst prerm postrm; do sh -n "$work/control/$s" || fail "$s does not parse"; done

# The unit: what it must say, then systemd's own verdict.
mkdir "$work/root"
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/share-server.service"
for line in 'Restart=on-failure' 'RestartForceExitStatus=0' 'EnvironmentFile=/etc/default/share-server' 'User=share-server' \
  'ExecStart=/usr/bin/share-server' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' \
  'PrivateTmp=yes'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
grep -q '^orvetta_appid=' "$work/root/etc/default/share-server" || fail "the environment file sets no orvetta_appid"
grep -q '^orvetta_ip=' "$work/root/etc/default/share-server" || fail "the environment file sets no orvetta_ip"

# systemd-analyze verify looks for ExecStart's program on this machine, where the package is not
# installed: the unit is verified as shipped except that ExecStart points at the binary unpacked
# from the package. Any complaint fails the test (unknown keys only warn, with status 0).
mkdir "$work/unit"
sed "s#^ExecStart=/usr/bin/share-server#ExecStart=$work/root/usr/bin/share-server#" "$unit" >"$work/unit/share-server.service"
if ! systemd-analyze verify "$work/unit/share-server.service" >"$work/verify.log" 2>&1 || [[ -s "$work/verify.log" ]]; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
echo "systemd-analyze verify: clean"
systemd-analyze security --offline=true --threshold=30 "$work/unit/share-server.service" >"$work/security.log" 2>&1 ||
  { cat "$work/security.log"; fail "systemd-analyze security: exposure over 3.0"; }
grep 'Overall exposure' "$work/security.log"
echo "OK"
