#include "support/chain_fixtures.hpp"

namespace morva::test {

ReferenceSpectrum sloped_reference(double first_db, double step_db) {
  ReferenceSpectrum reference;
  for (std::size_t b = 0; b < kThirdOctaveBands; ++b)
    reference.levels_db[b] = first_db + step_db * static_cast<double>(b);
  reference.selection = SpectrumSelection{-20.0, 30.0, 30.0, 40.0, SelectionMode::drop, false, false};
  return reference;
}

}  // namespace morva::test
