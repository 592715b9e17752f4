#pragma once
// Counts every call of the global operator new in the test program, to show that a processor's
// block processing allocates nothing.
#include <cstdint>

namespace morva::test {

std::uint64_t allocation_count();

}  // namespace morva::test
