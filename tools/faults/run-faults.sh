#!/usr/bin/env bash
# Applies one-line faults to the engine, one at a time, in a scratch copy of the committed tree, builds the
# unit tests after each, runs them and reports which faults survive (the tests still pass). Run it by hand
# when a sound feature lands; it is not part of CI.
#
#   tools/faults/run-faults.sh [--list FILE] [--scratch DIR] [--filter GTEST_FILTER] [--jobs N] [--only TEXT]
#
# --list     the faults, "name | file | sed expression" a line (default tools/faults/faults.txt)
# --scratch  where the copy and its build live (default: a folder under ${TMPDIR:-/tmp}); kept between runs,
#            so later runs build incrementally
# --filter   a gtest filter for the unit tests (default: all but the concurrency suites, whose timing under
#            a loaded machine says nothing about the sound)
# --jobs     build jobs (default 4)
# --only     run only the faults whose name contains TEXT
#
# Prints one line a fault: "caught", "SURVIVES", "not applied" (the expression did not change exactly one
# line) or "does not build", then a summary. Exit status 0 when no fault survives, 1 otherwise, 2 on a bad
# command line or a failed set-up.
set -u

here=$(cd "$(dirname "$0")" && pwd)
repo=$(git -C "$here" rev-parse --show-toplevel) || exit 2
list="$here/faults.txt"
scratch="${TMPDIR:-/tmp}/zozo-faults-$(id -u)"
filter="-*Concurrency.*"
jobs=4
only=""

while [ $# -gt 0 ]; do
    case "$1" in
        --list) list=$2; shift 2 ;;
        --scratch) scratch=$2; shift 2 ;;
        --filter) filter=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
[ -f "$list" ] || { echo "no fault list: $list" >&2; exit 2; }
case "$jobs" in ''|*[!0-9]*) echo "--jobs takes a number" >&2; exit 2 ;; esac

head=$(git -C "$repo" rev-parse HEAD) || exit 2
src="$scratch/src"
build="$scratch/build"
log="$scratch/log"
mkdir -p "$scratch" "$log" || exit 2

# A copy of the committed tree at HEAD (uncommitted changes are not in it). Only files whose content
# changed since the last copy are written, each with the current time, so that the build recompiles
# exactly what changed and never takes an older source for one it has already compiled.
# The copy is brought up to date at every run, which also undoes a fault left by an interrupted run.
{
    echo "copying $head into $src"
    rm -rf "$scratch/next"
    mkdir -p "$scratch/next" "$src"
    git -C "$repo" archive "$head" | tar -x -m -C "$scratch/next" || exit 2
    (cd "$scratch/next" && find . -type f) | while IFS= read -r f; do
        if ! cmp -s "$scratch/next/$f" "$src/$f"; then
            mkdir -p "$(dirname "$src/$f")"
            cp "$scratch/next/$f" "$src/$f" || exit 2
        fi
    done || exit 2
    (cd "$src" && find . -type f) | while IFS= read -r f; do
        [ -e "$scratch/next/$f" ] || rm -f "$src/$f"
    done
    rm -rf "$scratch/next"
}

targets="zozo_tests"
build_all() {
    cmake --build "$build" -j "$jobs" --target $targets > "$log/build.txt" 2>&1
}

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOZO_BUILD_BENCH=OFF > "$log/configure.txt" 2>&1 \
        || { echo "configure failed: $log/configure.txt" >&2; exit 2; }
fi
# The factory bank lets the tests that play every factory kit run as well.
if cmake --build "$build" --target help 2>/dev/null | grep -q '^ZozoFactoryBank:'; then
    targets="$targets ZozoFactoryBank"
fi

echo "building the unfaulted tree"
build_all || { echo "the unfaulted tree does not build: $log/build.txt" >&2; exit 2; }
tests="$build/tests/zozo_tests"
[ -x "$tests" ] || { echo "no unit test program at $tests" >&2; exit 2; }
run_tests() {
    HOME="$scratch/home" XDG_DATA_HOME="$scratch/home/data" XDG_CACHE_HOME="$scratch/home/cache" \
        "$tests" --gtest_filter="$filter" --gtest_brief=1 > "$1" 2>&1
}
mkdir -p "$scratch/home"
echo "running the unit tests on the unfaulted tree"
run_tests "$log/clean.txt" || { echo "the unit tests fail without any fault: $log/clean.txt" >&2; exit 2; }

caught=0 survived=0 other=0 index=0
survivors=()
while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in ''|'#'*) continue ;; esac
    name=${line%% | *}
    rest=${line#* | }
    file=${rest%% | *}
    expr=${rest#* | }
    [ -n "$only" ] && case "$name" in *"$only"*) ;; *) continue ;; esac
    index=$((index + 1))
    target="$src/$file"
    if [ ! -f "$target" ]; then
        printf '%-50s not applied (no file %s)\n' "$name" "$file"
        other=$((other + 1))
        continue
    fi
    cp -p "$target" "$scratch/original"
    sed -e "$expr" "$scratch/original" > "$target.fault"
    changed=$(diff "$scratch/original" "$target.fault" | grep -c '^<')
    if [ "$changed" != 1 ]; then
        rm -f "$target.fault"
        printf '%-50s not applied (%s lines changed)\n' "$name" "$changed"
        other=$((other + 1))
        continue
    fi
    mv "$target.fault" "$target"
    slug="$index"
    if ! build_all; then
        cp "$log/build.txt" "$log/fault-$slug-build.txt"
        verdict="does not build (log/fault-$slug-build.txt)"
        other=$((other + 1))
    elif run_tests "$log/fault-$slug.txt"; then
        verdict="SURVIVES"
        survived=$((survived + 1))
        survivors+=("$name")
    else
        failing=$(grep '^\[  FAILED  \].*(' "$log/fault-$slug.txt" | sed 's/^\[  FAILED  \] //; s/ (.*//')
        verdict="caught by $(echo "$failing" | grep -c .): $(echo "$failing" | head -2 | paste -sd ' ' -)"
        caught=$((caught + 1))
    fi
    # Restore the file; its new time stamp makes the next build compile it again (an old one would let the
    # build keep the faulted object).
    cp "$scratch/original" "$target"
    printf '%-50s %s\n' "$name" "$verdict"
done < "$list"

echo "$caught caught, $survived surviving, $other not applied or not building (logs in $log)"
if [ "$survived" -gt 0 ]; then
    printf 'survives: %s\n' "${survivors[@]}"
    exit 1
fi
exit 0
