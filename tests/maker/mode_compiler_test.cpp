/*
 * Tests compile_mode, which turns a mode text into a linked list of mode_clause records, and
 * apply_mode, which applies such a list to an old mode, along with read_octal_mode. Failure comes
 * back as one of two sentinels, mode_text_invalid or mode_memory_exhausted, instead of a list.
 * Both table suites set the process creation mask with crt::umask before compiling, because the
 * selector flags make compile_mode read that mask, and they reset it to 0 in TearDown. The
 * exhaustion fixture swaps the allocator and releaser hooks so a chosen allocation fails and every
 * record built must be released exactly once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "maker/mode_compiler.hpp"
#include "platform/c_runtime.hpp"

namespace {

// These are the file type bits of a mode. Apply results drop them, so that octal "755" on
// regular_file|0644 yields plain 0755.
constexpr uint16_t regular_file = 0x8000;
constexpr uint16_t directory = 0x4000;
constexpr uint16_t no_masking = 0;
// Selector with all three operators masked. no_masking is the empty selector.
constexpr uint16_t mask_all = mask_on_assign | mask_on_add | mask_on_remove;

// A plain copy of one record's fields, so that whole lists compare with the defaulted memberwise
// ==.
struct record_row {
    char operation;
    uint8_t options;
    uint16_t affected;
    uint16_t bits;
    bool operator==(const record_row&) const = default;
};

// Prints `affected` and `bits` in octal with a leading 0, the form the tables use, then switches
// the stream back to decimal.
std::ostream& operator<<(std::ostream& out, const record_row& row) {
    return out << "{'" << row.operation << "', " << int(row.options) << ", 0" << std::oct << row.affected << ", 0"
               << row.bits << std::dec << "}";
}

// Follows `next` until null, so the rows come out in list order, one per operator in the order
// they appear in the text.
std::vector<record_row> rows_of(const mode_clause* list) {
    std::vector<record_row> rows;
    for (; list != nullptr; list = list->next) rows.push_back({list->operation, list->options, list->affected, list->bits});
    return rows;
}

// `selector` picks which operators the creation mask trims. When `valid` is false, only
// mode_text_invalid is expected and `records` is ignored.
struct compile_case {
    const char* name;
    const char* text;
    uint16_t selector;
    uint16_t creation_mask;
    bool valid;
    std::vector<record_row> records;
};

// gtest prints a failing parameter as its mode text.
void PrintTo(const compile_case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class compile_table : public testing::TestWithParam<compile_case> {
protected:
    // Resetting to 0 keeps one case's mask from reaching the next case or test.
    void TearDown() override { crt::umask(0); }
};

TEST_P(compile_table, records) {
    const compile_case& c = GetParam();
    crt::umask(c.creation_mask);
    mode_clause* list = compile_mode(c.text, c.selector);
    // The real allocator is in use here, so running out of memory always counts as a failure.
    ASSERT_NE(list, mode_memory_exhausted);
    if (!c.valid) {
        EXPECT_EQ(list, mode_text_invalid);
    } else {
        ASSERT_NE(list, mode_text_invalid);
        EXPECT_EQ(rows_of(list), c.records);
    }
    // Runs on the invalid path too, so release_mode_clauses must accept the mode_text_invalid
    // sentinel.
    release_mode_clauses(list);
    // Reading the mask must leave it as it was.
    EXPECT_EQ(crt::umask(0), c.creation_mask);
}

using R = std::vector<record_row>;
constexpr bool ok = true;
constexpr bool bad = false;

// "affected" is the set of bits a record may change: u gives 04700, g gives 02070, o gives 01007,
// and a or no letters give 07777. With the mask, "+w" under mask_on_add and umask 0200 gives
// affected 07777 & ~0200 = 07577 and bits 0222 & ~0200 = 0022. An octal text is always one '='
// record over 07777 and ignores the mask.
const compile_case compile_cases[] = {
    // Octal.
    {"octal", "755", mask_all, 0600, ok, R{{'=', 0, 07777, 0755}}},
    {"octal_all_bits", "7777", no_masking, 0, ok, R{{'=', 0, 07777, 07777}}},
    {"octal_zero", "0", no_masking, 0, ok, R{{'=', 0, 07777, 0}}},
    {"octal_leading_zeros", "0000000000000755", no_masking, 0, ok, R{{'=', 0, 07777, 0755}}},
    {"octal_above_7777", "10000", no_masking, 0, bad, {}},
    {"octal_far_above", "200000", no_masking, 0, bad, {}},
    {"octal_too_long_to_fit", "1000000000000000000000000000000", no_masking, 0, bad, {}},
    {"empty", "", no_masking, 0, bad, {}},
    {"digit_then_letter", "7a", no_masking, 0, bad, {}},
    {"octal_with_eight", "758", no_masking, 0, bad, {}},
    // Clauses and records.
    {"two_clauses", "u+rw,go-w", no_masking, 0, ok, R{{'+', 0, 04700, 0600}, {'-', 0, 03077, 0022}}},
    {"two_operators_one_clause", "u+r-w", no_masking, 0, ok, R{{'+', 0, 04700, 0400}, {'-', 0, 04700, 0200}}},
    {"who_letters_combine", "uo+x", no_masking, 0, ok, R{{'+', 0, 05707, 0101}}},
    {"all_letters", "a=rwxst", no_masking, 0, ok, R{{'=', 0, 07777, 07777}}},
    {"set_id_bits", "ug+s,o+t", no_masking, 0, ok, R{{'+', 0, 06770, 06000}, {'+', 0, 01007, 01000}}},
    {"special_bit_outside_class", "o+s", no_masking, 0, ok, R{{'+', 0, 01007, 0}}},
    {"execute_if_any", "a+X", no_masking, 0, ok, R{{'+', execute_if_any, 07777, 0111}}},
    {"copy_class", "g=u", no_masking, 0, ok, R{{'=', copy_class, 02070, 0700}}},
    {"copy_class_then_letters", "g=ur", no_masking, 0, ok, R{{'=', copy_class, 02070, 0740}}},
    {"copy_class_after_empty_letters", "o=su", no_masking, 0, ok, R{{'=', copy_class, 01007, 0700}}},
    {"copy_class_after_bits", "g=ru", no_masking, 0, bad, {}},
    {"two_copy_classes", "g=uu", no_masking, 0, bad, {}},
    {"operator_without_letters", "u+", no_masking, 0, ok, R{{'+', 0, 04700, 0}}},
    {"assign_alone", "=", no_masking, 0, ok, R{{'=', 0, 07777, 0}}},
    {"who_without_operator", "u", no_masking, 0, bad, {}},
    {"unknown_letter", "u+q", no_masking, 0, bad, {}},
    {"unknown_who", "z+r", no_masking, 0, bad, {}},
    {"lone_comma", ",", no_masking, 0, bad, {}},
    {"trailing_comma", "a+r,", no_masking, 0, ok, R{{'+', 0, 07777, 0444}}},
    {"clause_without_operator_skipped", "u,g+w", no_masking, 0, ok, R{{'+', 0, 02070, 0020}}},
    {"bad_clause_after_good", "u+r,g-w,q", no_masking, 0, bad, {}},
    // The file-creation mask.
    {"mask_spares_add", "+w", mask_on_add, 0200, ok, R{{'+', 0, 07577, 0022}}},
    {"mask_only_for_selected_operator", "+w", mask_on_assign, 0200, ok, R{{'+', 0, 07777, 0222}}},
    {"mask_spares_remove", "-rw", mask_on_remove, 0600, ok, R{{'-', 0, 07177, 0066}}},
    {"mask_per_operator", "=rw+x", mask_on_assign, 0600, ok, R{{'=', 0, 07177, 0066}, {'+', 0, 07777, 0111}}},
    {"who_letters_ignore_mask", "a+w", mask_all, 0200, ok, R{{'+', 0, 07777, 0222}}},
    {"assign_alone_masked", "=", mask_on_assign, 0600, ok, R{{'=', 0, 07177, 0}}},
    {"octal_ignores_mask", "644", mask_all, 0600, ok, R{{'=', 0, 07777, 0644}}},
};
// Test names come from each case's `name`, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(texts, compile_table, testing::ValuesIn(compile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct apply_case {
    const char* name;
    const char* text;
    uint16_t selector;
    uint16_t creation_mask;
    uint16_t old_mode;
    uint16_t new_mode;
};

void PrintTo(const apply_case& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class apply_table : public testing::TestWithParam<apply_case> {
protected:
    void TearDown() override { crt::umask(0); }
};

TEST_P(apply_table, new_mode) {
    const apply_case& c = GetParam();
    crt::umask(c.creation_mask);
    mode_clause* list = compile_mode(c.text, c.selector);
    ASSERT_NE(list, mode_text_invalid);
    ASSERT_NE(list, mode_memory_exhausted);
    // The failure message calls apply_mode again to show the result in octal.
    EXPECT_EQ(apply_mode(c.old_mode, list), c.new_mode) << std::oct << "got 0" << apply_mode(c.old_mode, list);
    release_mode_clauses(list);
}

// Take "go-o" on 0751. The others' bits, 1, are removed from both group and others: the group's 5
// becomes 4 and the others' 1 becomes 0, giving 0740. Likewise "a+X" adds execute for a directory,
// or when some execute bit is already set, but not for a plain 0644 file.
const apply_case apply_cases[] = {
    {"octal_drops_file_type", "755", no_masking, 0, regular_file | 0644, 0755},
    {"octal_clears_special_bits", "644", no_masking, 0, directory | 07777, 0644},
    {"add_and_remove", "u+rw,go-w", no_masking, 0, regular_file | 0577, 0755},
    {"copy_owner_to_group", "g=u", no_masking, 0, 0750, 0770},
    {"copy_group_to_all", "a=g", no_masking, 0, 04750, 0555},
    {"copy_others_to_owner", "u=o", no_masking, 0, 04604, 0404},
    {"copy_keeps_class_of_target", "go-o", no_masking, 0, 0751, 0740},
    {"copy_sees_earlier_records", "u+x,g=u", no_masking, 0, 0600, 0770},
    {"execute_if_any_plain_file", "a+X", no_masking, 0, regular_file | 0644, 0644},
    {"execute_if_any_some_execute", "a+X", no_masking, 0, regular_file | 0744, 0755},
    {"execute_if_any_directory", "a+X", no_masking, 0, directory | 0644, 0755},
    {"execute_if_any_sees_running_mode", "u+x,a+X", no_masking, 0, regular_file | 0644, 0755},
    {"assign_keeps_other_classes", "o=r", no_masking, 0, 01777, 0774},
    {"assign_alone_clears_all", "=", no_masking, 0, regular_file | 07777, 0},
    {"assign_alone_spares_masked_bits", "=", mask_on_assign, 0600, regular_file | 0777, 0600},
    {"add_without_who_spares_masked_bits", "+w", mask_on_add, 0200, 0444, 0466},
    {"remove_without_who_spares_masked_bits", "-w", mask_on_remove, 0200, 0777, 0755},
    {"operator_without_letters", "u+", no_masking, 0, 0644, 0644},
    {"special_bits", "g+s,o+t", no_masking, 0, 0755, 03755},
    {"all_clears_special_bits", "a=", no_masking, 0, 06755, 0},
};
INSTANTIATE_TEST_SUITE_P(modes, apply_table, testing::ValuesIn(apply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no records, only the permission bits survive, so the directory type bit 0x4000 is dropped.
TEST(apply_mode, null_list_keeps_permission_bits) { EXPECT_EQ(apply_mode(directory | 07755, nullptr), 07755); }

// Returns -1 for empty text, any non-octal character, a sign or whitespace. 010000 is still
// returned here even though it is above 07777, because compile_mode is the one that rejects it.
TEST(read_octal_mode, values) {
    const struct {
        const char* text;
        int32_t value;
    } cases[] = {
        {"", -1},      {"0", 0},      {"755", 0755}, {"00017", 017}, {"10000", 010000},
        {"8", -1},     {"75 ", -1},   {"-1", -1},    {"+7", -1},     {" 7", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(read_octal_mode(c.text), c.value) << '"' << c.text << '"';
    // An overlong text must come out above 07777, not wrap to a small value that compile_mode
    // would accept.
    EXPECT_GT(read_octal_mode("777777777777777777777777777777"), 07777);
}

// Records come from hooks that fail the k-th allocation and count releases.
class exhaustion : public testing::Test {
protected:
    // These are static because the hooks are plain function pointers that cannot capture fixture
    // members.
    static inline int allocations_left = 0;
    static inline std::set<void*> live;
    static inline int released = 0;

    // Lets exactly `allocations_left` calls succeed, then returns nullptr. Every record handed out
    // is tracked in `live`.
    static void* failing_allocator(std::size_t size) {
        if (allocations_left-- <= 0) return nullptr;
        void* record = std::malloc(size);
        live.insert(record);
        return record;
    }
    // erase returns 1 only for a pointer that is still live, which catches double releases and
    // stray pointers.
    static void counting_releaser(void* record) {
        EXPECT_EQ(live.erase(record), 1u) << "released twice or never allocated";
        ++released;
        std::free(record);
    }

    // The hooks are saved here and restored in TearDown so that other tests get the real allocator
    // back.
    void SetUp() override {
        saved_allocator = mode_clause_allocator;
        saved_releaser = mode_clause_releaser;
        mode_clause_allocator = failing_allocator;
        mode_clause_releaser = counting_releaser;
        live.clear();
        released = 0;
    }
    void TearDown() override {
        mode_clause_allocator = saved_allocator;
        mode_clause_releaser = saved_releaser;
    }

    void* (*saved_allocator)(std::size_t) = nullptr;
    void (*saved_releaser)(void*) = nullptr;
};

// For each k, allocation k fails. The k-1 records already built must all be released, with none
// left live.
TEST_F(exhaustion, kth_record_releases_those_built) {
    const char* text = "u+r,g-w,o=x";  // three records
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        live.clear();
        released = 0;
        allocations_left = k - 1;
        EXPECT_EQ(compile_mode(text, no_masking), mode_memory_exhausted);
        EXPECT_TRUE(live.empty());
        EXPECT_EQ(released, k - 1);
    }

    // Three allocations suffice, one per record, and releasing the list frees all of them.
    allocations_left = 3;
    mode_clause* list = compile_mode(text, no_masking);
    ASSERT_NE(list, mode_memory_exhausted);
    ASSERT_NE(list, mode_text_invalid);
    EXPECT_EQ(live.size(), 3u);
    release_mode_clauses(list);
    EXPECT_TRUE(live.empty());
}

// Octal text also allocates its single record, so having no allocations left makes it fail.
TEST_F(exhaustion, octal_record) {
    allocations_left = 0;
    EXPECT_EQ(compile_mode("755", no_masking), mode_memory_exhausted);
}

// The two records for "u+r" and "g-w" are built before "q" is rejected. Both must be released, and
// ten allocations are more than enough.
TEST_F(exhaustion, invalid_text_releases_those_built) {
    allocations_left = 10;
    EXPECT_EQ(compile_mode("u+r,g-w,q", no_masking), mode_text_invalid);
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(released, 2);
}

}  // namespace
