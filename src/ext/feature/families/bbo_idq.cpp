// bbo_idq: the imbalance of the best-level queue changes over the window.
// Declared with its keys and look-back rule; its table and expression forms
// are not built yet.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void recipe(Builder& b) {
    b.output("imbalance", Tail::T);
}

const Family kBboIdq{"bbo_idq", {merge_step(), seconds(), market()}, recipe, C(ss())};

}  // namespace

PV_FAMILY_LOOK_BACK("bbo_idq", kBboIdq);
