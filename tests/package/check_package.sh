#!/usr/bin/env bash
# check_package.sh install-tree|deb BUILD_DIR SOURCE_DIR
#   install-tree: `cmake --install` with DESTDIR holds exactly the listed files; the manual
#                 page renders without warnings and, like the completion, knows every option
#                 of the help; the completion completes; the udev rules name the build's ids.
#   deb:          cpack makes the package with the same files, dependencies computed from
#                 the shared libraries, no lintian error; `dpkg -x` gives a program that runs.
#                 With KX_PACKAGE_INSTALL_TEST=1 (as root, package not installed) it is also
#                 installed with dpkg -i and purged, and the system checked to be as before.
set -euo pipefail
mode=$1
build=$(cd "$2" && pwd)
source_dir=$(cd "$3" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/kxpackage.XXXXXXXX")
cleanup() { rm -rf -- "$work"; }
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Every file the install and the package hold, below /usr.
expected_files() {
  printf '%s\n' \
    usr/bin/Updater \
    usr/lib/udev/rules.d/60-kestrelon-updater.rules \
    usr/share/bash-completion/completions/Updater \
    usr/share/doc/kestrelon-updater/README.md \
    usr/share/doc/kestrelon-updater/changelog.gz \
    usr/share/doc/kestrelon-updater/copyright \
    usr/share/doc/kestrelon-updater/json-output.md \
    usr/share/man/man1/Updater.1.gz | sort
}

# The options the program's full help names (-X 1 -h adds the extended ones).
help_options() {
  "$1" -X 1 -h 2>/dev/null | grep -oE '^ {3,8}(--?[A-Za-z][A-Za-z-]*)' | tr -d ' ' | sort -u
}

vendor=$(sed -n 's/^KX_USB_VENDOR_ID:STRING=//p' "$build/CMakeCache.txt")
vendor=$(printf '%04x' "$((vendor))")

check_install_tree() {
  local root=$work/root
  DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log"
  local found
  found=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
  [ "$found" = "$(expected_files)" ] ||
    fail "the install tree differs from the list:"$'\n'"$(diff <(expected_files) <(echo "$found"))"
  # DESTDIR-safe: nothing was written outside it.
  grep -v "$root" "$work/install.log" | grep -E '^-- (Installing|Up-to-date):' &&
    fail "files were installed outside DESTDIR"

  local man=$root/usr/share/man/man1/Updater.1.gz warnings
  warnings=$(MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man reports: $warnings"
  local page completion option
  page=$(MANWIDTH=80 man -l "$man" 2>/dev/null)
  completion=$(cat "$root/usr/share/bash-completion/completions/Updater")
  for option in $(help_options "$build/Updater") -j; do
    grep -qE -- "(^|[^A-Za-z-])$option([^A-Za-z-]|$)" <<<"$page" ||
      fail "the manual page does not describe $option"
    grep -qE -- "(^|[ '])$option([ ']|$)" <<<"$completion" ||
      fail "the completion does not offer $option"
  done
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    grep -q "^$section" <<<"$page" || fail "the manual page has no $section section"
  done

  # Completion: transports, rates, ports and the serial numbers in the store.
  local store=$work/home/.veltrane/updater
  mkdir -p "$store/40F5849A" "$store/2181F0EE" "$store/not-a-serial"
  local script
  script=$(cat <<'SCRIPT'
complete() { :; }
source "$1"
say() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _updater; echo "${COMPREPLY[*]}"; }
say Updater -t ""
say Updater -o 11
say Updater -d ""
say Updater -d 40F5849A,2
say Updater --do
SCRIPT
)
  local answers
  answers=$(HOME=$work/home bash -c "$script" completion \
    "$root/usr/share/bash-completion/completions/Updater")
  local want="USB TCPIP RECOVER
115200
all 2181F0EE 40F5849A
40F5849A,2181F0EE
--doctor"
  [ "$answers" = "$want" ] ||
    fail "completion answered:"$'\n'"$answers"$'\n'"instead of:"$'\n'"$want"

  local rules=$root/usr/lib/udev/rules.d/60-kestrelon-updater.rules
  for needle in "ATTR{idVendor}==\"$vendor\"" 'ATTR{idVendor}=="1fc9", ATTR{idProduct}=="0130"' \
    'TAG+="uaccess"' 'GROUP="plugdev"' 'ENV{ID_MM_DEVICE_IGNORE}="1"' \
    'SUBSYSTEM=="hidraw"'; do
    grep -qF -- "$needle" "$rules" || fail "the udev rules lack $needle"
  done
  if udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$rules" || fail "udevadm verify refuses the rules"
  else
    echo "note: this udevadm has no verify command; the rules were not verified by udev"
  fi
}

check_deb() {
  (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack failed"; return; }
  local deb
  deb=$(ls "$work"/out/*.deb)
  [ "$(basename "$deb")" = "kestrelon-updater_$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' \
    "$build/CMakeCache.txt")_$(dpkg --print-architecture).deb" ] ||
    fail "unexpected package file name $(basename "$deb")"
  local listed
  listed=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)
  [ "$listed" = "$(expected_files)" ] ||
    fail "the package holds other files:"$'\n'"$(diff <(expected_files) <(echo "$listed"))"
  dpkg-deb -c "$deb" | awk '$2 != "root/root" {bad=1} END {exit bad}' ||
    fail "the package has files not owned by root"
  # Dependencies come from dpkg-shlibdeps: each shared library the program needs, versioned.
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libusb-1.0-0 libcurl4 libhidapi-hidraw0; do
    grep -qE "(^|, )$library \(>= " <<<"$depends" || fail "Depends lacks $library: $depends"
  done
  [ "$(dpkg-deb -f "$deb" Package)" = kestrelon-updater ] || fail "wrong package name"

  if command -v lintian >/dev/null; then
    local report
    report=$(lintian --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true)
    [ -z "$report" ] || echo "$report"
    grep -q '^E:' <<<"$report" && fail "lintian reports errors"
  else
    fail "lintian is not installed (scripts/setup installs it)"
  fi

  dpkg -x "$deb" "$work/unpacked"
  local program=$work/unpacked/usr/bin/Updater out
  out=$("$program" --version) || fail "the unpacked program's --version failed"
  grep -qE '^Updater \(Version: [0-9.]+ ' <<<"$out" || fail "unexpected version line: $out"
  "$program" -h | grep -q -- '--doctor' || fail "the unpacked program's help lacks --doctor"

  if [ "${KX_PACKAGE_INSTALL_TEST:-0}" = 1 ]; then check_install_remove "$deb"; fi
}

# dpkg -i then dpkg --purge: the package's files exist only in between, and the list of
# installed packages and the files below the package's directories are as they were.
check_install_remove() {
  local deb=$1
  if [ "$(id -u)" -ne 0 ] || dpkg-query -W kestrelon-updater >/dev/null 2>&1; then
    fail "install test needs root and a system without kestrelon-updater"
    return
  fi
  local file
  for file in $(expected_files); do
    [ ! -e "/$file" ] || { fail "/$file exists before the install"; return; }
  done
  dpkg-query -W -f '${Package} ${Version} ${Status}\n' | sort >"$work/before"
  dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
  /usr/bin/Updater --version >/dev/null || fail "the installed program does not run"
  for file in $(expected_files); do [ -e "/$file" ] || fail "/$file is not installed"; done
  dpkg --purge kestrelon-updater >>"$work/dpkg.log" 2>&1 || fail "dpkg --purge failed"
  dpkg-query -W -f '${Package} ${Version} ${Status}\n' | sort >"$work/after"
  diff "$work/before" "$work/after" || fail "the installed packages changed"
  for file in $(expected_files); do [ ! -e "/$file" ] || fail "/$file is left behind"; done
  [ ! -e /usr/share/doc/kestrelon-updater ] || fail "the documentation folder is left behind"
}

case $mode in
install-tree) check_install_tree ;;
deb) check_deb ;;
*)
  echo "usage: $0 install-tree|deb BUILD_DIR SOURCE_DIR" >&2
  exit 2
  ;;
esac
[ "$failures" -eq 0 ] && echo "ok: $mode"
exit $((failures > 0))
