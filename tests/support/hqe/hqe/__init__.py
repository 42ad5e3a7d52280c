"""Test stand-in for the maker's expression engine `hqe` (not installable here).

Only the surface the library calls is provided (`hqe.feature`: `expr.Literal`,
`expr.Ops`, `FeatureFactory`, `make_feature_plan`, `run_interval_sim`, the
plan's `save_to_file`). Unlike a mock, it evaluates the expressions over the
raw bars it is given, using the library's own merged-bar and rolling-statistics
classes, so a test can compare each family's expression form with its table
form.

This directory is put on `sys.path` only by the tests that want the engine
path: while `hqe` is importable, every feature stage takes that path.
"""
