// Helpers shared by the benchmarks of libratewall.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace bench {

// One-byte write and read on a pipe per iteration, through the given calls
// (libc's own or a copy of the library's); items are the calls made.
template <typename Write, typename Read>
void pipe_round_trips(benchmark::State &state, Write write_fn, Read read_fn) {
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  char byte = 'x';
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_fn(fds[1], &byte, 1));
    benchmark::DoNotOptimize(read_fn(fds[0], &byte, 1));
  }
  state.SetItemsProcessed(state.iterations() * 2);  // calls
  close(fds[0]);
  close(fds[1]);
}

}  // namespace bench
