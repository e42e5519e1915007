#!/usr/bin/env bash
# The Debian package and the install step, as a user meets them.
#   package_test.sh build    BUILD_DIR WORK_DIR  makes the .deb and unpacks it (the fixture)
#   package_test.sh contents BUILD_DIR WORK_DIR  files, dependencies, post-install script
#   package_test.sh runs     BUILD_DIR WORK_DIR  the unpacked server's --version, --help, man page,
#                                                 refusal of a bad settings file
#   package_test.sh manpages BUILD_DIR WORK_DIR  every program in the package has a man page
#                                                 that renders cleanly and knows its options
#   package_test.sh lintian  BUILD_DIR WORK_DIR  lintian finds no error and no warning
#   package_test.sh unit     BUILD_DIR WORK_DIR  systemd-analyze verify on the user unit
#   package_test.sh netcat   BUILD_DIR WORK_DIR  the README's nc commands against the server,
#                                                 started without options from its settings file
#   package_test.sh install  BUILD_DIR WORK_DIR  cmake --install and the postinst grant the
#                                                 capability, a DESTDIR install does not
# Exit 77 means skipped, with the reason on standard output.
set -euo pipefail

step=$1
build=$(cd "$2" && pwd)
work=$3
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$work/deb/zavrix-server_${version}_amd64.deb"
root="$work/root"

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "SKIP: $*"; exit 77; }
expect_contains() { # TEXT NEEDLE WHAT
    grep -qF -- "$2" <<<"$1" || fail "$3: no \"$2\" in:
$1"
}
# gzip -n: no file name and no time stamp in the header, so that a rebuild gives the same bytes.
expect_reproducible_gzip() { # FILE
    gzip -t "$1" || fail "$1 is not gzip"
    [[ $(od -An -tx1 -j3 -N5 "$1" | tr -d ' \n') == 0000000000 ]] ||
        fail "$1 holds a name or time stamp (gzip without -n)"
}

pids=()
scratch=$(mktemp -d)
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
    rm -rf "$scratch"
}
trap cleanup EXIT

case $step in
build)
    rm -rf "$work" && mkdir -p "$work/deb"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >"$work/cpack.log" 2>&1 ||
        { cat "$work/cpack.log"; fail "cpack"; }
    [[ -f $deb ]] || fail "no $deb; made: $(ls "$work/deb")"
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -e "$deb" "$work/control"
    ;;

contents)
    files=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in ./usr/bin/zavrix-server ./usr/bin/zavrix-feed ./usr/bin/zavrix-client \
             ./usr/bin/zavrix-mirror ./usr/bin/zavrix-record \
             ./usr/share/applications/zavrix-server.desktop \
             ./usr/share/icons/hicolor/64x64/apps/zavrix-server.png \
             ./usr/share/dbus-1/services/Zavrix.DataServer.service \
             ./usr/share/man/man1/zavrix-server.1.gz \
             ./usr/share/man/man1/zavrix-feed.1.gz \
             ./usr/share/man/man1/zavrix-client.1.gz \
             ./usr/share/man/man1/zavrix-mirror.1.gz \
             ./usr/share/man/man1/zavrix-record.1.gz \
             ./usr/share/doc/zavrix-server/copyright \
             ./usr/share/doc/zavrix-server/changelog.gz \
             ./usr/lib/systemd/user/zavrix-server.service \
             ./usr/lib/systemd/user/zavrix-mirror.service; do
        grep -qxF "$f" <<<"$files" || fail "$f is not in the package"
    done
    # Whatever the build installs is in the package (the Windows bridge too, where it is built),
    # and nothing else.
    DESTDIR="$scratch/stage" cmake --install "$build" --prefix /usr >/dev/null
    diff <(cd "$scratch/stage" && find . -type f | sort) <(cd "$root" && find . -type f | sort) ||
        fail "the package and the install step hold different files"
    grep -rq "$work\|$build" "$root/usr/share" "$root/usr/lib" && fail "a packaged file names the build machine's folders"

    info=$(dpkg-deb -I "$deb")
    expect_contains "$info" "Package: zavrix-server" "control"
    expect_contains "$info" "Version: $version" "control"
    expect_contains "$info" "Architecture: amd64" "control"
    # Depends comes from dpkg-shlibdeps: the libraries the programs link, with versions.
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libc6 libqt6core6 libqt6network6 libqt6dbus6 libqt6widgets6 libstdc++6; do
        tr ',' '\n' <<<"$depends" | awk -v lib="$lib" '$1 == lib && $2 == "(>=" { found = 1 }
            END { exit !found }' || fail "Depends lacks $lib with a version: $depends"
    done
    expect_contains "$(dpkg-deb -f "$deb" Recommends)" "libcap2-bin" "Recommends"
    suggests=$(dpkg-deb -f "$deb" Suggests)
    for pkg in wine mosquitto; do
        tr ',' '\n' <<<"$suggests" | awk -v pkg="$pkg" '$1 == pkg { found = 1 } END { exit !found }' ||
            fail "Suggests lacks $pkg: $suggests"
    done

    # A native package: its one changelog is changelog.gz, in Debian's format, and its newest
    # entry is this version.
    doc="$root/usr/share/doc/zavrix-server"
    expect_reproducible_gzip "$doc/changelog.gz"
    top=$(zcat "$doc/changelog.gz" | head -n1)
    [[ $top =~ ^zavrix-server\ \(([^\)]*)\)\ [a-z-]+\;\ urgency=[a-z]+$ ]] ||
        fail "changelog begins: $top"
    [[ ${BASH_REMATCH[1]} == "$version" ]] || fail "the newest changelog entry is ${BASH_REMATCH[1]}, not $version"
    trailer=$(zcat "$doc/changelog.gz" | grep -m1 '^ -- ')
    date -d "${trailer#*>  }" >/dev/null 2>&1 || fail "changelog trailer has no valid date: $trailer"
    [[ $(head -n1 "$doc/copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
        fail "copyright is not machine-readable: $(head -n1 "$doc/copyright")"
    for f in "$root"/usr/share/man/man1/*; do expect_reproducible_gzip "$f"; done

    # The post-install script grants exactly the one capability to the installed server.
    [[ -x $work/control/postinst ]] || fail "postinst is not executable"
    sh -n "$work/control/postinst" || fail "postinst is not valid sh"
    postinst=$(cat "$work/control/postinst")
    expect_contains "$postinst" 'server='"'"'/usr/bin/zavrix-server'"'" "postinst"
    expect_contains "$postinst" 'setcap cap_net_bind_service=+ep "$server"' "postinst"
    caps=$(grep -o 'cap_[a-z_]*' <<<"$postinst" | sort -u)
    [[ $caps == cap_net_bind_service ]] || fail "postinst names other capabilities: $caps"

    expect_contains "$(cat "$root/usr/share/dbus-1/services/Zavrix.DataServer.service")" \
        "Exec=/usr/bin/zavrix-server" "D-Bus activation file"
    expect_contains "$(cat "$root/usr/share/dbus-1/services/Zavrix.DataServer.service")" \
        "SystemdService=zavrix-server.service" "D-Bus activation file"
    expect_contains "$(cat "$root/usr/lib/systemd/user/zavrix-server.service")" \
        "BusName=Zavrix.DataServer" "user unit"
    expect_contains "$(cat "$root/usr/lib/systemd/user/zavrix-server.service")" \
        "ExecStart=/usr/bin/zavrix-server --headless --transmit" "user unit"
    expect_contains "$(cat "$root/usr/share/applications/zavrix-server.desktop")" \
        "Exec=zavrix-server" "desktop file"
    ;;

runs)
    server="$root/usr/bin/zavrix-server"
    out=$("$server" --version)
    [[ $out == "zavrix-server $version" ]] || fail "--version printed: $out"
    help=$("$server" --help)
    [[ $(head -n1 <<<"$help") == "Usage: zavrix-server [options]" ]] || fail "--help begins: $(head -n1 <<<"$help")"
    expect_contains "$help" "--transmit" "--help"
    expect_contains "$help" "--config <FILE>" "--help"
    page=$(MANPATH="$root/usr/share/man" MANWIDTH=100 man -P cat zavrix-server 2>&1) || fail "man: $page"
    expect_contains "$page" "zavrix-server - republishes Falcon 4 flight data over TCP, D-Bus, the web and MQTT" "man page"
    expect_contains "$page" "--shm-name" "man page"
    expect_contains "$page" "zavrix-server.conf" "man page"
    expect_contains "$page" "cap_net_bind_service" "man page"

    # A bad settings file stops the start like a bad command line, naming file, line and key.
    mkdir -p "$scratch/config/zavrix"
    conf="$scratch/config/zavrix/zavrix-server.conf"
    printf 'transmit=true\ninterval=900\n' >"$conf"
    status=0
    err=$(XDG_CONFIG_HOME="$scratch/config" "$server" --headless 2>&1 >/dev/null) || status=$?
    [[ $status -eq 2 ]] || fail "a bad settings file gave exit status $status"
    expect_contains "$err" "$conf:2: interval must be a whole number of milliseconds" "bad settings file"
    printf '[General]\nheadles=true\n' >"$conf"
    status=0
    err=$(XDG_CONFIG_HOME="$scratch/config" "$server" 2>&1 >/dev/null) || status=$?
    [[ $status -eq 2 ]] || fail "an unknown key gave exit status $status"
    expect_contains "$err" "$conf:2: unknown key \"headles\"" "unknown key"
    ;;

manpages)
    command -v man >/dev/null || skip "man (man-db) is not installed"
    # Every program a user can start has a page; the Windows bridge too, once it is built.
    programs=("$root"/usr/bin/* "$root"/usr/lib/zavrix/*.exe)
    for program in "${programs[@]}"; do
        [[ -e $program ]] || continue
        name=${program##*/}
        page="$root/usr/share/man/man1/$name.1.gz"
        [[ -f $page ]] || fail "$name has no man page"
        # Wide enough that no option is broken across lines, in ASCII.
        text=$(LC_ALL=C MANWIDTH=1000 man --warnings -l -P cat "$page" 2>"$scratch/warnings") ||
            fail "man $name: $(cat "$scratch/warnings")"
        [[ ! -s $scratch/warnings ]] || fail "man $name warns: $(cat "$scratch/warnings")"
        expect_contains "$text" "$name - " "NAME line of $name"
        expect_contains "$text" "$name $version" "footer of $name"
        # Whatever the program offers in --help, its page explains.
        if [[ $name != *.exe ]]; then
            help=$("$program" --help) || fail "$name --help"
            for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
                grep -qF -- "$option" <<<"$text" || fail "the man page of $name lacks $option (from --help)"
            done
        fi
    done
    # The launcher comes with the bridge, and only the two come together.
    launcher=0 bridge=0
    [[ -e $root/usr/bin/zavrix-wine-launch ]] && launcher=1
    [[ -e $root/usr/lib/zavrix/zavrix-bridge.exe ]] && bridge=1
    ((launcher == bridge)) || fail "zavrix-wine-launch and zavrix-bridge.exe must come together"
    ;;

lintian)
    command -v lintian >/dev/null || skip "lintian is not installed"
    status=0
    out=$(lintian --fail-on error,warning --show-overrides "$deb" 2>&1) || status=$?
    [[ $status -eq 0 ]] || fail "lintian (status $status):
$out"
    # An override that no longer matches would hide nothing and mean nothing.
    ! grep -E 'unused-override|mismatched-override' <<<"$out" || fail "stale lintian override:
$out"
    echo "$out"
    ;;

unit)
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
    # verify checks that ExecStart's program exists and that the Documentation= man page opens:
    # point both at the unpacked package.
    unit="$scratch/zavrix-server.service"
    sed "s|/usr/bin/zavrix-server|$root/usr/bin/zavrix-server|" \
        "$root/usr/lib/systemd/user/zavrix-server.service" >"$unit"
    export MANPATH="$root/usr/share/man"
    out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
    [[ -z $out ]] || fail "systemd-analyze verify warns: $out"
    # As a user manager would load it; that needs a runtime folder of its own.
    mkdir -m 700 "$scratch/runtime"
    out=$(XDG_RUNTIME_DIR="$scratch/runtime" systemd-analyze --user verify "$unit" 2>&1) ||
        fail "systemd-analyze --user verify: $out"
    [[ -z $out ]] || fail "systemd-analyze --user verify warns: $out"
    # A broken unit does fail, so the checks above mean something.
    sed 's|^ExecStart=.*|ExecStart=/nonexistent/zavrix-server|' "$unit" >"$scratch/broken.service"
    systemd-analyze verify "$scratch/broken.service" >/dev/null 2>&1 && fail "verify passes a unit with a missing program"
    ;;

netcat)
    command -v nc >/dev/null || skip "nc (netcat-openbsd) is not installed"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -m 700 "$scratch/runtime"
    # Started as from a desktop, without options: they come from the settings file.
    mkdir -p "$scratch/config/zavrix"
    printf 'headless=true\ntransmit=true\nport=%s\nshm-name=zavrix-test-nc-%s\n' "$port" $$ \
        >"$scratch/config/zavrix/zavrix-server.conf"
    XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" DISPLAY= WAYLAND_DISPLAY= \
        DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
        "$root/usr/bin/zavrix-server" >"$scratch/out" 2>"$scratch/err" &
    pids+=($!)
    for _ in $(seq 100); do grep -q "^listening: port $port$" "$scratch/out" && break; sleep 0.1; done
    grep -q "^listening: port $port$" "$scratch/out" || fail "server not listening: $(cat "$scratch/out" "$scratch/err")"
    # One frame: 85 values, each led by CR, and a closing CR; texts are NUL bytes before the simulator.
    frame=$(printf '?' | nc -N 127.0.0.1 "$port" | tr -cd '\r' | wc -c)
    [[ $frame -eq 86 ]] || fail "printf '?' | nc -N: $frame CRs, not 86"
    flag=$(printf X | nc -N 127.0.0.1 "$port" | od -An -tx1 | tr -d ' \n')
    [[ $flag == 0000 ]] || fail "printf X | nc -N: $flag, not 0000"
    echoed=$(echo X | nc -N 127.0.0.1 "$port" | tr -cd '\r' | wc -c)
    [[ $echoed -eq 86 ]] || fail "echo X | nc -N: $echoed CRs, not a frame"
    ;;

install)
    [[ $(id -u) -eq 0 ]] || skip "not root: only root can grant a capability"
    command -v setcap >/dev/null && command -v getcap >/dev/null || skip "setcap/getcap (libcap2-bin) missing"
    # The filesystem of the temporary folder must keep file capabilities (extended attributes).
    cp /bin/true "$scratch/probe"
    setcap cap_net_bind_service=+ep "$scratch/probe" 2>/dev/null || skip "$scratch cannot hold file capabilities"

    log=$(cmake --install "$build" --prefix "$scratch/prefix" 2>&1) || fail "cmake --install: $log"
    caps=$(getcap "$scratch/prefix/bin/zavrix-server")
    expect_contains "$caps" "cap_net_bind_service=ep" "getcap after cmake --install"
    [[ $(getcap "$scratch/prefix/bin/zavrix-feed") == "" ]] || fail "zavrix-feed got a capability"
    expect_contains "$log" "Granted: setcap cap_net_bind_service=+ep $scratch/prefix/bin/zavrix-server" "install log"
    expect_contains "$(cat "$scratch/prefix/share/dbus-1/services/Zavrix.DataServer.service")" \
        "Exec=$scratch/prefix/bin/zavrix-server" "D-Bus file of a prefix install"

    # A staged install is no installed program: no capability (the package's postinst grants it).
    DESTDIR="$scratch/stage" cmake --install "$build" --prefix /usr >/dev/null
    [[ $(getcap "$scratch/stage/usr/bin/zavrix-server") == "" ]] || fail "a DESTDIR stage got the capability"

    # The package's post-install script, aimed at the staged server instead of /usr/bin: it
    # grants the capability on configure, and nothing on the other calls dpkg makes.
    staged="$scratch/stage/usr/bin/zavrix-server"
    sed "s|^server=.*|server='$staged'|" "$work/control/postinst" >"$scratch/postinst"
    sh "$scratch/postinst" abort-upgrade 2.0.0 || fail "postinst abort-upgrade"
    [[ $(getcap "$staged") == "" ]] || fail "postinst abort-upgrade granted the capability"
    sh "$scratch/postinst" configure "" || fail "postinst configure"
    expect_contains "$(getcap "$staged")" "cap_net_bind_service=ep" "getcap after postinst configure"
    ;;

*)
    fail "unknown step $step"
    ;;
esac
echo "PASS: $step"
