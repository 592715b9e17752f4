#pragma once
// Records the chain's tests share.
#include "core/chain/plan.hpp"

namespace morva::test {

// A reference balance falling (or rising) by `step_db` a band from `first_db`, measured on 30 s of drop frames.
ReferenceSpectrum sloped_reference(double first_db, double step_db);

}  // namespace morva::test
