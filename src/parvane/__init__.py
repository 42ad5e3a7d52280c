"""parvane: short-horizon trading signals on crypto markets. The system lives in ``parvane._ext``."""
