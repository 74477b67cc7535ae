// Little-endian fields of alignment 1, so a struct of them can be laid over a
// sector or a DOS table without padding.
#pragma once
#include <cstdint>
#include <cstring>

namespace dos {

template <typename T>
class le_field {
    static_assert(sizeof(T) == 2 || sizeof(T) == 4);
    uint8_t bytes_[sizeof(T)];

public:
    le_field() = default;
    le_field(T value) { set(value); }
    T get() const {
        T value = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) value |= T(T(bytes_[i]) << (8 * i));
        return value;
    }
    void set(T value) {
        for (unsigned i = 0; i < sizeof(T); ++i) bytes_[i] = uint8_t(value >> (8 * i));
    }
    operator T() const { return get(); }
    le_field& operator=(T value) {
        set(value);
        return *this;
    }
};

using le16 = le_field<uint16_t>;
using le32 = le_field<uint32_t>;
static_assert(sizeof(le16) == 2 && alignof(le16) == 1);
static_assert(sizeof(le32) == 4 && alignof(le32) == 1);

// A DOS far pointer as it lies in memory: offset word, then segment word.
struct far_ptr {
    le16 offset;
    le16 segment;
};
static_assert(sizeof(far_ptr) == 4);

inline uint16_t load_le16(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint16_t(b[0] | (b[1] << 8));
}
inline uint32_t load_le32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline void store_le16(void* p, uint16_t v) {
    uint8_t* b = static_cast<uint8_t*>(p);
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}

}  // namespace dos
