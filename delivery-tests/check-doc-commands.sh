#!/usr/bin/env bash
# Runs every ```sh block of README.md and docs/*.md as written, each in a
# scratch copy of the repository root (its top-level entries linked in, so
# dist/ and the sources are there and outputs land in the scratch directory),
# with `set -eu -o pipefail`, a time limit, and, where the machine allows, a
# network namespace of its own that has loopback only and a process
# namespace of its own, so that whatever a block starts (a server it meant
# to stop, left behind by a failing command) ends with the block; elsewhere
# the block's process group is ended instead. Each block gets an empty
# temporary folder of its own (TMPDIR) and must leave it empty, and must not
# name /tmp itself: an example that writes there cleans up after itself.
# What a block makes must land where git does not see it (the README's
# blocks write into scratch/, which .gitignore names): a new entry in the
# repository root that git would list, or any change to `git status` of the
# repository itself, fails the block.
#
# The rules the pages follow:
#   ```sh     commands that run from the repository root after `make`, in a
#             few seconds, on loopback only
#   ```text   illustrative text: transcripts, trace excerpts, outputs
#   other languages (c, cpp, cmake, ...) are not run
# A fence without a language, or with another shell language (bash, shell,
# console), is an error, so that no command escapes the test. A block that
# must not run here (it would start `make test` from inside `make test`, or
# build a whole tree) carries the line
#   <!-- not run by the doc test: <reason> -->
# directly above its fence; the reason is required.
#
#   check-doc-commands.sh <repository root> [page ...]
set -uo pipefail
root=$(realpath "$1")
shift
pages=("$@")
if [ ${#pages[@]} -eq 0 ]; then
  pages=("$root/README.md")
  for page in "$root"/docs/*.md; do pages+=("$page"); done
fi
limit=${DOC_BLOCK_TIMEOUT:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0 ran=0 skipped=0
fail() { echo "FAIL: $*"; status=1; }

# A namespace with only a loopback interface keeps servers started by the
# pages off the machine's ports and off the network.
isolate=()
if unshare -n true 2>/dev/null && command -v ip >/dev/null; then
  isolate=(unshare -n)
  if unshare -n -p -f -m --mount-proc true 2>/dev/null; then
    isolate=(unshare -n -p -f -m --mount-proc)
  fi
fi
in_pid_namespace=0
[[ " ${isolate[*]} " == *" -p "* ]] && in_pid_namespace=1

# git status of the repository, to compare after each block.
repo_status() { git -C "$root" status --porcelain 2>/dev/null; }
status_before=$(repo_status)

# run_block <page> <line of the fence> <script file>
run_block() {
  local page=$1 line=$2 script=$3 dir
  dir=$(mktemp -d "$work/block.XXXXXX")
  local entry
  for entry in "$root"/* "$root"/.[!.]*; do
    [ -e "$entry" ] || continue
    ln -s "$entry" "$dir/$(basename "$entry")"
  done
  local wrapper=$dir.sh tmp=$dir.tmp
  mkdir "$tmp"
  {
    echo 'set -eu -o pipefail'
    [ ${#isolate[@]} -gt 0 ] && echo 'ip link set lo up'
    echo "export TMPDIR='$tmp'"
    echo "cd '$dir'"
    cat "$script"
  } >"$wrapper"
  local out=$dir.out rel=${page#"$root"/}
  local named
  named=$(grep -n '/tmp\b' "$script" | head -n 1)
  local rc=0
  if [ $in_pid_namespace = 1 ]; then
    timeout --kill-after=5 "$limit" "${isolate[@]}" bash "$wrapper" >"$out" 2>&1 </dev/null || rc=$?
  else
    # A session of its own, whose group (timeout's, with the PID that $!
    # names) is ended whole once the block is done.
    setsid timeout --kill-after=5 "$limit" "${isolate[@]}" bash "$wrapper" >"$out" 2>&1 </dev/null &
    local leader=$!
    wait "$leader" || rc=$?
    kill -KILL -- "-$leader" 2>/dev/null
  fi
  local made="" entry_name
  for entry in "$dir"/* "$dir"/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    [ -L "$entry" ] && continue
    entry_name=$(basename "$entry")
    [ -d "$entry" ] && entry_name+=/
    git -C "$root" check-ignore -q --no-index "$entry_name" 2>/dev/null || made+="$entry_name "
  done
  local status_after
  status_after=$(repo_status)
  if [ $rc -eq 0 ]; then
    if [ -n "$made" ]; then
      fail "$rel:$line: the sh block leaves files in the repository root that git would list: $made(write into scratch/)"
    elif [ "$status_after" != "$status_before" ]; then
      fail "$rel:$line: the sh block changes the repository's git status:"
      diff <(echo "$status_before") <(echo "$status_after") | sed 's/^/    /' | head -n 10
      status_before=$status_after
    elif [ -n "$named" ]; then
      fail "$rel:$line: the sh block names /tmp (block line ${named%%:*}); use mktemp and remove what it made"
    elif [ -n "$(ls -A "$tmp")" ]; then
      fail "$rel:$line: the sh block leaves files in the temporary folder: $(ls -A "$tmp" | head -n 3 | tr '\n' ' ')"
    else
      echo "ok   $rel:$line"
    fi
  else
    [ $rc -eq 124 ] && rc="timed out after ${limit}s" || rc="exit status $rc"
    fail "$rel:$line: the sh block fails ($rc); its output:"
    sed 's/^/    /' "$out" | tail -n 40
  fi
  ran=$((ran + 1))
}

for page in "${pages[@]}"; do
  rel=${page#"$root"/}
  in_block=0 lang='' start=0 skip='' previous='' n=0
  block=$work/current.sh
  while IFS= read -r text || [ -n "$text" ]; do
    n=$((n + 1))
    if [[ $text =~ ^[[:space:]]*\`\`\` ]]; then
      if [ $in_block -eq 0 ]; then
        in_block=1 start=$n
        lang=$(sed -E 's/^[[:space:]]*```[[:space:]]*//; s/[[:space:]].*$//' <<<"$text")
        skip=''
        if [[ $previous =~ ^\<\!--\ not\ run\ by\ the\ doc\ test:\ *(.*[^[:space:]])\ *--\>$ ]]; then
          skip=${BASH_REMATCH[1]}
        elif [[ $previous == '<!-- not run by the doc test'* ]]; then
          fail "$rel:$((n - 1)): the skip marker gives no reason"
        fi
        case $lang in
          '') fail "$rel:$n: a fence without a language (sh runs, text is illustrative)" ;;
          bash | shell | console | sh-session | zsh | shell-session)
            fail "$rel:$n: a '$lang' block (use sh for commands that run, text otherwise)" ;;
        esac
        : >"$block"
      else
        in_block=0
        if [ "$lang" = sh ]; then
          if [ -n "$skip" ]; then
            echo "skip $rel:$start ($skip)"
            skipped=$((skipped + 1))
          else
            run_block "$page" "$start" "$block"
          fi
        elif [ -n "$skip" ]; then
          fail "$rel:$start: a skip marker above a block that is not sh"
        fi
      fi
    elif [ $in_block -eq 1 ]; then
      printf '%s\n' "$text" >>"$block"
    fi
    previous=$text
  done <"$page"
  [ $in_block -eq 1 ] && fail "$rel:$start: the block is never closed"
done

echo "$ran sh blocks run, $skipped skipped by their marker"
[ $ran -gt 0 ] || fail "no sh block found in ${pages[*]}"
[ $status -eq 0 ] && echo "every sh block of the pages runs as written"
exit $status
