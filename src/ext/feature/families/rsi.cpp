// rsi: the share of the window's mean gain of the mid price in its mean gain plus mean loss (rsi0),
// and the same from the gain per rising bar and the loss per falling bar (rsi1). The window is
// signal_step merged bars, given directly.
#include "feature/family.hpp"

namespace {

using namespace pv::feature::family;
using namespace pv::feature::family::lb;

void rsi_recipe(Builder& b) {
    X mopen = b.merged("mopen"), mclose = b.merged("mclose");
    X cmopen = b.current("mopen"), cmclose = b.current("mclose");
    X ret = log(mclose / mopen), cret = log(cmclose / cmopen);
    // Strict comparisons: a flat bar neither rises nor falls, a missing one is 0 in both.
    X zero = b.constant(py::int_(0));
    X up = ret > zero, down = ret < zero, cup = cret > zero, cdown = cret < zero;
    X up_count = b.mean(up, cup);
    X down_count = b.mean(down, cdown);
    X total_up = b.mean(ret * up, cret * cup);
    X total_down = b.constant(py::int_(-1)) * b.mean(ret * down, cret * cdown);
    b.output("rsi0", Tail::T, total_up / (total_up + total_down));
    // 1e-9 keeps a window without rising (falling) bars at 0 instead of 0 / 0.
    X tiny = b.constant(py::float_(1e-9));
    X gain = total_up / (up_count + tiny);
    b.output("rsi1", Tail::T, gain / (total_up / (up_count + tiny) + total_down / (down_count + tiny)));
}

const Family kRsi{"rsi", {merge_step(), bars("signal_step"), market()}, rsi_recipe, C(ss())};

}  // namespace

PV_FAMILY(kRsi);
