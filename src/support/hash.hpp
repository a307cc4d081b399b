// Private header of qv, not installed.
// The one hash of qv's tables and caches: Fibonacci hashing (a word times 2^64 over the golden
// ratio, whose high bits depend on every bit of the word), a combination of several words, and a
// finaliser for sums of such products. Addresses and ids are far apart in their low bits
// already; the product spreads them over the bits a table takes. Knows nothing of the rest of qv.
//
// Locking: none.
#ifndef QV_INTERNAL_SUPPORT_HASH_HPP
#define QV_INTERNAL_SUPPORT_HASH_HPP

#include <cstdint>

namespace qv::detail {

inline constexpr uint64_t kHashStep = 0x9E3779B97F4A7C15ULL; // 2^64 / the golden ratio

// Its high bits are the ones to take: (spread(word) >> (64 - bits)).
[[gnu::always_inline]] inline constexpr uint64_t spread(uint64_t word) {
    return word * kHashStep;
}

// `value` folded into `hash`, so that the same values in another order hash apart.
inline constexpr uint64_t hash_combine(uint64_t hash, uint64_t value) {
    return hash ^ (value + kHashStep + (hash << 6) + (hash >> 2));
}

// Every bit of `value` moved into every other: for a sum of products, whose low bits would
// depend on few of the words.
inline constexpr uint64_t hash_finish(uint64_t value) {
    value ^= value >> 33;
    value *= 0xFF51AFD7ED558CCDULL;
    value ^= value >> 33;
    value *= 0xC4CEB9FE1A85EC53ULL;
    value ^= value >> 33;
    return value;
}

} // namespace qv::detail

#endif
