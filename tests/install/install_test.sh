#!/usr/bin/env bash
# The installation as an operator makes it with "cmake --install": each case installs this
# build tree into a prefix (or a DESTDIR) of its own under /tmp and checks one side of it.
#
#   install_test.sh BUILD_DIR layout|units|destdir|road|agent-example
#
#   layout         the files of the installation and nothing else; the launcher's two other
#                  names are links to it; the settings file is 0600; the programs find the
#                  installed libraries through their run paths alone; the libraries export
#                  only their entry points
#   units          both systemd units name the installed programs and pass
#                  "systemd-analyze verify" (also under a prefix with a blank and a "%");
#                  planted mistakes fail it; a prefix a unit cannot name stops the install
#   destdir        DESTDIR stages the files; the units name the prefix, not the stage;
#                  installing again keeps the installation's own settings file
#   road           tools/road.sh --prefix: the main job from the installed tree
#   agent-example  the installed sample agent's source builds against the installed headers
#                  and runtime alone, and its program calls the installed client library
set -uo pipefail
build="$1"
what="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/zpa-install-test.XXXXXX)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
status=0
fail() {
  echo "FAIL: $*" >&2
  status=1
}
die() {
  echo "FAIL: $*" >&2
  exit 1
}

# install_into PREFIX [DESTDIR]: cmake --install of the build tree (with the cmake of the
# build, ZPA_CMAKE); its output in $work/install.out.
install_into() {
  DESTDIR="${2:-}" "${ZPA_CMAKE:-cmake}" --install "$build" --prefix "$1" >"$work/install.out" 2>&1
}

# verify_units DIR: systemd-analyze verify of both units of DIR; passes only when it exits
# 0 and prints nothing (a misspelt key or a value it cannot parse is only a warning). The
# units' names resolve in DIR first.
verify_units() {
  local out rc
  out="$(SYSTEMD_UNIT_PATH="$1:" systemd-analyze verify --man=no --generators=no \
    "$1/xqrlbd.service" "$1/zpaxprto.service" 2>&1)"
  rc=$?
  [ "$rc" -eq 0 ] && [ -z "$out" ] && return 0
  echo "systemd-analyze verify (exit $rc): $out"
  return 1
}

expected_files="bin/attrcat
bin/xqrlbd
bin/zpaagent
bin/zpahistfix
bin/zpaxprtj
bin/zpaxprto
bin/zpaxprtp
etc/odbc-postgresql.ini
etc/odbc-sqlite.ini
etc/odbcinst.ini
etc/zpa.conf
include/xqr.h
include/zpaxcl1.h
lib/libxqr.so
lib/libzpaxcl1.so
lib/libzpaxsro1.so
lib/systemd/system/xqrlbd.service
lib/systemd/system/zpaxprto.service
share/doc/zpa/README.md
share/doc/zpa/examples/zpaagent.cpp"

# exported NAME: the defined dynamic symbols of library NAME of the installation, sorted.
exported() {
  nm -D --defined-only "$prefix/lib/$1" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | LC_ALL=C sort -u
}

prefix="$work/opt/zpa"
case "$what" in
  layout)
    install_into "$prefix" || die "cmake --install failed: $(cat "$work/install.out")"
    files="$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)"
    [ "$files" = "$expected_files" ] ||
      fail "the installation holds other files than expected: $(diff <(echo "$expected_files") <(echo "$files") | grep '^[<>]')"
    for name in zpaxprtp zpaxprtj; do
      [ "$(readlink "$prefix/bin/$name")" = zpaxprto ] ||
        fail "bin/$name should be a link to zpaxprto, is: $(ls -l "$prefix/bin/$name")"
    done
    mode="$(stat -c %a "$prefix/etc/zpa.conf")"
    [ "$mode" = 600 ] || fail "etc/zpa.conf has mode $mode, expected 600"
    for f in attrcat xqrlbd zpaagent zpahistfix zpaxprto; do
      [ -x "$prefix/bin/$f" ] || fail "bin/$f is not executable"
    done
    # Run paths: relative, never naming the build tree.
    for f in "$prefix"/bin/* "$prefix"/lib/*.so; do
      dyn="$(readelf -d "$f")"
      runpath="$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dyn")"
      case "$(basename "$f")" in
        zpaxprto | zpaxprtp | zpaxprtj | zpaagent | xqrlbd) want="\$ORIGIN/../lib" ;;
        libzpaxsro1.so | libzpaxcl1.so) want="\$ORIGIN" ;;
        *) want="" ;;
      esac
      [ "$runpath" = "$want" ] || fail "$f has run path \"$runpath\", expected \"$want\""
      grep -q "(RPATH)" <<<"$dyn" && fail "$f has an RPATH entry: $(grep "(RPATH)" <<<"$dyn")"
      # Every library of the system resolves inside the installation.
      while read -r lib path; do
        [ "$path" = "$prefix/lib/$lib" ] || [ "$(readlink -f "$path")" = "$prefix/lib/$lib" ] ||
          fail "$f loads $lib from \"$path\", not from $prefix/lib"
      done < <(ldd "$f" | awk '$1 ~ /^lib(xqr|zpaxsro1|zpaxcl1)\.so$/ { print $1, $3 }')
    done
    # The launcher starts from the installation: an unknown command word answers 24.
    "$prefix/bin/zpaxprtp" NOSUCHCOMMAND >"$work/launcher.out" 2>&1
    rc=$?
    [ "$rc" -eq 24 ] || fail "bin/zpaxprtp NOSUCHCOMMAND ended with $rc, expected 24: $(cat "$work/launcher.out")"
    # Exports: the entry points and nothing else (sorted as "exported" prints them).
    server="ZPA_ExportCommand ZPA_LockHistoryFile ZPA_UnlockHistoryFile"
    client="ZPA_ExportHistory ZPA_ExportHistoryThread ZPA_ExportHistoryThreadEVT ZPA_LockHistoryFile"
    client="$client ZPA_SendMail ZPA_SyncHistoryData ZPA_TrimHistoryData ZPA_UnlockHistoryFile"
    got="$(exported libzpaxsro1.so | xargs)"
    [ "$got" = "$server" ] || fail "libzpaxsro1.so exports \"$got\", expected \"$server\""
    got="$(exported libzpaxcl1.so | xargs)"
    [ "$got" = "$client" ] || fail "libzpaxcl1.so exports \"$got\", expected \"$client\""
    other="$(exported libxqr.so | grep -Ev '^(rpc__|socket__|uuid__|lb__|XQRR1_)' | xargs)"
    [ -z "$other" ] || fail "libxqr.so exports more than its interface: $other"
    exported libxqr.so | grep -qx rpc__listen || fail "libxqr.so does not export rpc__listen"
    ;;

  units)
    command -v systemd-analyze >/dev/null || die "systemd-analyze is missing: run tools/install-deps.sh"
    for p in "$prefix" "$work/my zpa/100%"; do
      install_into "$p" || die "cmake --install --prefix \"$p\" failed: $(cat "$work/install.out")"
      units="$p/lib/systemd/system"
      for unit in xqrlbd zpaxprto; do
        line="$(grep '^ExecStart=' "$units/$unit.service")"
        case "$p" in
          *" "*) want="ExecStart=\"${p//%/%%}/bin/$unit\"" ;;
          *) want="ExecStart=$p/bin/$unit" ;;
        esac
        [ "$line" = "$want" ] || fail "$unit.service under \"$p\": \"$line\", expected \"$want\""
        # Nothing else differs from the repository's unit.
        diff <(grep -v '^ExecStart=' "$root/etc/$unit.service") <(grep -v '^ExecStart=' "$units/$unit.service") \
          >/dev/null || fail "$unit.service differs from etc/$unit.service in more than ExecStart"
      done
      verify_units "$units" || fail "the units installed under \"$p\" do not pass"
    done
    # Planted mistakes, one at a time on a copy of the installed units: each must fail.
    units="$prefix/lib/systemd/system"
    while IFS='|' read -r unit edit mistake; do
      rm -rf "$work/planted"
      cp -r "$units" "$work/planted"
      sed -i "$edit" "$work/planted/$unit.service"
      if cmp -s "$units/$unit.service" "$work/planted/$unit.service"; then
        fail "the plant \"$edit\" changed nothing in $unit.service"
      elif verify_units "$work/planted" >/dev/null; then
        fail "systemd-analyze verify passed $unit.service with $mistake"
      fi
    done <<'EOF'
zpaxprto|s#^ExecStart=\(.*\)/zpaxprto$#ExecStart=\1/zpaxprto-missing#|an ExecStart that does not exist
xqrlbd|s#^ExecStart=.*$#ExecStart=/opt/zpa-nowhere/bin/xqrlbd#|an ExecStart outside the installation
zpaxprto|s#^Type=notify$#Typ=notify#|a misspelt key
xqrlbd|s#^Restart=on-failure$#Restart=sometimes#|a value systemd cannot parse
EOF
    # A prefix that a unit's command line cannot name stops the install before any file.
    bad="$work/bad\"prefix"
    install_into "$bad" && fail "cmake --install --prefix '$bad' succeeded"
    grep -q "The systemd units cannot name a program under the prefix" "$work/install.out" ||
      fail "no reason given for the refused prefix: $(cat "$work/install.out")"
    [ ! -e "$bad" ] || fail "the refused install left files: $(find "$bad" | head -5)"
    ;;

  destdir)
    stage="$work/stage"
    install_into /opt/zpa "$stage" || die "DESTDIR install failed: $(cat "$work/install.out")"
    files="$(cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)"
    staged="$(while read -r f; do echo "opt/zpa/$f"; done <<<"$expected_files")"
    [ "$files" = "$staged" ] ||
      fail "the stage holds other files than the installation under opt/zpa: $(diff <(echo "$staged") <(echo "$files") | grep '^[<>]')"
    for unit in xqrlbd zpaxprto; do
      line="$(grep '^ExecStart=' "$stage/opt/zpa/lib/systemd/system/$unit.service")"
      [ "$line" = "ExecStart=/opt/zpa/bin/$unit" ] || fail "$unit.service in the stage: \"$line\""
    done
    # The manifest names the installed paths, without the stage.
    grep -qx /opt/zpa/lib/systemd/system/zpaxprto.service "$build/install_manifest.txt" ||
      fail "install_manifest.txt lacks /opt/zpa/lib/systemd/system/zpaxprto.service"
    grep -q "$stage" "$build/install_manifest.txt" && fail "install_manifest.txt names the stage"
    # Installing a new build over an installation keeps its own settings (its password)
    # and their mode; the templates and programs are replaced.
    conf="$stage/opt/zpa/etc/zpa.conf"
    printf 'DEFAULT_PASSWORD=the-sites-own\n' >"$conf"
    echo "changed" >>"$stage/opt/zpa/etc/odbc-sqlite.ini"
    install_into /opt/zpa "$stage" || die "the second DESTDIR install failed: $(cat "$work/install.out")"
    [ "$(cat "$conf")" = "DEFAULT_PASSWORD=the-sites-own" ] || fail "a new install replaced the installation's zpa.conf"
    [ "$(stat -c %a "$conf")" = 600 ] || fail "zpa.conf has mode $(stat -c %a "$conf") after a new install"
    cmp -s "$root/etc/odbc-sqlite.ini" "$stage/opt/zpa/etc/odbc-sqlite.ini" ||
      fail "a new install did not bring back the template odbc-sqlite.ini"
    ;;

  road)
    install_into "$prefix" || die "cmake --install failed: $(cat "$work/install.out")"
    timeout 600 bash "$root/tools/road.sh" --prefix "$prefix" --dir "$work/run" --rows 3000 >"$work/out" 2>&1
    rc=$?
    cat "$work/out"
    [ "$rc" -eq 0 ] || fail "tools/road.sh --prefix ended with $rc"
    grep -q "^road: OK: all [0-9]* rows reached the warehouse exactly once" "$work/out" || fail "no OK line"
    grep -q "$build" "$work/out" && fail "the road's output names the build tree"
    ;;

  agent-example)
    install_into "$prefix" || die "cmake --install failed: $(cat "$work/install.out")"
    # As the source's head says, against the installation alone.
    mkdir -p "$work/agent"
    cp "$prefix/share/doc/zpa/examples/zpaagent.cpp" "$work/agent/"
    (cd "$work/agent" && g++ -std=c++20 -I"$prefix/include" -o zpaagent zpaagent.cpp -L"$prefix/lib" \
      -Wl,-rpath,"$prefix/lib" -lxqr) >"$work/compile.out" 2>&1 ||
      die "the sample agent does not build against the installation: $(cat "$work/compile.out")"
    # A trim through the installed client library: 30 hours of rows, one an hour, keep 5.
    "$prefix/bin/zpahistfix" make "$work/hist" "$work/attr" back=30 ahead=0 step=60 flags=1 >"$work/fixture.txt" ||
      die "zpahistfix make failed"
    before=$(stat -c %s "$work/hist/WTABLE")
    QVUKA_HIST_DIR="$work/hist" ATTRLIB="$work/attr" ZPA_REGISTRY_FILE="$work/registry.conf" ZPA_SETTINGS_FILE="$work/zpa.conf" \
      ZPA_EVENTLOG_SYSLOG=0 ZPA_EVENTLOG_FILE="$work/events.log" \
      timeout 120 "$work/agent/zpaagent" trim --library "$prefix/lib/libzpaxcl1.so" --histfile WTABLE \
      --tablename WTABLE --applname WAPPL --parms "RETAIN(5)" >"$work/agent.out" 2>&1
    rc=$?
    if [ "$rc" -ne 0 ] || ! grep -qx "status=0" "$work/agent.out"; then
      fail "the built sample agent's trim ended with $rc: $(cat "$work/agent.out")"
    fi
    # One row (91 bytes) an hour: the last 5 hours keep 5 or 6 rows.
    after=$(stat -c %s "$work/hist/WTABLE")
    if [ $((after / 91)) -lt 5 ] || [ $((after / 91)) -gt 6 ]; then
      fail "the trim left $after of $before bytes, expected the last 5 hours' rows"
    fi
    ;;

  *) die "unknown case $what" ;;
esac
[ "$status" -eq 0 ] && echo "PASS"
exit "$status"
