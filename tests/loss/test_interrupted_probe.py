"""A Ctrl-C that lands while the door reads LightGBM's own tables of names and types reaches the caller, and
the next call reads them again: the checks they drive stay on for the rest of the session. One that lands
while the door looks at a value reaches the caller too."""
import subprocess
import sys
import textwrap

import pytest

from parvane._ext import loss

# Run in a fresh interpreter: the tables are read once per process, so only a process that has not read them
# yet can be interrupted while it does.
SCRIPT = textwrap.dedent("""
    import lightgbm
    import lightgbm.basic
    from parvane._ext import loss

    LOSS = {"name": None, "init_method": "analytical", "is_init_score_shared": True, "dof": 5, "fee": 0.0,
            "sensitivity": 1.0}
    TRAINING = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "num_leaves": [15]}

    owner, name = {target}
    real = getattr(owner, name)

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    setattr(owner, name, interrupted)
    try:
        loss.setup_loss(dict(TRAINING), dict(LOSS))
    except KeyboardInterrupt:
        print("interrupt reached the caller")
    setattr(owner, name, real)
    for attempt in range(2):
        try:
            loss.setup_loss(dict(TRAINING), dict(LOSS))
            print("taken")
        except TypeError as err:
            print("refused:", err)
""")


@pytest.mark.parametrize("target", [
    "lightgbm, 'Booster'",                                        # the table of types: a model text loaded
    "lightgbm.basic._ConfigAliases, '_get_all_param_aliases'",    # the table of names and aliases
])
def test_an_interrupt_while_lightgbm_is_probed_reaches_the_caller_and_the_checks_stay_on(target):
    done = subprocess.run([sys.executable, "-c", SCRIPT.replace("{target}", target)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "interrupt reached the caller", done.stdout
    refusal = 'refused: training_sub_params["num_leaves"] must be one number, got [15]'
    assert [line[:len(refusal)] for line in lines[1:]] == [refusal, refusal], done.stdout


class Touchy:
    """A value whose every looked-up attribute raises KeyboardInterrupt, as a Ctrl-C landing in its lookup does."""

    def __getattr__(self, name):
        raise KeyboardInterrupt


def test_an_interrupt_while_the_door_looks_at_a_value_reaches_the_caller():
    # the door asks whether the value is a list of some kind: that question is no place to drop a Ctrl-C
    training = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0, "num_leaves": Touchy()}
    loss_params = {"name": None, "init_method": "analytical", "is_init_score_shared": True, "dof": 5, "fee": 0.0,
                   "sensitivity": 1.0}
    with pytest.raises(KeyboardInterrupt):
        loss.setup_loss(training, loss_params)
