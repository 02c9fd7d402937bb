#!/usr/bin/env bash
# Builds the Debian package from an already built tree and checks what an operator's apt would see:
# the file list, the control fields, the computed dependencies, the programs' hardening, lintian's verdict and
# what a software centre reads.
# Usage: check_deb.sh <binary dir> <source dir> <version> <cpack command>
set -euo pipefail

bin_dir=$1
src_dir=$2
version=$3
cpack=$4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

have_tools() {
    local tool
    for tool in dpkg-deb dpkg-shlibdeps lintian desktop-file-validate file readelf appstreamcli; do
        command -v "$tool" >/dev/null || return 1
    done
}
if ! have_tools; then
    "$src_dir/scripts/install-deps.sh"
    have_tools || fail "packaging tools still missing after scripts/install-deps.sh"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Package into the temp folder, so the build tree gets no _CPack_Packages or .deb of ours.
"$cpack" -G DEB --config "$bin_dir/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }

arch=$(dpkg --print-architecture)
deb="$work/varnek_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work"; fail "expected $(basename "$deb")"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = varnek ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project says $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"

depends=$(field Depends)
echo "Depends: $depends"
# Names are matched whole: "libqt6core6" must not pass because of "libqt6core6t64" or the like.
depends_names=" $(echo "$depends" | tr ',|' '\n\n' | sed -E 's/^ *([^ (]+).*/\1/' | tr '\n' ' ') "
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libqt6serialport6; do
    [[ $depends_names == *" $lib "* ]] || fail "Depends lacks $lib"
done
# varnek-trend's chart library, found by shlibdeps from the program's own link, not named by hand.
qcustomplot_package=$(dpkg -S '*/libQCustomPlotQt6.so.2*' | cut -d: -f1 | sort -u | head -n1)
[ -n "$qcustomplot_package" ] || fail "cannot tell which package holds libQCustomPlotQt6"
[[ $depends_names == *" $qcustomplot_package "* ]] || fail "Depends lacks $qcustomplot_package (QCustomPlot for varnek-trend)"
# Without one of these the Thermal Work Limit's unit is an empty box.
[[ $depends_names == *" fonts-wqy-zenhei "* ]] || fail "Depends names no font with the unit characters"
# These come only from the test suite; seeing them means a test program was packaged.
for lib in libqt6test6 libmodbus5; do
    [[ $depends_names != *" $lib "* ]] || fail "Depends names $lib, which only the tests use"
done

files=$(dpkg-deb -c "$deb" | awk '{print $NF}' | grep -v '/$')
echo "Files:"
echo "$files"
required=(
    ./usr/bin/varnek
    ./usr/bin/varnek-sim
    ./usr/bin/varnek-trend
    ./usr/share/applications/varnek.desktop
    ./usr/share/applications/varnek-trend.desktop
    ./usr/share/metainfo/org.example.varnek.metainfo.xml
    ./usr/share/icons/hicolor/scalable/apps/varnek.svg
    ./usr/share/doc/varnek/copyright
    ./usr/share/doc/varnek/changelog.gz
    ./usr/share/man/man1/varnek.1.gz
    ./usr/share/man/man1/varnek-sim.1.gz
    ./usr/share/man/man1/varnek-trend.1.gz
)
for size in 16 32 48 64 128 256; do
    required+=("./usr/share/icons/hicolor/${size}x${size}/apps/varnek.png")
done
for f in "${required[@]}"; do
    grep -qxF "$f" <<<"$files" || fail "package lacks $f"
done
# Anything else (a test program, a static library, a header) has no business in the package.
unexpected=$(grep -vxF -f <(printf '%s\n' "${required[@]}") <<<"$files" || true)
[ -z "$unexpected" ] || fail "unexpected files in the package:"$'\n'"$unexpected"

dpkg-deb -x "$deb" "$work/root"
root="$work/root"
desktop-file-validate "$root/usr/share/applications/varnek.desktop" || fail "desktop entry does not validate"
grep -qx 'Exec=varnek' "$root/usr/share/applications/varnek.desktop" || fail "desktop entry does not start varnek"
grep -qx 'Icon=varnek' "$root/usr/share/applications/varnek.desktop" || fail "desktop entry names another icon"
trend_entry="$root/usr/share/applications/varnek-trend.desktop"
desktop-file-validate "$trend_entry" || fail "varnek-trend's desktop entry does not validate"
grep -qx 'Name=Varnek Trend' "$trend_entry" || fail "varnek-trend's desktop entry is not named Varnek Trend"
# %F: chosen on CSV files in a file manager, it opens them (several as one timeline).
grep -qx 'Exec=varnek-trend %F' "$trend_entry" || fail "varnek-trend's desktop entry does not open the files chosen"
grep -q '^MimeType=.*text/csv;' "$trend_entry" || fail "varnek-trend's desktop entry does not offer to open CSV files"
grep -q '^Categories=Science;' "$trend_entry" || fail "varnek-trend's desktop entry is not under Science"
grep -q '<binary>varnek-trend</binary>' "$root/usr/share/metainfo/org.example.varnek.metainfo.xml" ||
    fail "the AppStream metadata does not say the package provides varnek-trend"
for size in 16 32 48 64 128 256; do
    png="$root/usr/share/icons/hicolor/${size}x${size}/apps/varnek.png"
    file "$png" | grep -q "PNG image data, $size x $size," || fail "$(file "$png") is not ${size}x${size}"
done

# The package grants the licence the source carries, to the same holders: LICENSE holds the notice and the
# GPL's full text, the copyright file the same notice in Debian's form, pointing to Debian's copy of the text.
copyright="$root/usr/share/doc/varnek/copyright"
grep -qx 'License: GPL-3.0-or-later' "$copyright" || fail "the copyright file does not grant GPL-3.0-or-later"
grep -qx '<project_license>GPL-3.0-or-later</project_license>' \
    <(sed 's/^ *//' "$root/usr/share/metainfo/org.example.varnek.metainfo.xml") ||
    fail "the AppStream metadata names another project licence"
notice() { sed -n '/^This program is free software/,/gnu.org\/licenses/p'; }
diff <(sed -n '1,/^The full text of the licence follows/p' "$src_dir/LICENSE" | notice) \
    <(sed 's/^ //; s/^\.$//' "$copyright" | notice) ||
    fail "the licence notice in the copyright file differs from LICENSE"
grep -qF '"/usr/share/common-licenses/GPL-3"' "$copyright" || fail "the copyright file does not point to the GPL's text"
if [ -f /usr/share/common-licenses/GPL-3 ]; then
    diff <(sed -n '/GNU GENERAL PUBLIC LICENSE/,$p' "$src_dir/LICENSE") /usr/share/common-licenses/GPL-3 >/dev/null ||
        fail "LICENSE does not end with the GPL version 3 text word for word"
fi
holders=$(sed -n 's/^Copyright (C) //p' "$src_dir/LICENSE")
[ -n "$holders" ] || fail "LICENSE names no copyright holders"
grep -qxF "Copyright: $holders" "$copyright" || fail "the copyright file does not name '$holders'"

# lintian sees fortification, relro, bind-now and PIE; the stack protector only shows as its failure hook.
for program in varnek varnek-sim varnek-trend; do
    grep -q ' __stack_chk_fail@' <<<"$(readelf --dyn-syms -W "$root/usr/bin/$program")" ||
        fail "$program is built without the stack protector"
done

appstream_out=$(appstreamcli validate-tree --no-net --strict "$root" 2>&1) && appstream_rc=0 || appstream_rc=$?
echo "appstreamcli validate-tree (exit $appstream_rc):"
echo "$appstream_out"
[ "$appstream_rc" -eq 0 ] || fail "the AppStream metadata does not validate cleanly"

sim_version=$("$root/usr/bin/varnek-sim" --version)
[[ $sim_version == *"$version"* ]] || fail "packaged varnek-sim --version says '$sim_version', not $version"
trend_version=$("$root/usr/bin/varnek-trend" --version)
[[ $trend_version == *"$version"* ]] || fail "packaged varnek-trend --version says '$trend_version', not $version"

# Every tag from "I:" up fails; one that is right for this package goes in packaging/lintian-overrides with why.
if lintian_out=$(lintian --pedantic -I --fail-on error,warning,info "$deb" 2>&1); then lintian_rc=0; else lintian_rc=$?; fi
echo "lintian (exit $lintian_rc):"
grep -v '^running with root privileges' <<<"$lintian_out" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian reports tags at level I or above"
echo "PASS: $(basename "$deb")"

# The logger's package: for a headless box, so nothing in it may pull in a GUI library.
logd_deb="$work/varnek-logd_${version}_${arch}.deb"
[ -f "$logd_deb" ] || { ls "$work"; fail "expected $(basename "$logd_deb")"; }
logd_field() { dpkg-deb -f "$logd_deb" "$1"; }
[ "$(logd_field Package)" = varnek-logd ] || fail "Package is '$(logd_field Package)'"
[ "$(logd_field Version)" = "$version" ] || fail "varnek-logd's Version is '$(logd_field Version)'"
logd_depends=$(logd_field Depends)
echo "varnek-logd Depends: $logd_depends"
logd_names=" $(echo "$logd_depends" | tr ',|' '\n\n' | sed -E 's/^ *([^ (]+).*/\1/' | tr '\n' ' ') "
for lib in libc6 libstdc++6 libqt6core6 libqt6serialport6 libsystemd0 adduser; do
    [[ $logd_names == *" $lib "* ]] || fail "varnek-logd's Depends lacks $lib"
done
for lib in libqt6gui6 libqt6widgets6 libqt6printsupport6 "$qcustomplot_package" libqt6test6 libmodbus5 \
    fonts-wqy-zenhei; do
    [[ $logd_names != *" $lib "* ]] || fail "varnek-logd's Depends names $lib, which a headless box must not need"
done

logd_files=$(dpkg-deb -c "$logd_deb" | awk '{print $NF}' | grep -v '/$')
echo "varnek-logd files:"
echo "$logd_files"
logd_required=(
    ./usr/sbin/varnek-logd
    ./lib/systemd/system/varnek-logd.service
    ./etc/varnek/logd.conf
    ./usr/share/man/man8/varnek-logd.8.gz
    ./usr/share/doc/varnek-logd/copyright
    ./usr/share/doc/varnek-logd/changelog.gz
    ./usr/share/lintian/overrides/varnek-logd
)
for f in "${logd_required[@]}"; do
    grep -qxF "$f" <<<"$logd_files" || fail "varnek-logd's package lacks $f"
done
unexpected=$(grep -vxF -f <(printf '%s\n' "${logd_required[@]}") <<<"$logd_files" || true)
[ -z "$unexpected" ] || fail "unexpected files in varnek-logd's package:"$'\n'"$unexpected"
dpkg-deb --ctrl-tarfile "$logd_deb" | tar -xOf - ./conffiles | grep -qx /etc/varnek/logd.conf ||
    fail "/etc/varnek/logd.conf is not a conffile"
# As for any service: stopped when removed, systemd told on every change, the site's logs kept on purge.
control() { dpkg-deb --ctrl-tarfile "$logd_deb" | tar -xOf - "./$1"; }
for script in postinst prerm postrm; do
    control "$script" >"$work/$script" || fail "varnek-logd has no $script"
    sh -n "$work/$script" || fail "varnek-logd's $script is not a sound shell script"
done
grep -q 'deb-systemd-invoke stop varnek-logd.service' "$work/prerm" || fail "prerm does not stop the logger"
grep -q 'daemon-reload' "$work/postrm" || fail "postrm does not tell systemd the unit is gone"
grep -q 'deb-systemd-helper purge varnek-logd.service' "$work/postrm" || fail "postrm does not purge the unit's state"
! grep -E 'rm .*(/var/lib/varnek|/srv)' "$work/postrm" || fail "postrm removes the site's logs"

logd_root="$work/logd-root"
dpkg-deb -x "$logd_deb" "$logd_root"
# Installed, the program's libraries include no GUI library either, however they came in.
if linked=$(ldd "$logd_root/usr/sbin/varnek-logd" | grep -E 'libQt6(Gui|Widgets)'); then
    fail "varnek-logd links a GUI library: $linked"
fi
# Every instrument in the shipped configuration is commented out: installing polls nothing.
if grep -vE '^\s*(#|$)' "$logd_root/etc/varnek/logd.conf"; then
    fail "the shipped logd.conf sets something"
fi
# The unit as packaged, its program at the path the package puts it.
unit="$work/varnek-logd.service"
sed "s|/usr/sbin/varnek-logd|$logd_root/usr/sbin/varnek-logd|g" "$logd_root/lib/systemd/system/varnek-logd.service" >"$unit"
if command -v systemd-analyze >/dev/null; then
    (cd "$work" && systemd-analyze verify --man=no "$unit") || fail "systemd-analyze verify fails on the unit"
fi
grep -qx 'Type=notify' "$unit" || fail "the unit is not Type=notify"
"$logd_root/usr/sbin/varnek-logd" --version | grep -qF "$version" || fail "packaged varnek-logd --version"

if lintian_out=$(lintian --pedantic -I --fail-on error,warning,info "$logd_deb" 2>&1); then lintian_rc=0; else lintian_rc=$?; fi
echo "lintian varnek-logd (exit $lintian_rc):"
grep -v '^running with root privileges' <<<"$lintian_out" || true
[ "$lintian_rc" -eq 0 ] || fail "lintian reports tags at level I or above on varnek-logd"
echo "PASS: $(basename "$logd_deb")"
