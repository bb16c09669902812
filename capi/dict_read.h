// Reading several keys of a dictionary in one walk over its items.
#pragma once
#include "capi/ref.h"

namespace zorvan {

// Several keys of an exact dict read in one walk over its items instead of
// a lookup each. Only for a dict whose keys are all exact str: then every
// lookup of one of our (str) names compares str with str, runs no code and
// finds the entry whose key equals the name, which is what matching the
// walked keys by equality finds. Fills out[j] with the value of names[j]
// (a reference of its own; empty where absent). False, with nothing kept,
// when the dict is not such a dict.
bool read_all(PyObject* dict, PyObject* const* names, int n, Ref* out) noexcept;

}  // namespace zorvan
