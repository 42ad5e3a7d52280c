// The feature parameters of a date's feature stage, bound by name through their
// schema: the request's families and their parameters, the selector and the
// engine check are settled before any feature is computed.
#pragma once

#include "py/schema.hpp"

#include <string>
#include <vector>

namespace pv::feature_params {

struct FeatureParams {
    py::object features, selector, is_validating, date;
};

FeatureParams bind(py::handle params);

// The name of a family's method of one form: "add_" + str(family) + "_" +
// str(suffix), a Python text made whole (a NUL in the family's name stays in
// it, so the name looked up is never a shorter one's).
py::str family_method(py::handle family, py::handle suffix);

// The declared families' names, joined by ", " (for messages).
std::string known_families();

// "<Exchange>_<Market>" with a known exchange and market, else ValueError naming
// the place and listing the known names (a text that is no exchange-market at
// all: TypeError).
void check_exchange_market(const pv::schema::Path& at, py::handle value);

// A market a feature request reads: the place of a market parameter of a
// declared family and its value. An optional reference market given as a false
// value reads none and is left out; so are families a caller added.
struct MarketUse {
    pv::schema::Path at;
    py::object market;
};

// Every market the request `features` (checked by its schema) reads, in
// request order.
std::vector<MarketUse> request_markets(py::handle features);

}  // namespace pv::feature_params
