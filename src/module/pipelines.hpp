// Per-pair pipelines behind the batch functions and thumbnail(): fixed
// sequences of engine calls over one pair of PNGs. No Python here: they run
// without the interpreter lock, as pool tasks.
#pragma once
