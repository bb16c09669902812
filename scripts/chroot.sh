#!/usr/bin/env bash
# The interpreters newer than the machine's own (CPython 3.14 and 3.15) come
# from Debian testing, in a chroot made once with debootstrap from the mirror
# the machine's apt already uses, and kept for the next runs:
#
#   scripts/chroot.sh make               make the chroot unless it is there
#   scripts/chroot.sh run CMD...         run CMD in it, in this repository
#   scripts/chroot.sh stage MINOR ARGS...
#                                        the test stage for Python 3.MINOR:
#                                        scripts/test.sh's suite run in it
#
# ZORVAN_CHROOT names the chroot's folder (default /var/cache/zorvan3/forky,
# outside every checkout, so that one chroot serves them all and no `rm -rf`
# of a build folder reaches it). Everything mounted for a run (the
# interpreter's /proc, the machine's /dev, this repository at its own path)
# is mounted in a mount namespace of the run's own: the mounts go when its
# last process does, however it ends, and outside it the chroot never has
# anything mounted in it. Where the chroot cannot be had (not root, no
# debootstrap, no Debian mirror in apt's sources, no mount namespace) `stage`
# says why in one line and passes; with CI=true that fails it.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ZORVAN_SAY=chroot.sh
. scripts/env.sh

CHROOT="${ZORVAN_CHROOT:-/var/cache/zorvan3/forky}"
SUITE=forky
# valgrind is for the bench's instruction counts (scripts/bench.sh).
PACKAGES=python3.14-dev,python3.15-dev,python3.14-venv,python3.15-venv,g++,cmake,make,ca-certificates,valgrind
# The marker a finished chroot carries: its packages, so that a change of
# the list makes it again.
MADE="$CHROOT/.zorvan-made"

# Why the chroot cannot be had here, or nothing.
UNAVAILABLE=""
unavailable() { UNAVAILABLE="$*"; }

# The mirror of the machine's own Debian release, from apt's sources (deb822
# files or one-line lists): the entry whose suite is the release itself.
debian_mirror() {
    local codename
    codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
    [ -n "$codename" ] || return 1
    {
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            # One stanza per blank-line separated block.
            awk -v want="$codename" '
                BEGIN { RS = ""; FS = "\n" }
                {
                    uri = ""; ok = 0; deb = 0
                    for (i = 1; i <= NF; i++) {
                        if ($i ~ /^URIs:/) { split(substr($i, 6), u, " "); for (k in u) if (u[k] != "") { uri = u[k]; break } }
                        if ($i ~ /^Types:/ && $i ~ /[ \t]deb([ \t]|$)/) deb = 1
                        if ($i ~ /^Suites:/) { n = split(substr($i, 8), s, " "); for (k = 1; k <= n; k++) if (s[k] == want) ok = 1 }
                    }
                    if (deb && ok && uri != "") print uri
                }' "$f"
        done
        for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -f "$f" ] || continue
            awk -v want="$codename" '
                $1 == "deb" {
                    i = 2
                    if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
                    if ($(i + 1) == want) print $i
                }' "$f"
        done
    } | head -n 1 | grep .
}

# mounted_under DIR: true when something is mounted at or below DIR (seen
# from this process), in which case nothing below it may be removed.
mounted_under() {
    local dir
    dir="$(realpath -m "$1")"
    awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' \
        /proc/self/mountinfo
}

# can_enter: true when this process may mount and chroot (which using the
# chroot needs as much as making it); else sets UNAVAILABLE.
can_enter() {
    if [ "$(id -u)" != 0 ]; then
        unavailable "not root (debootstrap, chroot and mounts need root)"
        return 1
    fi
    if ! unshare --mount --propagation private true 2>/dev/null; then
        unavailable "no mount namespace can be made here (unshare --mount failed)"
        return 1
    fi
}

# can_make: true when this machine can make the chroot (installing
# debootstrap from Debian if it is missing); else sets UNAVAILABLE.
can_make() {
    if ! MIRROR="$(debian_mirror)"; then
        unavailable "no Debian mirror in apt's sources (/etc/apt/)"
        return 1
    fi
    if ! command -v debootstrap >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
        say "installing debootstrap (apt-get)"
        apt-get install -y -qq debootstrap >/dev/null 2>&1 \
            || { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq debootstrap >/dev/null 2>&1; } \
            || true
    fi
    if ! command -v debootstrap >/dev/null 2>&1; then
        unavailable "no debootstrap (and apt-get could not install it)"
        return 1
    fi
    # The release is newer than the machine's debootstrap may know: its
    # script for unstable serves for testing too.
    SCRIPT=/usr/share/debootstrap/scripts/sid
    if [ ! -f "$SCRIPT" ]; then
        unavailable "debootstrap has no script for Debian unstable ($SCRIPT)"
        return 1
    fi
}

# make_chroot: the chroot, made unless it is there. One process at a time
# makes it; it is made beside its place and moved there once complete, so a
# run that is stopped halfway leaves nothing that counts as made.
make_chroot() {
    can_enter || return 1
    if [ -f "$MADE" ] && [ "$(cat "$MADE")" = "$PACKAGES" ]; then
        return 0
    fi
    can_make || return 1
    mkdir -p "$(dirname "$CHROOT")"
    exec 9>"$CHROOT.lock"
    flock 9
    if [ -f "$MADE" ] && [ "$(cat "$MADE")" = "$PACKAGES" ]; then
        exec 9>&-
        return 0
    fi
    local part="$CHROOT.part" began=$SECONDS
    for dir in "$part" "$CHROOT"; do
        if [ -e "$dir" ]; then
            ! mounted_under "$dir" || die "something is mounted below $dir: not removing it"
            rm -rf "$dir"
        fi
    done
    say "making the chroot in $CHROOT: Debian $SUITE with Python 3.14 and 3.15 (debootstrap, about a minute; log: $CHROOT.log)"
    # debootstrap mounts /proc (and in a container /dev) in its target while
    # it installs: in a namespace of its own those mounts die with it.
    if ! ticking "making the chroot" unshare --mount --propagation private \
        debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$part" "$MIRROR" "$SCRIPT" \
        >"$CHROOT.log" 2>&1; then
        tail -n 20 "$CHROOT.log" >&2
        die "debootstrap failed (log: $CHROOT.log)"
    fi
    mv "$part" "$CHROOT"
    echo "$PACKAGES" >"$MADE"
    say "chroot made in $((SECONDS - began)) s, $(du -sh "$CHROOT" 2>/dev/null | cut -f1)"
    exec 9>&-
}

# The machine's name resolution, CA certificates and pip configuration, so
# that pip in the chroot reaches the package index as pip outside does.
# Copied on every run: the machine's may have changed since the chroot was made.
copy_machine_settings() {
    local f
    for f in /etc/resolv.conf /etc/hosts /etc/ssl/certs/ca-certificates.crt /etc/pip.conf \
        "$HOME/.pip/pip.conf" "$HOME/.config/pip/pip.conf" ${PIP_CONFIG_FILE:-}; do
        [ -f "$f" ] || continue
        mkdir -p "$CHROOT$(dirname "$f")"
        # A link in the chroot (resolv.conf often is one) is replaced, never
        # written through: it would name a file of this machine.
        rm -f "$CHROOT$f"
        cp -L "$f" "$CHROOT$f"
    done
    if [ -d /etc/xdg/pip ]; then
        rm -rf "$CHROOT/etc/xdg/pip"
        mkdir -p "$CHROOT/etc/xdg"
        cp -rL /etc/xdg/pip "$CHROOT/etc/xdg/pip"
    fi
}

# The folders on this machine's disk that its pip settings name as places to
# find packages, each once: a find-links folder itself, and for a file://
# index the folder above it, where its pages link the files (../files).
pip_local_folders() {
    local f
    {
        for f in /etc/pip.conf /etc/xdg/pip/pip.conf "$HOME/.pip/pip.conf" \
            "$HOME/.config/pip/pip.conf" ${PIP_CONFIG_FILE:-}; do
            [ -f "$f" ] || continue
            sed -n -E 's/^[[:space:]]*find-links[[:space:]]*=/links /Ip; s/^[[:space:]]*(extra-)?index-url[[:space:]]*=/index /Ip' "$f"
        done
        printf 'links %s\nindex %s %s\n' "${PIP_FIND_LINKS:-}" "${PIP_INDEX_URL:-}" "${PIP_EXTRA_INDEX_URL:-}"
    } | awk '{ for (i = 2; i <= NF; i++) { p = $i; sub(/^file:\/\//, "", p); if (p ~ /^\//) print $1, p } }' \
        | while read -r kind f; do
            if [ "$kind" = index ]; then f="$(dirname "${f%/}")"; fi
            if [ -d "$f" ]; then echo "$f"; fi
        done | sort -u
}

# run_inside CMD...: CMD in the chroot, in this repository (mounted at its own
# path, so that paths read the same inside and out), with the folders of
# packages the machine's pip settings name mounted read-only at theirs.
run_inside() {
    local folders=() f
    copy_machine_settings
    mkdir -p "$CHROOT$ROOT"
    while read -r f; do
        mkdir -p "$CHROOT$f"
        folders+=("$f")
    done < <(pip_local_folders)
    unshare --mount --propagation private -- /bin/bash -c '
        set -e
        chroot="$1" root="$2" folders="$3"
        shift 3
        mount -t proc proc "$chroot/proc"
        mount --rbind /dev "$chroot/dev"
        mount --bind "$root" "$chroot$root"
        while read -r f; do
            [ -n "$f" ] || continue
            mount --bind "$f" "$chroot$f"
            mount -o remount,bind,ro "$chroot$f"
        done <<<"$folders"
        exec chroot "$chroot" /usr/bin/env -C "$root" \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
    ' chrooted "$CHROOT" "$ROOT" "$(printf '%s\n' "${folders[@]}")" "$@"
}

# skip_or_fail MINOR: the one line for a stage the chroot cannot serve.
skip_or_fail() {
    if [ "${CI:-}" = true ]; then
        die "stage 3.$1 cannot run: $UNAVAILABLE"
    fi
    say "stage 3.$1 skipped: $UNAVAILABLE"
    exit 0
}

case "${1:-}" in
    make)
        make_chroot || die "no chroot: $UNAVAILABLE"
        ;;
    run)
        shift
        make_chroot || die "no chroot: $UNAVAILABLE"
        run_inside "$@"
        ;;
    stage)
        minor="$2"
        shift 2
        make_chroot || skip_or_fail "$minor"
        say "Python 3.$minor from the chroot ($CHROOT)"
        run_inside env ZORVAN_CHROOT_SUITE="$minor" bash scripts/test.sh "$@"
        ;;
    *)
        die "usage: scripts/chroot.sh make | run CMD... | stage MINOR [PYTEST ARGS...]"
        ;;
esac
