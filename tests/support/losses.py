"""The custom losses as the module's loss table gives them, so that a loss added to the table is in every
test and benchmark that goes over all of them."""

import inspect
import re

from parvane._ext import loss

# typical settings, by the name of the constructor's parameter
SETTINGS = {"dof": 3.5, "fee": 0.1, "sensitivity": 2.0}


def loss_names():
    """The custom losses' names in table order, from the factory's own refusal text."""
    try:
        loss.setup_loss({"objective": "regression", "alpha": 0.9, "fair_c": 1.0},
                        {"name": "?", "init_method": "", "is_init_score_shared": True, "dof": 4.0, "fee": 0.0,
                         "sensitivity": 1.0})
    except ValueError as err:
        listed = re.fullmatch(r"only support (.*) and (\w+)", str(err))
        assert listed, err
        return listed.group(1).split(", ") + [listed.group(2)]
    raise AssertionError("the factory took an unknown loss name")


def loss_classes():
    """{name: class} of every custom loss: the table places the classes on the submodule in its own order."""
    classes = [c for c in vars(loss).values()
               if isinstance(c, type) and issubclass(c, loss.Loss) and c not in (loss.Loss, loss.BuiltinLoss)]
    names = loss_names()
    assert len(names) == len(classes), (names, classes)
    return dict(zip(names, classes))


def custom_losses(init_method="analytical", is_init_score_shared=True, **settings):
    """Every custom loss with typical settings (``settings`` replaces some), by name."""
    values = dict(SETTINGS, **settings)
    out = {}
    for name, cls in loss_classes().items():
        extra = list(inspect.signature(cls.__init__).parameters)[4:]
        out[name] = cls(name, init_method, is_init_score_shared, *(values[p] for p in extra))
    return out


def position_losses():
    """The names of the losses with one output, a position (their closed form is the pnl family's)."""
    return [name for name, obj in custom_losses().items() if obj.pred_count == 1]
