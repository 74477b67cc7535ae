#include "power_cut.hpp"

#include <cstdlib>
#include <random>
#include <set>
#include <sstream>

std::vector<uint32_t> epochs_in_stats(const std::string& err) {
    std::vector<uint32_t> sizes;
    const std::string key = "DOS_STATS epochs:";
    size_t at = err.find(key);
    if (at == std::string::npos) return sizes;
    std::istringstream in(err.substr(at + key.size(), err.find('\n', at) - at - key.size()));
    for (uint32_t n; in >> n;) sizes.push_back(n);
    return sizes;
}

unsigned sweep_stride() {
    const char* text = std::getenv("DOS_TEST_SWEEP_STRIDE");
    unsigned long n = text ? std::strtoul(text, nullptr, 10) : 1;
    return n >= 1 ? unsigned(n) : 1;
}

std::vector<std::string> power_cut_plans(const std::vector<uint32_t>& epoch_sizes, unsigned stride) {
    std::vector<std::string> plans;
    std::mt19937 random(20261214);
    for (size_t e = 0; e < epoch_sizes.size(); ++e) {
        uint32_t n = epoch_sizes[e];
        std::string head = "cut=" + std::to_string(e + 1) + ":";
        std::set<std::string> kept;
        if (n <= 10) {
            for (uint32_t mask = 0; mask < (1u << n); ++mask) {
                std::string bits;
                for (uint32_t i = 0; i < n; ++i) bits += (mask >> i & 1) ? '1' : '0';
                kept.insert(bits);
            }
        } else {
            for (uint32_t k = 0; k <= n; ++k) kept.insert(std::string(k, '1') + std::string(n - k, '0'));
            for (int i = 0; i < 256; ++i) {
                std::string bits;
                for (uint32_t j = 0; j < n; ++j) bits += (random() & 1) ? '1' : '0';
                kept.insert(bits);
            }
        }
        for (const std::string& bits : kept) plans.push_back(head + bits);
    }
    if (stride <= 1) return plans;
    std::vector<std::string> kept;
    for (size_t i = 0; i < plans.size(); ++i)
        if (i % stride == 0 || i + 1 == plans.size()) kept.push_back(plans[i]);
    return kept;
}

std::vector<std::string> plan_sample(const std::vector<std::string>& plans, size_t at_most) {
    if (plans.size() <= at_most || at_most == 0) return plans;
    std::vector<std::string> kept;
    for (size_t i = 0; i < at_most; ++i) kept.push_back(plans[(i + 1) * plans.size() / at_most - 1]);
    return kept;
}
