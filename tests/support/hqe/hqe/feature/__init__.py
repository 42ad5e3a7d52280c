"""The engine's feature API: expressions, feature plans and the interval simulation."""

from . import expr
from .plan import FeatureFactory, FeaturePlan, make_feature_plan
from .sim import SimResult, run_interval_sim

__all__ = ["expr", "FeatureFactory", "FeaturePlan", "make_feature_plan", "run_interval_sim", "SimResult"]
