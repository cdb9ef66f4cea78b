// The card-number mask's microbenchmarks for one version of the mask. The
// comparison program builds this file twice: once with the mask of the
// sources, once with an earlier one renamed TCardNumberMaskBefore, so that
// both run in one program, their rounds interleaved.
#include "foundation/CardNumberMask.h"

#include "bench/MaskBench.h"

namespace {

using kxbench::MaskArbitrary;
using kxbench::MaskPacked;
using kxbench::MaskText;

BENCHMARK_TEMPLATE(MaskArbitrary, TCardNumberMask)->Name("Arbitrary/" KX_MASK_VERSION)->Arg(4096);
BENCHMARK_TEMPLATE(MaskPacked, TCardNumberMask)->Name("Packed/" KX_MASK_VERSION);
BENCHMARK_TEMPLATE(MaskText, TCardNumberMask)->Name("Text/" KX_MASK_VERSION);

}  // namespace
