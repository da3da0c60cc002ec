#!/usr/bin/env bash
# The lines of installer/ that the conversation corpus reaches: a fuzz build with clang's
# source-based coverage (in build-fuzz-coverage/ unless a folder is given), every input of
# fuzz/corpus/conversation (and of any further corpus folders named) run once, and llvm-cov's
# report of installer/.
#   fuzz/coverage.sh [BUILD_DIR [CORPUS_DIR...]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz-coverage}
shift || true
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLANT_FUZZ=ON \
  -DVELLANT_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" -j2 --target fuzz_conversation >/dev/null
rm -f "$build"/conversation-*.profraw
LLVM_PROFILE_FILE="$build/conversation-%p.profraw" "$build/fuzz/fuzz_conversation" -runs=0 \
  fuzz/corpus/conversation "$@" >"$build/coverage-run.log" 2>&1
llvm-profdata merge -sparse "$build"/conversation-*.profraw -o "$build/conversation.profdata"
llvm-cov report "$build/fuzz/fuzz_conversation" -instr-profile="$build/conversation.profdata" \
  installer/
echo "line by line: llvm-cov show $build/fuzz/fuzz_conversation" \
  "-instr-profile=$build/conversation.profdata installer/"
