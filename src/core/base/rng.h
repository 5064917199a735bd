// Random-generator interface: the source of every random tensor. Concrete generators are created for
// their own type and held through shared pointers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class RNG {
public:
    // Resets the generator to the state that the seed defines.
    virtual void manual_seed(uint64_t seed) = 0;
    // n standard-normal samples (mean 0, standard deviation 1), continuing the generator's sequence.
    virtual std::vector<float> randn(uint32_t n) = 0;
    // A new generator of the same concrete type holding a copy of the state.
    virtual std::shared_ptr<RNG> clone() const = 0;

protected:
    // Not virtual: generators are only ever destroyed through a pointer to their own type
    // (std::shared_ptr keeps the deleter of the type it was made for).
    RNG()                      = default;
    RNG(const RNG&)            = default;
    RNG& operator=(const RNG&) = default;
    ~RNG()                     = default;
};
