#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant stops the run where libFuzzer (or the corpus replay) sees it as a crash
// and keeps the input.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
