#!/usr/bin/env bash
# The README's quick start, run as written from a folder whose ./build is this build: the demo
# feed, the server with its web page, and the browser, played by a stand-in `xdg-open` first on
# PATH that loads the page the way a browser would. Only what keeps the run apart from the rest
# of the machine differs from a user's: a free loopback port for 8080, an area name of its own,
# private runtime and settings folders, no display and no session bus.
#   quickstart_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
area=/zavrix-test-quickstart-$$
runner=""
cleanup() {
    if [[ -n $runner ]] && kill -0 "$runner" 2>/dev/null; then
        # The quick start's background programs, then anything else left in its process group.
        [[ -s $scratch/pids ]] && { xargs -r kill -TERM <"$scratch/pids" 2>/dev/null || true; }
        for _ in $(seq 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
        kill -KILL -- -"$runner" 2>/dev/null || true
    fi
    [[ -n $runner ]] && { wait "$runner" 2>/dev/null || true; }
    # An area left behind by a feed that did not get to remove it.
    "$build/tools/feed/zavrix-feed" --remove --shm-name "$area" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
# A timeout's SIGTERM, or Ctrl+C, cleans up too.
trap 'exit 143' TERM
trap 'exit 130' INT

# The commands between the markers, without the code fence.
block=$(awk '/^<!-- end of quick start -->$/ { on = 0 } on { print } /^<!-- quick start -->$/ { on = 1 }' \
            "$source_dir/README.md" | sed '/^```/d')
commands=$(grep -cv '^[[:space:]]*\(#.*\)\?$' <<<"$block" || true)
[[ $commands -eq 3 ]] ||
    fail "README.md's quick start (between <!-- quick start --> and <!-- end of quick start -->) has $commands commands, not three:
$block"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
grep -q 'localhost:8080' <<<"$block" || fail "the quick start no longer serves localhost:8080:
$block"
for program in zavrix-feed zavrix-server; do
    grep -q "$program " <<<"$block" || fail "the quick start no longer starts $program:
$block"
done
block=$(sed -e "s/localhost:8080/localhost:$port/g" \
            -e "s#\(zavrix-feed\|zavrix-server\) #\1 --shm-name $area #" <<<"$block")

# The browser: loads the page it is given (retrying while the server starts, as a user would
# reload) and keeps what it got.
mkdir "$scratch/bin"
cat >"$scratch/bin/xdg-open" <<'BROWSER'
#!/usr/bin/env python3
import os, sys, time, urllib.request
url = sys.argv[1]
deadline = time.monotonic() + 20
while True:
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            page = answer.read()
        break
    except OSError as error:
        if time.monotonic() > deadline:
            sys.exit(f"xdg-open stand-in: {url}: {error}")
        time.sleep(0.1)
folder = os.environ["QUICKSTART_SEEN"]
open(os.path.join(folder, "url"), "w").write(url)
open(os.path.join(folder, "page"), "wb").write(page)
BROWSER
chmod +x "$scratch/bin/xdg-open"

mkdir "$scratch/user" "$scratch/seen" "$scratch/config" && mkdir -m 700 "$scratch/runtime"
ln -s "$build" "$scratch/user/build"
{
    printf '%s\n' "$block"
    # What the last command returned, the programs left running, then stay their parent until
    # they are stopped.
    printf 'status=$?\njobs -p >"%s"\necho "$status" >"%s"\nwait\n' "$scratch/pids" "$scratch/status"
} >"$scratch/quickstart.sh"

set -m # the runner gets a process group of its own, for the clean-up
(cd "$scratch/user" &&
     exec env -u WAYLAND_DISPLAY DISPLAY= PATH="$scratch/bin:$PATH" QUICKSTART_SEEN="$scratch/seen" \
         XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/config" \
         DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" \
         bash "$scratch/quickstart.sh" >"$scratch/out" 2>&1) &
runner=$!
set +m

for _ in $(seq 600); do [[ -f $scratch/status ]] && break; sleep 0.1; done
[[ -f $scratch/status ]] || fail "the quick start did not get to its last command:
$(cat "$scratch/out")"
[[ $(cat "$scratch/status") == 0 ]] || fail "the quick start's browser could not load the page:
$(cat "$scratch/out")"
# Both programs still run: neither ended at once over an option or a busy name.
running=0
while read -r pid; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done <"$scratch/pids"
[[ $running -eq 2 ]] || fail "$running of the quick start's two programs still run:
$(cat "$scratch/out")"

url=$(cat "$scratch/seen/url")
[[ $url == "http://localhost:$port/" ]] || fail "the browser opened $url"
grep -qi '<html' "$scratch/seen/page" || fail "the page is no HTML page: $(head -c 300 "$scratch/seen/page")"

# The record behind the page is the feed's demo flight, and it moves.
python3 - "$url" <<'CHECK' || fail "the JSON API did not show the live demo flight:
$(cat "$scratch/out")"
import json, sys, time, urllib.parse, urllib.request
api = urllib.parse.urljoin(sys.argv[1], "/api/flightdata")
def record():
    with urllib.request.urlopen(api, timeout=5) as answer:
        return json.loads(answer.read())
deadline = time.monotonic() + 10
first = record()
while not first["simActive"] and time.monotonic() < deadline:
    time.sleep(0.1)
    first = record()
assert first["simActive"] is True, f"simActive stays {first['simActive']}"
assert first["model"] == "OF", first["model"]
assert 290 <= first["KIAS"] <= 410, f"KIAS {first['KIAS']} is not the demo's 300 to 400 knots"
later = record()
while later == first and time.monotonic() < deadline:
    time.sleep(0.1)
    later = record()
assert later != first, "the record did not change in 10 s"
CHECK

echo "quick start: feed, server and page on port $port work as written"
