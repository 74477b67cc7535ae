// The option parser over 10,000 mixed words: options, operands to move
// behind them, long options and arguments.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "options/long_option.hpp"

namespace {

void parse_10000_mixed_words(benchmark::State& state) {
    std::vector<std::string> words{"prog"};
    for (int i = 0; i < 10000; ++i) {
        switch (i % 5) {
        case 0: words.push_back("operand" + std::to_string(i)); break;
        case 1: words.push_back("-ab"); break;
        case 2: words.push_back("+path"); break;
        case 3: words.push_back("-cvalue"); break;
        default: words.push_back("another" + std::to_string(i)); break;
        }
    }
    static const long_option table[] = {{"path", 0, nullptr, 'p'}, {nullptr, 0, nullptr, 0}};
    std::vector<char*> vector;
    size_t options = 0;
    for (auto _ : state) {
        vector.clear();
        for (std::string& w : words) vector.push_back(w.data());
        argument_index = 0;
        for (int16_t c; (c = next_long_option(int(vector.size()), vector.data(), "abc:", table, nullptr)) != -1;)
            ++options;
    }
    state.counters["words"] = double(words.size() - 1);
    state.counters["options_per_pass"] = double(options) / double(state.iterations());
}
BENCHMARK(parse_10000_mixed_words)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
