#!/bin/bash
# Installs the build into a scratch prefix and checks what lands there: the
# programs, and manual pages that render without a warning and say what
# their readers look for first.
# Usage: check_manuals.sh BUILD SOURCE
set -u

build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
export LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

if ! cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1; then
    cat "$prefix.log"
    rm -f "$prefix.log"
    echo "FAIL: cmake --install"
    exit 1
fi
rm -f "$prefix.log"

programs=(relok sprout dosstat)
pages=(share/man/man1/relok.1 share/man/man1/sprout.1 share/man/man1/dosstat.1 share/man/man7/dosdirtools.7)
expected=$(printf '%s\n' "${programs[@]/#/bin/}" "${pages[@]}" | sort)
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
# Exactly these: tests and helper programs stay in the build tree.
if [ "$installed" != "$expected" ]; then
    fail "installed files differ from the expected set"
    diff <(echo "$expected") <(echo "$installed") | sed 's/^/    /'
fi
for program in "${programs[@]}"; do
    [ -f "$prefix/bin/$program" ] && [ -x "$prefix/bin/$program" ] || fail "bin/$program is not an executable file"
done

# Installed programs are stripped: no symbol table, no debug information.
for program in "${programs[@]}"; do
    [ -f "$prefix/bin/$program" ] || continue
    sections=$(readelf -S --wide "$prefix/bin/$program" 2>&1) || fail "bin/$program: readelf failed: $sections"
    ! grep -qE '\.(symtab|debug_info) ' <<<"$sections" || fail "bin/$program is not stripped"
done

# The page as a reader sees it, on one long line per paragraph.
plain() { groff -man -Tascii -P-cbou -rLL=500n "$1" 2>/dev/null; }
# The text of one section: from its heading to the next.
section() { plain "$1" | awk -v name="$2" '/^[A-Z]/ { inside = ($0 == name) ; next } inside'; }

host_options=(--image --drive --cwd --help --version)

for page in "${pages[@]}"; do
    file=$prefix/$page
    [ -f "$file" ] || continue
    base=$(basename "$page")
    name=${base%.*}
    number=${base##*.}

    err=$(groff -ww -man -Tutf8 -z "$file" 2>&1 >/dev/null) || fail "$base: groff failed"
    [ -z "$err" ] || fail "$base: groff -ww warns:"$'\n'"$err"
    err=$(man -l "$file" 2>&1 >/dev/null) || fail "$base: man -l failed"
    [ -z "$err" ] || fail "$base: man -l warns:"$'\n'"$err"

    # whatis and apropos read the NAME line.
    whatis=$(lexgrog "$file" 2>&1) || fail "$base: lexgrog cannot parse the NAME section: $whatis"
    [[ $whatis == *"\"$name - "* ]] || fail "$base: NAME does not start with \"$name - \": $whatis"

    text=$(plain "$file")
    head -n 1 <<<"$text" | grep -q "^${name^^}($number)" || fail "$base: .TH does not say ${name^^} $number"
    for option in "${host_options[@]}"; do
        grep -q -- "$option\\b" <<<"$text" || fail "$base: host option $option is not described"
    done
    # A page of this set is always cited under its own section.
    for other in relok.1 sprout.1 dosstat.1 dosdirtools.7; do
        wrong=$(grep -o "\\b${other%.*}([0-9])" <<<"$text" | grep -v "(${other##*.})" | sort -u)
        [ -z "$wrong" ] || fail "$base: cites $wrong, not ${other%.*}(${other##*.})"
    done

    if [ "$number" = 1 ]; then
        for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT EXAMPLES "SEE ALSO"; do
            grep -qx "$heading" <<<"$text" || fail "$base: no $heading section"
        done
        section "$file" SYNOPSIS | grep -qw "$name" || fail "$base: SYNOPSIS does not name $name"
        section "$file" "SEE ALSO" | grep -q 'dosdirtools(7)' || fail "$base: SEE ALSO does not cite dosdirtools(7)"
        section "$file" "EXIT STATUS" | grep -qE '^ +0\b' || fail "$base: EXIT STATUS does not give status 0"
    fi
done

# Every message relok's own code prints is on its page: each literal piece of
# a format (the text between conversions) in the rendered text.
relok_page=$prefix/share/man/man1/relok.1
if [ -f "$relok_page" ]; then
    text=$(plain "$relok_page")
    formats=$(grep -ohP '(error\(\d+, [^,]+, |printf\()"\K[^"]+' "$source"/mover/*.cpp | sed 's/\\n$//' | sort -u)
    [ -n "$formats" ] || fail "mover/: no messages found"
    while IFS= read -r format; do
        while IFS= read -r piece; do
            [ ${#piece} -ge 3 ] || continue
            grep -qF -- "$piece" <<<"$text" || fail "relok.1: the message \"$format\" is not described (\"$piece\")"
        done < <(sed 's/%[a-z]*/\n/g' <<<"$format")
    done <<<"$formats"
fi

# Every variable of README's drive-map table is described on the machine's page.
machine=$prefix/share/man/man7/dosdirtools.7
if [ -f "$machine" ]; then
    text=$(plain "$machine")
    variables=$(grep -E '^\| `DOS_' "$source/README.md" | grep -oE 'DOS_[A-Z_]+' | sort -u)
    [ -n "$variables" ] || fail "README.md: no DOS_ variables found in the drive-map table"
    for variable in $variables; do
        grep -qw "$variable" <<<"$text" || fail "dosdirtools.7: $variable is not described"
    done
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "manual pages and install: all checks passed"
