#!/usr/bin/env bash
# Builds the Debian packages from a built tree, installs them with dpkg into a fresh temporary
# root (maintainer scripts run without chroot, told the root in DPKG_ROOT, so no root rights
# are needed), checks the files, the registration, the programs and the development headers,
# then removes and purges the packages and checks that nothing is left.
#
#   install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
build=$1
source=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH=$PATH:/usr/sbin:/sbin

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

(cd "$build" && cpack -G DEB --config CPackConfig.cmake -B "$work/packages") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack did not build the packages"; }
for pkg in opcenum server client dev; do
    ls "$work"/packages/tarvex-${pkg}_"$version"_*.deb >/dev/null 2>&1 || fail "no tarvex-$pkg package"
done

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg_root() {
    # The temporary root has no Qt, libc or adduser of its own: the host's serve.
    dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends \
        --log="$work/dpkg.log" "$@"
}
dpkg_root -i "$work"/packages/tarvex-opcenum_*.deb "$work"/packages/tarvex-server_*.deb \
    "$work"/packages/tarvex-client_*.deb "$work"/packages/tarvex-dev_*.deb >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "dpkg -i"; }

# The one folder: programs in bin/, Protocol/ and PlugIns/ beside tarvex; links in /usr/bin.
opt=$root/opt/tarvex
for file in bin/tarvex bin/opcenum bin/vistel-cli bin/Protocol/Simulator.xml \
    bin/PlugIns/TX_ModbusRTU_Ostrel.so lib/libTX_OPCSvr.so include/toolkit/tx_opcsvr.h \
    include/server/plugin/plugin_api.h; do
    [ -e "$opt/$file" ] || fail "missing /opt/tarvex/$file"
done
for program in tarvex opcenum vistel-cli; do
    [ "$(readlink "$root/usr/bin/$program")" = "/opt/tarvex/bin/$program" ] ||
        fail "/usr/bin/$program is not a link to /opt/tarvex/bin/$program"
done
for file in lib/systemd/system/tarvex.service lib/systemd/system/opcenum.service \
    etc/tarvex/tarvex.env etc/tarvex/project.scd; do
    [ -f "$root/$file" ] || fail "missing /$file"
done
grep -q "^/etc/tarvex/project.scd$" "$root/var/lib/dpkg/info/tarvex-server.conffiles" ||
    fail "the project is no conffile"

# The installed programs run from the one folder with their own libraries.
[ "$("$opt/bin/tarvex" --version)" = "tarvex $version" ] || fail "tarvex --version"
[ "$("$opt/bin/opcenum" --version)" = "opcenum $version" ] || fail "opcenum --version"
[ "$("$opt/bin/vistel-cli" --version)" = "vistel-cli $version" ] || fail "vistel-cli --version"

# The server package registered the OPC server and the machine service in the services' hive.
export TX_REGISTRY_MACHINE_DIR=$root/var/lib/tarvex/registry/machine
export TX_REGISTRY_USER_DIR=$root/var/lib/tarvex/registry/user
reg=$build/bin/tx_reg
clsid=$("$reg" get HKCR 'Ostrel.DA.1\CLSID' '') || fail "Ostrel.DA.1 is not registered"
[ "$("$reg" get HKCR "CLSID\\$clsid\\LocalServer32" '')" = "$opt/bin/tarvex" ] ||
    fail "LocalServer32 does not name the installed tarvex"
[ "$("$reg" get HKLM 'Software\Tarvex\opcenum' Path)" = "$opt/bin/opcenum" ] ||
    fail "the machine service is not registered"

# A third party's plug-in and toolkit host build against the development headers alone.
cat >"$work/host.cpp" <<'CPP'
#include "server/plugin/plugin_api.h"
#include "toolkit/tx_opcsvr.h"
int main() { return SetServerRate(100) == S_OK ? 0 : 1; }
CPP
c++ -std=c++20 -I"$opt/include" "$work/host.cpp" -L"$opt/lib" -Wl,-rpath,"$opt/lib" \
    -lTX_OPCSvr -o "$work/host" 2>"$work/host.log" || { cat "$work/host.log" >&2; fail "toolkit host"; }
"$work/host" || fail "the toolkit host did not run"

# Removal unregisters both and takes the files; a purge takes the hives.
dpkg_root -r tarvex-dev tarvex-client tarvex-server >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log" >&2; fail "dpkg -r"; }
if "$reg" get HKCR 'Ostrel.DA.1\CLSID' '' >/dev/null 2>&1; then
    fail "Ostrel.DA.1 is still registered after removal"
fi
if "$reg" get HKLM 'Software\Tarvex\opcenum' Path >/dev/null 2>&1; then
    fail "the machine service is still registered after removal"
fi
[ ! -e "$opt/bin/tarvex" ] && [ ! -e "$root/usr/bin/tarvex" ] || fail "server files left"
dpkg_root -P tarvex-opcenum >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg -P"; }
[ ! -e "$root/var/lib/tarvex" ] || fail "the hives outlive the purge"
[ ! -e "$opt/bin/opcenum" ] || fail "opcenum left"
echo "packages installed, checked and removed"
