#!/usr/bin/env bash
# The formatting (.clang-format) and lint (.clang-tidy) checks on what a change touches.
#   tools/check_style.sh [base]
# Formatting is checked on the changed lines only (git clang-format), clang-tidy on the changed
# C++ sources, both against `base`: by default the merge base with origin/main, or the last commit
# when the branch is main itself. A clone without that history checks the formatting of every
# file and leaves clang-tidy out: run over the whole tree it would take longer than the tests.
# clang-tidy reads build/default/compile_commands.json, so run after the default build.
set -euo pipefail
cd "$(dirname "$0")/.."

base=${1:-}
if [ -z "$base" ]; then
    if git rev-parse -q --verify origin/main >/dev/null && merge=$(git merge-base HEAD origin/main 2>/dev/null) &&
        [ "$merge" != "$(git rev-parse HEAD)" ]; then
        base=$merge
    elif git rev-parse -q --verify HEAD~1 >/dev/null; then
        base=HEAD~1
    else
        # A single commit without parents (a shallow clone): every file it has.
        base=$(git hash-object -t tree /dev/null)
    fi
fi

files=()
while IFS= read -r file; do
    [ -f "$file" ] && files+=("$file")
done < <(git diff --name-only --diff-filter=ACMR "$base" -- 'src/*.h' 'src/*.cpp' 'include/*.h' 'tools/*.h' \
    'tools/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp')
if [ ${#files[@]} -eq 0 ]; then
    echo "style: no C++ files changed since $base"
    exit 0
fi
echo "style: ${#files[@]} C++ files changed since $base"

status=0
empty_tree=$(git hash-object -t tree /dev/null)
if [ "$base" = "$empty_tree" ]; then
    # Every line is new: the whole files.
    clang-format-14 --dry-run --Werror "${files[@]}" || status=1
else
    # git clang-format prints "no modified files to format" or "clang-format did not modify any
    # files" when the changed lines are formatted; anything else is the diff that would format them.
    format=$(git clang-format-14 --binary clang-format-14 --diff --extensions h,cpp "$base" -- "${files[@]}")
    case "$format" in
        "" | *"no modified files to format"* | *"did not modify any files"*) ;;
        *)
            echo "$format"
            echo "style: the lines above are not formatted as .clang-format says (git clang-format $base)" >&2
            status=1
            ;;
    esac
fi

# The sources the default build compiles (benchmarks and fuzz targets are not among them).
commands=build/default/compile_commands.json
if [ ! -f "$commands" ]; then
    echo "style: $commands is missing: build the default preset first" >&2
    exit 2
fi
sources=()
for file in "${files[@]}"; do
    case "$file" in
        *.cpp) grep -qF "\"file\": \"$PWD/$file\"" "$commands" && sources+=("$file") ;;
    esac
done
if [ "$base" = "$empty_tree" ]; then
    echo "style: no earlier commit to compare with; clang-tidy left out"
elif [ ${#sources[@]} -gt 0 ]; then
    clang-tidy-14 -p build/default --quiet "${sources[@]}" || status=1
fi
exit $status
