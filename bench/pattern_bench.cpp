// The wildcard matcher over every row of its test table, and the worst case
// of its single retry point: a star that must retry across a long name.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include "longname/pattern_match.hpp"
#include "pattern_cases.hpp"

namespace {

void match_table_rows(benchmark::State& state) {
    // A wrong answer would make the timing meaningless.
    for (const auto& row : pattern_table::cases)
        if (match_pattern(row.pattern, row.name, row.flags) != row.expected) std::abort();
    for (auto _ : state) {
        for (const auto& row : pattern_table::cases)
            benchmark::DoNotOptimize(match_pattern(row.pattern, row.name, row.flags));
    }
    state.SetItemsProcessed(state.iterations() * int64_t(std::size(pattern_table::cases)));
}
BENCHMARK(match_table_rows);

// "*aa...ab" against a name of "a"s: every retry runs the whole tail, so the
// time should grow with the product of the two lengths.
void star_retry_worst_case(benchmark::State& state) {
    const auto length = size_t(state.range(0));
    // Built by append: g++ 12 warns falsely about "*" + std::string at -O3.
    std::string pattern(1, '*');
    pattern.append(length / 2, 'a').append(1, 'b');
    const std::string name(length, 'a');
    for (auto _ : state) benchmark::DoNotOptimize(match_pattern(pattern.c_str(), name.c_str(), 0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(star_retry_worst_case)->RangeMultiplier(4)->Range(16, 4096)->Complexity(benchmark::oNSquared);

}  // namespace

BENCHMARK_MAIN();
