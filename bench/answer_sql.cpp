// Prints the answer service's search statement, as the service builds it, for
// bench/answer_bench.sh to show its plans with EXPLAIN.
//   answer_sql [TRGM_SCHEMA]   (the quoted schema of pg_trgm; none: full-text only)
#include <iostream>

#include "cmd/answer/search.hpp"

int main(int argc, char** argv) {
  std::cout << veldrin::answer::SearchSQL(argc > 1 ? argv[1] : "") << "\n";
  return 0;
}
