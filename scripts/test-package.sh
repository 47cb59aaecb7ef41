#!/usr/bin/env bash
# Checks the release as a user receives it, from the builds of the release and release-windows presets
# (scripts/test.sh has made them; scripts/package.sh reuses them):
#   - cmake --install installs the program, the manual page, the short README, the licence, the examples of
#     scheduled jobs and the bash completion, and nothing else;
#   - BUILD_TESTING=OFF builds the program where GoogleTest is missing, and scripts/run.sh builds it so and runs it;
#   - scripts/package.sh makes the .deb, the .tar.gz and the .zip, each holding what it should, with the one
#     version that project(), the help banner, --version, the manual page, the exe's resource and manifest and
#     the Debian changelog all give;
#   - every package carries the MIT licence (the .deb in its machine-readable copyright file), the .zip also the
#     notices of the MinGW-w64 runtime linked into oldsweep.exe, and the .zip's text files end their lines in CR LF;
#   - the programs carry the hardening of their systems: on Linux PIE, relro and bind-now, the stack protector
#     and _FORTIFY_SOURCE (read from the ELF headers and symbols); oldsweep.exe ASLR with high entropy, DEP and
#     the stack protector (the PE header, and the symbols of the build it was made from);
#   - a second run of scripts/package.sh, with both programs linked anew, makes byte-identical packages;
#   - lintian finds no error in the .deb;
#   - the documents of the packages are the repository's (the .deb's README compressed as Debian wants it), the
#     bash completion completes what it should, and every command that the examples, the READMEs and the manual
#     page show runs as written (its paths moved to a scratch tree) and does what they say; README.md shows the
#     examples' cron lines and service, and the zip's Task Scheduler recipes, line for line;
#   - installed with dpkg -i, oldsweep from PATH sweeps a small tree, man shows its page, systemd-analyze verify
#     finds nothing to say about the example units; then it is purged;
#   - oldsweep.exe from the .zip sweeps the same tree under Wine, and runs the commands of the zip's README.txt.
# Runs as root for dpkg; the install is skipped, and said so, when not root or when oldsweep is already
# installed (that copy is someone's own and stays). Exit code 0 when every check passed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [[ "$2" == "$3" ]]; then pass "$1"; else fail "$1: expected $(printf %q "$2"), got $(printf %q "$3")"; fi
}

work=$(mktemp -d)
installed=
wine_started=
cleanup() {
  [[ -z "$installed" ]] || dpkg --purge oldsweep >/dev/null 2>&1 || true
  [[ -z "$wine_started" ]] || /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  chattr -i "$work/failing/stuck.log" 2>/dev/null || true  # made immutable for a moment below
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Every age below is counted in UTC, whatever the machine's zone, and the stamps are set at noon.
export TZ=UTC WINEDEBUG=-all
noon_days_ago() { echo "$(date -u -d "$1 days ago" +%F) 12:00 UTC"; }

# A small tree to sweep: two old .log files (one below), a new one, an old file of another name.
make_tree() {
  mkdir -p "$1/sub"
  touch -d "$(noon_days_ago 40)" "$1/old.log" "$1/keep.txt"
  touch -d "$(noon_days_ago 31)" "$1/sub/deep.log"
  touch "$1/new.log"
}
# tree_left DIR: the files still there, one line each, relative and sorted.
tree_left() { (cd "$1" && find . -type f | sort | tr '\n' ' '); }
crlf_lines() { printf '%s\r\n' "$@"; }
lf_lines() { printf '%s\n' "$@"; }

# --- cmake --install ------------------------------------------------------------------------------------------
install_log=$work/install.log
if cmake --install build/release --prefix "$work/prefix" >"$install_log" 2>&1; then
  expect_eq "cmake --install names only the program, its page, the README, the licence, the examples, the completion" \
    "$(printf '%s\n' bin/oldsweep share/bash-completion/completions/oldsweep share/doc/oldsweep/LICENSE \
      share/doc/oldsweep/README share/doc/oldsweep/examples/oldsweep-myapp.service \
      share/doc/oldsweep/examples/oldsweep-myapp.timer share/doc/oldsweep/examples/oldsweep.cron \
      share/man/man1/oldsweep.1.gz)" \
    "$(sed -n "s|^-- Installing: $work/prefix/||p" "$install_log" | sort)"
  expect_eq "cmake --install leaves only those files" \
    "$(printf './%s ' bin/oldsweep share/bash-completion/completions/oldsweep share/doc/oldsweep/LICENSE \
      share/doc/oldsweep/README share/doc/oldsweep/examples/oldsweep-myapp.service \
      share/doc/oldsweep/examples/oldsweep-myapp.timer share/doc/oldsweep/examples/oldsweep.cron \
      share/man/man1/oldsweep.1.gz)" \
    "$(tree_left "$work/prefix")"
else
  cat "$install_log"
  fail "cmake --install of build/release"
fi

# --- Without the tests ----------------------------------------------------------------------------------------
# BUILD_TESTING=OFF builds the program alone, where no GoogleTest can be found.
if cmake -S . -B "$work/alone" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DOLDSWEEP_GTEST_SOURCE_DIR="$work/no-googletest" -DOLDSWEEP_WERROR=ON >"$work/alone.log" 2>&1 &&
  cmake --build "$work/alone" --parallel "$(nproc)" >>"$work/alone.log" 2>&1 && [[ -x "$work/alone/oldsweep" ]]; then
  pass "BUILD_TESTING=OFF builds the program without GoogleTest"
else
  tail -n 20 "$work/alone.log"
  fail "BUILD_TESTING=OFF builds the program without GoogleTest"
fi

# --- scripts/run.sh -------------------------------------------------------------------------------------------
# The quick start's command builds the program alone (no tests, no GoogleTest) in build/run and runs it.
tree=$work/run
make_tree "$tree"
(cd "$tree" && bash "$root/scripts/run.sh" '*.log' 30 /recurse /rd >"$work/out" 2>"$work/err")
expect_eq "scripts/run.sh: exit code" 0 "$?"
expect_eq "scripts/run.sh: report" "$(lf_lines '   40 old.log' '   31 sub/deep.log' ' (rd) sub/' | od -An -c)" \
  "$(od -An -c "$work/out")"
expect_eq "scripts/run.sh: nothing on the standard error stream" "" "$(cat "$work/err")"
expect_eq "scripts/run.sh: what is left" "./keep.txt ./new.log " "$(tree_left "$tree")"
expect_eq "scripts/run.sh builds without the tests" "BUILD_TESTING:BOOL=OFF" \
  "$(grep '^BUILD_TESTING:' build/run/CMakeCache.txt)"

# --- The packages ---------------------------------------------------------------------------------------------
if ! bash scripts/package.sh >"$work/package.log" 2>&1; then
  cat "$work/package.log"
  fail "scripts/package.sh"
  exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/release/CPackConfig.cmake)
arch=$(dpkg --print-architecture)
deb=build/dist/oldsweep_${version}_${arch}.deb
processor=$(uname -m)
tgz=build/dist/oldsweep-${version}-Linux-${processor}.tar.gz
zip=build/dist/oldsweep-${version}-win64.zip
for package in "$deb" "$tgz" "$zip"; do
  [[ -f "$package" ]] && pass "package.sh made $package" || fail "package.sh made no $package"
done
[[ -f "$deb" && -f "$tgz" && -f "$zip" ]] || exit 1
(cd build/dist && sha256sum --quiet -c SHA256SUMS) && pass "SHA256SUMS" || fail "SHA256SUMS does not match"

# One version everywhere: project(), the help banner, the top entry of the changelog.
banner=$(build/release/oldsweep 2>&1 >/dev/null | head -n 1)
expect_eq "the help banner shows the version of project()" "ver. $version" \
  "$(sed -n 's/^Oldsweep - \(ver\. [^ ]*\) .*/\1/p' <<<"$banner")"
expect_eq "the changelog's top entry is this version" "$version" "$(dpkg-parsechangelog -l doc/changelog -S Version)"
expect_eq "--version shows the version of project()" "oldsweep $version" "$(build/release/oldsweep --version | head -n 1)"
expect_eq "the manual page shows the version of project()" "\"oldsweep $version\"" \
  "$(sed -n 's/^\.TH OLDSWEEP 1 [^ ]* \("[^"]*"\).*/\1/p' build/release/generated/oldsweep.1)"

# The .deb: control fields and files.
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq "Package" oldsweep "$(field Package)"
expect_eq "Version" "$version" "$(field Version)"
expect_eq "Architecture" "$arch" "$(field Architecture)"
[[ -n "$(field Maintainer)" ]] && pass "Maintainer: $(field Maintainer)" || fail "no Maintainer field"
[[ $(field Description | wc -l) -ge 2 ]] && pass "Description with a synopsis and more" || fail "Description"
depends=$(field Depends)
[[ "$depends" == *libc6* && "$depends" == *libstdc++6* ]] && pass "Depends: $depends" || fail "Depends: $depends"
homepage=$(sed -n 's/^OLDSWEEP_HOMEPAGE:STRING=//p' build/release/CMakeCache.txt)
if [[ -n "$homepage" ]]; then
  expect_eq "Homepage" "$homepage" "$(field Homepage)"
else
  echo "skipped: Homepage: OLDSWEEP_HOMEPAGE is not set for the release build"
fi
expect_eq "the .deb holds the program, its page, README, copyright, changelog, the examples, the completion" \
  "$(printf './usr/%s ' bin/oldsweep share/bash-completion/completions/oldsweep share/doc/oldsweep/README.gz \
    share/doc/oldsweep/changelog.gz share/doc/oldsweep/copyright share/doc/oldsweep/examples/oldsweep-myapp.service \
    share/doc/oldsweep/examples/oldsweep-myapp.timer share/doc/oldsweep/examples/oldsweep.cron \
    share/man/man1/oldsweep.1.gz)" \
  "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort | tr '\n' ' ')"
top=oldsweep-$version-Linux-$processor
expect_eq "the .tar.gz holds the program, its page, the README, the licence, the examples and the completion" \
  "$(printf "$top/%s " bin/oldsweep share/bash-completion/completions/oldsweep share/doc/oldsweep/LICENSE \
    share/doc/oldsweep/README share/doc/oldsweep/examples/oldsweep-myapp.service \
    share/doc/oldsweep/examples/oldsweep-myapp.timer share/doc/oldsweep/examples/oldsweep.cron \
    share/man/man1/oldsweep.1.gz)" \
  "$(tar -tzf "$tgz" | grep -v '/$' | sort | tr '\n' ' ')"

# What the README says the tarball's program needs: glibc 2.34 and the libstdc++ of GCC 11 (GLIBCXX_3.4.29), or
# later; no symbol version beyond those.
at_most() { # WHAT LIMIT PATTERN
  local newest
  newest=$(objdump -T build/release/oldsweep | grep -o "$3" | sort -Vu | tail -n 1)
  if [[ -n "$newest" && "$(printf '%s\n' "$newest" "$2" | sort -V | tail -n 1)" == "$2" ]]; then
    pass "$1 (newest: $newest)"
  else
    fail "$1: needs $newest"
  fi
}
at_most "the program needs glibc 2.34 at most" GLIBC_2.34 'GLIBC_[0-9.]*'
at_most "the program needs the libstdc++ of GCC 11 at most" GLIBCXX_3.4.29 'GLIBCXX_[0-9.]*'

# The licence: the MIT licence of the Oldsweep authors in LICENSE, word for word in every package.
same_file() { # WHAT EXPECTED-FILE ACTUAL-FILE
  if cmp -s "$2" "$3"; then pass "$1"; else fail "$1"; diff "$2" "$3" | head -n 10; fi
}
with_crlf() { sed 's/$/\r/' "$1"; }
if grep -qx 'MIT License' LICENSE && grep -qx 'Copyright (c) [0-9]* The Oldsweep authors' LICENSE; then
  pass "LICENSE is the MIT licence of the Oldsweep authors"
else
  fail "LICENSE is the MIT licence of the Oldsweep authors"
fi
mkdir -p "$work/deb" "$work/tgz"
dpkg-deb -x "$deb" "$work/deb"
tar -xzf "$tgz" -C "$work/tgz"
same_file "the .deb's copyright file is doc/copyright" doc/copyright "$work/deb/usr/share/doc/oldsweep/copyright"
# Machine-readable (DEP-5): the format, one stanza for every file, the licence text as in LICENSE from its
# permission sentence on.
copyright=$work/deb/usr/share/doc/oldsweep/copyright
if grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" &&
  grep -qx 'Files: \*' "$copyright" && grep -qx 'Copyright: [0-9]* The Oldsweep authors' "$copyright" &&
  grep -qx 'License: Expat' "$copyright"; then
  pass "the copyright file names the Oldsweep authors and the MIT (Expat) licence in the machine-readable format"
else
  fail "the copyright file names the Oldsweep authors and the MIT (Expat) licence in the machine-readable format"
fi
expect_eq "the copyright file holds the licence of LICENSE" "$(sed -n '/^Permission/,$p' LICENSE | tr -s ' \n' '  ')" \
  "$(sed -n '/^ Permission/,$p' "$copyright" | sed 's/^ \.$//; s/^ //' | tr -s ' \n' '  ')"
same_file "the .tar.gz holds LICENSE" LICENSE "$work/tgz/$top/share/doc/oldsweep/LICENSE"

# The documents of Linux users: the short README (compressed in the .deb, as Debian wants a document), the
# examples and the completion, each the repository's own.
same_file "the .deb's README.gz is doc/README" doc/README <(gzip -dc "$work/deb/usr/share/doc/oldsweep/README.gz")
gzip_header=$(od -An -tx1 -N10 "$work/deb/usr/share/doc/oldsweep/README.gz" | tr -d ' ')
expect_eq "README.gz carries no name and no time (gzip -9n)" "1f8b0800000000000203" "$gzip_header"
same_file "the .tar.gz's README is doc/README" doc/README "$work/tgz/$top/share/doc/oldsweep/README"
for example in oldsweep.cron oldsweep-myapp.service oldsweep-myapp.timer; do
  same_file "the .deb's examples/$example is doc/examples/$example" "doc/examples/$example" \
    "$work/deb/usr/share/doc/oldsweep/examples/$example"
done
same_file "the .deb's completion is doc/completion/oldsweep.bash" doc/completion/oldsweep.bash \
  "$work/deb/usr/share/bash-completion/completions/oldsweep"

# The bash completion, as bash-completion calls it: COMP_WORDS and COMP_CWORD set, COMPREPLY read.
# complete_words WORD...: the candidates for the last word, one line each.
complete_words() {
  (cd "$work/completion" && bash -c '
    source "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _oldsweep
    printf "%s\n" "${COMPREPLY[@]}" | sort' "$work/deb/usr/share/bash-completion/completions/oldsweep" "$@")
}
mkdir -p "$work/completion/logs/app" "$work/completion/archive"
touch "$work/completion/logs/app.log" "$work/completion/archive.txt"
expect_eq "completion: the filespec is a path" "$(printf '%s\n' archive archive.txt)" \
  "$(complete_words oldsweep arch)"
expect_eq "completion: the filespec below a directory" "$(printf '%s\n' logs/app logs/app.log)" \
  "$(complete_words oldsweep logs/a)"
expect_eq "completion: a dash first offers the requests" "$(printf '%s\n' --help --version)" \
  "$(complete_words oldsweep --)"
expect_eq "completion: nothing for the age" "" "$(complete_words oldsweep 'logs/*.log' '')"
expect_eq "completion: the options after the age, in any letter case" \
  "$(printf '%s\n' /includeH /includeRHS /includeRO /includeS)" "$(complete_words oldsweep '*.log' 30 /INC)"
expect_eq "completion: every option" 14 "$(complete_words oldsweep '*.log' 30 /recurse '' | wc -l)"
expect_eq "completion: the /move target is a directory" "archive" \
  "$(complete_words oldsweep '*.log' 30 /Move arch)"
expect_eq "--version names the licence" \
  "Copyright (c) The Oldsweep authors. Licensed under the MIT licence; there is no warranty." \
  "$(build/release/oldsweep --version | sed -n 2p)"

# --- Hardening -------------------------------------------------------------------------------------------------
elf=$work/deb/usr/bin/oldsweep
same_file "the .tar.gz holds the program of the .deb" "$elf" "$work/tgz/$top/bin/oldsweep"
has() { # WHAT TEXT PATTERN
  if grep -qE "$3" <<<"$2"; then pass "$1"; else fail "$1"; fi
}
has "the program is position-independent (PIE)" "$(readelf -hW "$elf")" 'Type: +DYN'
has "the program's relocations are read-only after start (relro)" "$(readelf -lW "$elf")" 'GNU_RELRO'
has "the program binds every symbol at start (bind now)" "$(readelf -dW "$elf")" '\(BIND_NOW\)|FLAGS.*\bNOW\b'
dynamic_symbols=$(readelf --dyn-syms -W "$elf")
has "the program checks its stack canaries (stack protector)" "$dynamic_symbols" ' __stack_chk_fail\b'
has "the program calls the checked functions (_FORTIFY_SOURCE)" "$dynamic_symbols" ' __[a-z0-9_]+_chk\b'
has "the program's stack is not executable" "$(readelf -lW "$elf")" 'GNU_STACK.* RW '
cmake -E make_directory "$work/zip"
(cd "$work/zip" && cmake -E tar xf "$root/$zip")
pe_header=$(objdump -p "$work/zip/oldsweep-$version-win64/oldsweep.exe")
has "oldsweep.exe is placed at random (ASLR, DYNAMIC_BASE)" "$pe_header" 'DYNAMIC_BASE'
has "oldsweep.exe is placed at random in 64 bits (HIGH_ENTROPY_VA)" "$pe_header" 'HIGH_ENTROPY_VA'
has "oldsweep.exe runs no data (DEP, NX_COMPAT)" "$pe_header" 'NX_COMPAT'
has "oldsweep.exe checks its stack canaries (stack protector)" "$(objdump -t build/release-windows/oldsweep.exe)" \
  '__stack_chk_fail'

# --- Reproducible -----------------------------------------------------------------------------------------------
# The same commit makes the same bytes: the programs linked again, the files of the packages installed anew.
cp build/dist/SHA256SUMS "$work/SHA256SUMS.first"
rm -f build/release/oldsweep build/release-windows/oldsweep.exe
if bash scripts/package.sh >"$work/package-again.log" 2>&1; then
  same_file "a second run of package.sh makes the same packages" "$work/SHA256SUMS.first" build/dist/SHA256SUMS
  cat build/dist/SHA256SUMS
else
  cat "$work/package-again.log"
  fail "scripts/package.sh, the second time"
fi

# The failure switch of the tests' build (OLDSWEEP_FAULT) is in no packaged program: not its variables' names,
# in one byte or two a character.
holds_switch() { LC_ALL=C grep -aqE 'OLDSWEEP_FAULT|O.L.D.S.W.E.E.P._.F.A.U.L.T' "$1"; }
mkdir -p "$work/programs"
(cd "$work/programs" && cmake -E tar xf "$root/$zip")
for program in "deb/usr/bin/oldsweep" "tgz/$top/bin/oldsweep" "programs/oldsweep-$version-win64/oldsweep.exe"; do
  if [[ ! -s "$work/$program" ]]; then
    fail "no program $program in the package"
  elif holds_switch "$work/$program"; then
    fail "$program holds the failure switch"
  else
    pass "$program holds no failure switch"
  fi
done

lintian_out=$(lintian --fail-on error "$deb" 2>&1)
lintian_status=$?
lintian_out=$(grep -v '^running with root privileges' <<<"$lintian_out")
[[ -z "$lintian_out" ]] || echo "$lintian_out"
[[ $lintian_status -eq 0 ]] && pass "lintian reports no error" || fail "lintian reports errors"

# --- The examples of scheduled jobs ---------------------------------------------------------------------------
# Each command of the examples runs as it is written, its absolute paths moved below a scratch root: the program
# (/usr/bin/oldsweep, or oldsweep first) to the .deb's own, /var/... and /srv/... below $scratch_root.
scratch_root=$work/root
in_scratch_root() { # COMMAND
  sed -e "s#/usr/bin/oldsweep#$work/deb/usr/bin/oldsweep#g" -e "s#^oldsweep #$work/deb/usr/bin/oldsweep #" \
    -e "s#\([ '\">]\)/\(var\|srv\)/#\1$scratch_root/\2/#g" <<<"$1"
}
# run_recipe WHAT COMMAND TREE [LEFT]: runs COMMAND with sh, as cron and systemd would, on TREE (made by
# make_tree), and checks that it ends with 0, writes nothing on the standard error stream and leaves the files
# LEFT (by default those younger than 30 days and those that are no .log).
run_recipe() {
  local what=$1 command=$2 tree=$3 left=${4:-"./keep.txt ./new.log "}
  rm -rf "$scratch_root"
  mkdir -p "$scratch_root/var/log"
  make_tree "$tree"
  (cd "$work" && sh -c "$(in_scratch_root "$command")" >"$work/out" 2>"$work/err")
  expect_eq "$what: exit code" 0 "$?"
  expect_eq "$what: nothing on the standard error stream" "" "$(cat "$work/err")"
  expect_eq "$what: what is left" "$left" "$(tree_left "$tree")"
}
cron_jobs=$(grep -E '^[0-9*]' doc/examples/oldsweep.cron)
expect_eq "the cron example holds two jobs" 2 "$(wc -l <<<"$cron_jobs")"
while read -r _minute _hour _day _month _weekday user command; do
  expect_eq "a cron job runs as root" root "$user"
  case "$command" in
    *"'/var/log/myapp/*.log' 30 /recurse /rd >>/var/log/oldsweep.log")
      run_recipe "cron job: $command" "$command" "$scratch_root/var/log/myapp"
      expect_eq "cron job: the report in its log" \
        "$(lf_lines '   40 old.log' '   31 sub/deep.log' ' (rd) sub/' | od -An -c)" \
        "$(od -An -c "$scratch_root/var/log/oldsweep.log")"
      expect_eq "cron job: nothing else on standard output" "" "$(cat "$work/out")"
      ;;
    *"'/srv/upload/*' 1 /recurse /rd /quiet")
      # Every file a day old goes, whatever its name.
      run_recipe "cron job: $command" "$command" "$scratch_root/srv/upload" "./new.log "
      expect_eq "cron job: /quiet" "" "$(cat "$work/out")"
      ;;
    *) fail "a cron job that no check runs: $command" ;;
  esac
done <<<"$cron_jobs"
exec_start=$(sed -n 's/^ExecStart=//p' doc/examples/oldsweep-myapp.service)
run_recipe "ExecStart of the service" "$exec_start" "$scratch_root/var/log/myapp"
expect_eq "ExecStart of the service: the report, for the journal" \
  "$(lf_lines '   40 old.log' '   31 sub/deep.log' ' (rd) sub/' | od -An -c)" "$(od -An -c "$work/out")"

# --- The README's recipes -------------------------------------------------------------------------------------
# The scheduling recipes of README.md are those of the examples and of the zip's README.txt, line for line, so
# that the commands run above are the ones it shows; its other commands run here.
readme_has() { grep -qxF -- "$1" README.md; }
while IFS= read -r line; do
  readme_has "    $line" && pass "README.md shows the example's cron line: $line" ||
    fail "README.md does not show the example's cron line: $line"
done <<<"MAILTO=root"$'\n'"$cron_jobs"
while IFS= read -r line; do
  grep -qxF -- "${line#    }" doc/examples/oldsweep-myapp.service && pass "the example service holds README.md's ${line#    }" ||
    fail "the example service does not hold README.md's ${line#    }"
done < <(grep -E '^    [A-Z][A-Za-z]*=' README.md | grep -v '^    MAILTO=')
expect_eq "README.md shows the schtasks recipes of the zip's README.txt" \
  "$(grep -A1 '^    schtasks ' doc/README-windows.txt)" "$(grep -A1 '^    schtasks ' README.md)"
for line in "oldsweep D:\logs\*.log 30 /recurse /rd" "oldsweep '/var/log/myapp/*.log' 30 /recurse /rd"; do
  grep -qF -- "\`$line\`" README.md && pass "README.md shows $line" || fail "README.md does not show $line"
done
grep -qxF '    oldsweep D:\logs\*.log 30 /recurse /rd' doc/README-windows.txt &&
  pass "README.txt shows the same Windows example" || fail "README.txt does not show the Windows example of README.md"
run_recipe "README.md's Linux example" "oldsweep '/var/log/myapp/*.log' 30 /recurse /rd" \
  "$scratch_root/var/log/myapp"
count_recipe="oldsweep '/srv/upload/*' 7 /recurse /preview | grep -vc '^No files matching '"
grep -qF -- "\`$count_recipe\`" README.md && pass "README.md shows $count_recipe" ||
  fail "README.md does not show $count_recipe"
rm -rf "$scratch_root" && mkdir -p "$scratch_root/srv/upload"
(cd "$work" && sh -c "$(in_scratch_root "$count_recipe")" >"$work/out" 2>"$work/err")
expect_eq "the count of an empty tree" 0 "$(cat "$work/out")"
make_tree "$scratch_root/srv/upload"
(cd "$work" && sh -c "$(in_scratch_root "$count_recipe")" >"$work/out" 2>"$work/err")
expect_eq "the count of a tree with three files 7 days old or more" 3 "$(cat "$work/out")"
# A run's failed lines, found as the README finds them in a log: a file that cannot be deleted (immutable) gets one.
mkdir -p "$work/failing"
touch -d "$(noon_days_ago 40)" "$work/failing/stuck.log"
if chattr +i "$work/failing/stuck.log" 2>/dev/null; then
  "$work/deb/usr/bin/oldsweep" "$work/failing/*.log" 30 >"$work/failing.log" 2>&1
  chattr -i "$work/failing/stuck.log"
  expect_eq "README.md's grep for failed lines finds them" "   40 stuck.log *** failed ***" \
    "$(grep -F '*** failed ***' "$work/failing.log")"
  grep -qF -- "\`grep -F '*** failed ***' LOG\`" README.md && pass "README.md shows its grep for failed lines" ||
    fail "README.md does not show its grep for failed lines"
else
  echo "skipped: the grep for failed lines: chattr +i does not work here, so no delete fails"
fi
# From source, cmake --install of run.sh's build installs what the tarball holds.
if cmake --install build/run --prefix "$work/prefix-run" >/dev/null 2>&1; then
  expect_eq "cmake --install build/run installs what the tarball holds" \
    "$(tar -tzf "$tgz" | grep -v '/$' | sed "s|^$top/|./|" | sort | tr '\n' ' ')" "$(tree_left "$work/prefix-run")"
else
  fail "cmake --install build/run"
fi

# --- The manual page's examples --------------------------------------------------------------------------------
# Its cron line is a job of the examples, its Windows lines are README.txt's, and its Linux commands run.
man_examples=$(sed -n '/^\.EX$/,/^\.EE$/{/^\.E[XE]$/d;p}' build/release/generated/oldsweep.1 |
  sed -e 's/\\(aq/'\''/g' -e 's/\\(ha/^/g' -e 's/\\-/-/g' -e 's/\\e/\\/g')
while IFS= read -r line; do
  grep -qxF -- "$line" doc/examples/oldsweep.cron && pass "the manual page's cron line is a job of the examples" ||
    fail "the manual page's cron line is no job of the examples: $line"
done < <(grep -E '^[0-9*]' <<<"$man_examples")
while IFS= read -r line; do
  grep -qxF -- "    $line" doc/README-windows.txt && pass "README.txt shows the manual page's $line" ||
    fail "README.txt does not show the manual page's $line"
done < <(grep -E '^(oldsweep D:|schtasks|  /tr)' <<<"$man_examples")
expect_eq "the manual page shows three Windows lines" 3 "$(grep -cE '^(oldsweep D:|schtasks|  /tr)' <<<"$man_examples")"
man_commands=$(grep -E "^oldsweep '" <<<"$man_examples")
expect_eq "the manual page shows three Linux commands" 3 "$(wc -l <<<"$man_commands")"
while IFS= read -r command; do
  case "$command" in
    *" /preview | less")
      if ! command -v less >/dev/null; then
        echo "skipped: manual page: $command: no less on this machine"
        continue
      fi
      run_recipe "manual page: $command" "$command" "$scratch_root/srv/upload" \
        "./keep.txt ./new.log ./old.log ./sub/deep.log "
      expect_eq "manual page: $command: the preview" \
        "$(lf_lines '   40 keep.txt' '   40 old.log' '   31 sub/deep.log' | sort)" "$(sort "$work/out")"
      ;;
    *" /move /srv/archive/reports")
      rm -rf "$scratch_root"
      mkdir -p "$scratch_root/srv/reports/2026" "$scratch_root/srv/archive/reports"
      touch -d "$(noon_days_ago 91)" "$scratch_root/srv/reports/2026/q1.pdf"
      touch "$scratch_root/srv/reports/new.pdf"
      (cd "$work" && sh -c "$(in_scratch_root "$command")" >"$work/out" 2>"$work/err")
      expect_eq "manual page: $command: exit code" 0 "$?"
      expect_eq "manual page: $command: report" "$(lf_lines '   91 2026/q1.pdf')" "$(cat "$work/out")"
      expect_eq "manual page: $command: what is left" "./archive/reports/2026/q1.pdf ./reports/new.pdf " \
        "$(tree_left "$scratch_root/srv")"
      ;;
    *) run_recipe "manual page: $command" "$command" "$scratch_root/var/log/myapp" ;;
  esac
done <<<"$man_commands"

# --- Installed from the .deb ----------------------------------------------------------------------------------
if [[ $EUID -ne 0 ]]; then
  echo "skipped: installing the .deb needs root"
elif dpkg-query -W -f='${Status}' oldsweep 2>/dev/null | grep -q 'ok installed'; then
  echo "skipped: installing the .deb: oldsweep is already installed on this machine, and that copy stays"
else
  # Minimal images tell dpkg to leave out manual pages and documents; this package's own are asked for.
  if dpkg --path-include='/usr/share/man/man1/oldsweep.1.gz' --path-include='/usr/share/doc/oldsweep/*' \
    -i "$deb" >"$work/dpkg.log" 2>&1; then
    installed=1
    pass "dpkg -i"
  else
    cat "$work/dpkg.log"
    fail "dpkg -i"
  fi
fi
if [[ -n "$installed" ]]; then
  expect_eq "oldsweep on PATH" /usr/bin/oldsweep "$(command -v oldsweep)"
  tree=$work/linux
  make_tree "$tree"

  # Unquoted, the shell expands the pattern and the second name is taken for the age.
  (cd "$tree" && oldsweep *.log 30 /preview >"$work/out" 2>"$work/err")
  expect_eq "an unquoted *.log: exit code" 255 "$?"
  expect_eq "an unquoted *.log: message" "$(lf_lines 'Oldsweep - Age (number of days) required' | od -An -c)" \
    "$(od -An -c "$work/err")"

  # Redirected to a file, the output is UTF-8 with line feeds, with or without /ANSIout.
  oldsweep "$tree/*.txt" 30 /preview >"$work/out" 2>"$work/err"
  expect_eq "/preview: exit code" 0 "$?"
  expect_eq "/preview: UTF-8 lines" "$(lf_lines '   40 keep.txt' | od -An -tx1)" "$(od -An -tx1 "$work/out")"

  oldsweep "$tree/*.log" 30 /recurse /rd >"$work/out" 2>"$work/err"
  expect_eq "sweep: exit code" 0 "$?"
  expect_eq "sweep: report" "$(lf_lines '   40 old.log' '   31 sub/deep.log' ' (rd) sub/' | od -An -c)" \
    "$(od -An -c "$work/out")"
  expect_eq "sweep: nothing on the standard error stream" "" "$(cat "$work/err")"
  expect_eq "sweep: what is left" "./keep.txt ./new.log " "$(tree_left "$tree")"

  # The example units as systemd reads them: every directive known and valid, the program and the manual page
  # of Documentation= found. A unit known to be right first shows whether systemd-analyze can work here at all.
  units=/usr/share/doc/oldsweep/examples
  printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$work/probe.service"
  if ! command -v systemd-analyze >/dev/null; then
    echo "skipped: systemd-analyze verify of the example units: no systemd-analyze (install-deps.sh --tests)"
  elif ! probe=$(cd "$work" && systemd-analyze verify "$work/probe.service" 2>&1) || [[ -n "$probe" ]]; then
    echo "skipped: systemd-analyze verify of the example units: it cannot work here ($probe)"
  else
    verify_out=$(cd "$work" && systemd-analyze verify "$units/oldsweep-myapp.service" "$units/oldsweep-myapp.timer" 2>&1)
    verify_status=$?
    [[ -z "$verify_out" ]] || echo "$verify_out"
    [[ $verify_status -eq 0 && -z "$verify_out" ]] && pass "systemd-analyze verify of the example units" ||
      fail "systemd-analyze verify of the example units"
  fi

  for how in "man -l /usr/share/man/man1/oldsweep.1.gz" "man oldsweep"; do
    page=$(MANPAGER=cat MANWIDTH=80 $how 2>&1)
    if grep -q '^OLDSWEEP(1)' <<<"$page" && grep -q 'oldsweep - delete or move' <<<"$page"; then
      pass "$how shows the page"
    else
      echo "$page" | head -n 5
      fail "$how shows the page"
    fi
  done

  if dpkg --purge oldsweep >"$work/dpkg.log" 2>&1 && [[ ! -e /usr/bin/oldsweep && ! -e /usr/share/doc/oldsweep ]]; then
    installed=
    pass "dpkg --purge removes what was installed"
  else
    cat "$work/dpkg.log"
    fail "dpkg --purge"
  fi
fi

# --- oldsweep.exe from the .zip, under Wine -------------------------------------------------------------------
zipped=$work/zip/oldsweep-$version-win64
expect_eq "the .zip holds oldsweep.exe, the README, the licence and the third-party notices" \
  "$(printf "./oldsweep-$version-win64/%s " LICENSE.txt README.txt THIRD-PARTY-NOTICES.txt oldsweep.exe)" \
  "$(tree_left "$work/zip")"
# Its text files end every line in CR LF and are otherwise the repository's own.
same_file "the .zip's LICENSE.txt is LICENSE with CR LF" <(with_crlf LICENSE) "$zipped/LICENSE.txt"
same_file "the .zip's README.txt is doc/README-windows.txt with CR LF" <(with_crlf doc/README-windows.txt) \
  "$zipped/README.txt"
same_file "the .zip's THIRD-PARTY-NOTICES.txt is THIRD-PARTY-NOTICES.txt with CR LF" \
  <(with_crlf THIRD-PARTY-NOTICES.txt) "$zipped/THIRD-PARTY-NOTICES.txt"
# The notices cover what the exe links statically: GCC's runtime, winpthreads, the MinGW-w64 C runtime.
for part in "GCC RUNTIME LIBRARY EXCEPTION" "winpthreads" "Zope Public License" "Lucent Technologies"; do
  grep -q "$part" THIRD-PARTY-NOTICES.txt && pass "the notices hold: $part" || fail "the notices hold: $part"
done
exe=$zipped/oldsweep.exe
# The version resource and the manifest carry the version too (strings: UTF-16LE in the resource, 8-bit in the
# manifest).
expect_eq "the exe's version resource shows the version of project()" "$version" \
  "$(strings -el "$exe" | sed -n '/^FileVersion$/{n;p;q}')"
expect_eq "the exe's manifest shows the version of project()" "$version.0.0" \
  "$(strings "$exe" | sed -n 's/.*assemblyIdentity.* version="\([0-9.]*\)".*/\1/p' | head -n 1)"
# As scripts/test.sh does: a persistent server of our own unless one already runs for this prefix.
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
if setsid /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1; then
  wine_started=1
fi
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || fail "Wine does not start"
tree=$work/wine
make_tree "$tree"
(cd "$tree" && /usr/lib/wine/wine64 "$exe" '*.log' 30 /recurse /rd /ANSIout </dev/null >"$work/out" 2>"$work/err")
expect_eq "under Wine: exit code" 0 "$?"
expect_eq "under Wine: report" "$(crlf_lines '   40 old.log' '   31 sub\deep.log' ' (rd) sub\' | od -An -c)" \
  "$(od -An -c "$work/out")"
expect_eq "under Wine: nothing on the standard error stream" "" "$(cat "$work/err")"
expect_eq "under Wine: what is left" "./keep.txt ./new.log " "$(tree_left "$tree")"

# The commands of the zip's README.txt, under Wine as they are written, D:\ moved to a scratch directory and
# C:\Tools\oldsweep.exe to the zip's program; of a schtasks line, the command it schedules (/tr): schtasks
# itself needs the Task Scheduler of Windows.
wine_root=$work/wine-recipes
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
win_commands=$(sed -n 's/\r$//; s/^    oldsweep /oldsweep /p; s/^      \/tr "\(.*\)"$/\1/p' "$zipped/README.txt")
expect_eq "the zip's README.txt: each schtasks line goes on with its /tr" \
  "$(grep -c '^    schtasks .* \^'$'\r''$' "$zipped/README.txt")" "$(grep -c '^      /tr ' "$zipped/README.txt")"
expect_eq "the zip's README.txt holds three commands" 3 "$(wc -l <<<"$win_commands")"
while IFS= read -r command; do
  rm -rf "$wine_root"
  make_tree "$wine_root/logs"
  moved=${command//'C:\Tools\oldsweep.exe'/$(windows_path "$exe")}
  moved=${moved/#oldsweep /$(windows_path "$exe") }
  moved=${moved//'D:\'/$(windows_path "$wine_root")\\}
  set -f
  # shellcheck disable=SC2206 # the words as cmd or the Task Scheduler would cut them; no wildcard expanded
  words=($moved)
  set +f
  if [[ ${words[0]} == cmd ]]; then
    (cd "$work" && /usr/lib/wine/wine64 "${words[@]}" </dev/null >"$work/out" 2>"$work/err")
  else
    (cd "$work" && /usr/lib/wine/wine64 "$exe" "${words[@]:1}" </dev/null >"$work/out" 2>"$work/err")
  fi
  expect_eq "README.txt, under Wine: $command: exit code" 0 "$?"
  expect_eq "README.txt, under Wine: $command: what is left" "./keep.txt ./new.log " "$(tree_left "$wine_root/logs")"
  expect_eq "README.txt, under Wine: $command: nothing on the standard error stream" "" "$(cat "$work/err")"
  case "$command" in
    *" /quiet") expect_eq "README.txt, under Wine: $command: nothing written" "" "$(cat "$work/out")" ;;
    *">>D:\oldsweep.log")
      expect_eq "README.txt, under Wine: $command: the report in its log, ANSI text" \
        "$(crlf_lines '   40 old.log' '   31 sub\deep.log' ' (rd) sub\' | od -An -c)" \
        "$(od -An -c "$wine_root/oldsweep.log")"
      ;;
  esac
done <<<"$win_commands"

if [[ $failures -eq 0 ]]; then
  echo "package checks passed"
else
  echo "package checks: $failures failed"
fi
[[ $failures -eq 0 ]]
