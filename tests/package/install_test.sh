#!/usr/bin/env bash
# Installs the build tree into a scratch DESTDIR under /usr and checks what a Debian desktop
# relies on: the programs run from there, the desktop entry and the AppStream metadata validate
# and point at files that exist, the manual pages render without a warning and describe every
# option the programs accept, and bash completes lumo27kq-cli's commands, options and files.
#   install_test.sh CMAKE BUILD_DIR
set -uo pipefail
cmake_cmd=$1
build=$2

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }

root=$(mktemp -d "${TMPDIR:-/tmp}/lumo27kq-install.XXXXXX")
trap 'rm -rf "$root"' EXIT
usr=$root/usr

if ! DESTDIR=$root "$cmake_cmd" --install "$build" --prefix /usr >"$root.log" 2>&1; then
  cat "$root.log" >&2
  rm -f "$root.log"
  echo "FAIL: cmake --install" >&2
  exit 1
fi
rm -f "$root.log"

# --- the layout, and modes a package can ship as they are
metainfo=$(find "$usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null | head -n 1)
[ -n "$metainfo" ] || fail "no AppStream metadata under share/metainfo"
expected=(
  bin/lumo27kq bin/lumo27kq-cli bin/zorvel-sim
  share/applications/lumo27kq.desktop
  share/icons/hicolor/scalable/apps/lumo27kq.svg
  share/man/man1/lumo27kq.1.gz share/man/man1/lumo27kq-cli.1.gz share/man/man1/zorvel-sim.1.gz
  share/bash-completion/completions/lumo27kq-cli
  share/doc/lumo27kq/copyright share/doc/lumo27kq/changelog.Debian.gz
)
for f in "${expected[@]}"; do
  [ -f "$usr/$f" ] || fail "not installed: usr/$f"
done
while IFS= read -r line; do
  mode=${line%% *} path=${line#* }
  case $path in
    "$usr"/bin/*) want=755 ;;
    *) want=644 ;;
  esac
  [ "$mode" = "$want" ] || fail "$path has mode $mode, not $want"
done < <(find "$usr" -type f -printf '%m %p\n')
while IFS= read -r line; do
  [ "${line%% *}" = 755 ] || fail "directory ${line#* } has mode ${line%% *}, not 755"
done < <(find "$usr" -type d -printf '%m %p\n')
ok "layout and modes"

# --- the installed programs run
cli_help=$("$usr/bin/lumo27kq-cli" --help) || fail "installed lumo27kq-cli --help failed"
grep -q '^Usage: lumo27kq-cli' <<<"$cli_help" || fail "lumo27kq-cli --help printed no usage"
sim_help=$("$usr/bin/zorvel-sim" --help) || fail "installed zorvel-sim --help failed"
grep -q -- '--dir' <<<"$sim_help" || fail "zorvel-sim --help does not list --dir"
ok "installed programs answer --help"

# --- desktop entry and AppStream metadata
desktop=$usr/share/applications/lumo27kq.desktop
out=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate: $out"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$usr/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
icon_name=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ] || fail "Icon=$icon_name not installed"
if [ -n "$metainfo" ]; then
  out=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
  grep -q "<launchable type=\"desktop-id\">lumo27kq.desktop</launchable>" "$metainfo" ||
    fail "the metadata does not launch lumo27kq.desktop"
  grep -q "<icon type=\"stock\">$icon_name</icon>" "$metainfo" || fail "metadata icon is not $icon_name"
  grep -q '<screenshot type="default">' "$metainfo" || fail "metadata has no screenshot"
  id=$(sed -n 's:.*<id>\(.*\)</id>.*:\1:p' "$metainfo")
  [ "$(basename "$metainfo")" = "$id.metainfo.xml" ] || fail "metadata file is not named $id.metainfo.xml"
  out=$(appstreamcli validate-tree --no-net "$root/usr" 2>&1) || fail "appstreamcli validate-tree: $out"
fi
ok "desktop entry and AppStream metadata"

# --- manual pages: render cleanly in a UTF-8 and in the C locale, cover every option
for page in lumo27kq lumo27kq-cli zorvel-sim; do
  file=$usr/share/man/man1/$page.1.gz
  for loc in C.UTF-8 C; do
    out=$(LC_ALL=$loc MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    [ -z "$out" ] || fail "man -l $page.1 ($loc) warns: $out"
  done
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q "^NAME" || fail "$page.1 renders no NAME"
done
options_of() { grep -oE -- '--[a-z][a-z0-9-]*' | sort -u; }
manual_options() { zcat "$1" | sed 's/\\-/-/g' | options_of; }
missing=$(comm -23 <(options_of <<<"$cli_help") <(manual_options "$usr/share/man/man1/lumo27kq-cli.1.gz"))
[ -z "$missing" ] || fail "lumo27kq-cli.1 does not describe: $(echo $missing)"
missing=$(comm -23 <(options_of <<<"$sim_help") <(manual_options "$usr/share/man/man1/zorvel-sim.1.gz"))
[ -z "$missing" ] || fail "zorvel-sim.1 does not describe: $(echo $missing)"
ok "manual pages"

# --- bash completion
completion=$usr/share/bash-completion/completions/lumo27kq-cli
mkdir -p "$root/files" && touch "$root/files/saved.bin" "$root/files/znx27kq.bin"
complete_line() {  # the words of a command line, the last one being completed
  bash --norc --noprofile -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _lumo27kq_cli; printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$completion" "$@"
}
f=$root/files
cases=(
  "backup check detect ports restore upgrade version |lumo27kq-cli|"
  "upgrade |lumo27kq-cli|up"
  "COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9 |lumo27kq-cli|version|--port|"
  "--skip-if-current |lumo27kq-cli|upgrade|x.bin|--sk"
  "--dry-run |lumo27kq-cli|--dr"
  "--json |lumo27kq-cli|ports|--j"
  " |lumo27kq-cli|ports|--p"
  " |lumo27kq-cli|check|--ftp"
  "$f/saved.bin |lumo27kq-cli|upgrade|$f/znx27kq.bin|--backup|$f/s"
  "$f/znx27kq.bin |lumo27kq-cli|check|$f/z"
  " |lumo27kq-cli|check|$f/znx27kq.bin|$f/z"
  " |lumo27kq-cli|--ftp|127.0.0.1:2121|backup|$f/saved.bin|"
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  IFS='|' read -r -a words <<<"${c#*|}"
  [ "${c: -1}" = "|" ] && words+=("")
  got=$(complete_line "${words[@]}")
  [ "$got" = "$want" ] || fail "completion of '${words[*]}': got '$got', want '$want'"
done
all_options=$(complete_line lumo27kq-cli upgrade x.bin -- | tr ' ' '\n' | sort -u)
missing=$(comm -23 <(options_of <<<"$cli_help") <(grep . <<<"$all_options"))
[ -z "$missing" ] || fail "completion does not offer: $(echo $missing)"
ok "bash completion"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
