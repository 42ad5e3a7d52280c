"""A request of every feature family, shared by the quickstart, the family tests and the family benchmark.

Windows chosen so that every feature has a value on nearly every sampled row (a feature missing on more than
Constants.FEATURE_NAN_LIMIT, 5 %, of a label's in-sample rows is left out of its model). The generated markets
trade in about 7 of every 10 ten-second intervals, and two rules decide what that leaves:
- a window of n merged bars needs ceil(0.9 x n) of them with a value: [1, 60] (six 10-second bars, all six
  needed) would leave the trade open, high and low of "ohlcv" missing on 88 % of the rows;
- with a merge step above 1, a feature of the trade prices of the bar still filling (open, high, low, close) is
  missing until that bar has traded: at a bar's first row, for about one bar in three. Families that read those
  prices ("ohlcv", "high_low_quantile", "high_low_time", "volatility", "fixedstart", "price_hl_volume", and
  "bbo_move", whose mid price may not have moved yet either) use 5-minute bars (merge step 30), whose first
  row is a small share of all rows; 1-minute bars (merge step 6) would leave them missing on about 7 %.
Families of traded amounts, quotes and the order book have values at every merge step.
"""

TRADE, SWAP, SPOT = "Binance_LinearSwap", "Bybit_LinearSwap", "Okex_Spot"

EVERY_FAMILY = {
    "ohlcv": [[30, 1800, TRADE], [30, 3000, TRADE, SWAP]],
    "volume": [[1, 60, TRADE]],
    "volume_spike_ohlcv": [[6, 600, TRADE, SWAP]],
    "price_hl_volume": [[30, 3000, TRADE, SWAP]],
    "directional_volume": [[3, 600, TRADE, SPOT]],
    "count_volume": [[6, 600, TRADE]],
    "kline_engulfing": [[6, 3, 10, TRADE]],
    "spread": [[3, 600, TRADE]],
    "bbo_idq": [[3, 600, TRADE]],
    "bbo_count": [[6, 600, TRADE]],
    "bbo_move": [[30, 3000, TRADE]],
    "ob_volume": [[3, 600, [5, 15, 25], TRADE]],
    "ob_center": [[6, 600, [5, 15, 25], TRADE]],
    "high_low_quantile": [[30, 3000, [0.9, 0.99], TRADE]],
    "high_low_time": [[30, 3000, TRADE]],
    "volatility": [[30, 3000, TRADE]],
    "fixedstart": [[30, TRADE]],
    "rsi": [[6, 14, TRADE]],
    "macd": [[6, 12, 26, 9, TRADE]],
    "price_trend": [[6, 600, TRADE]],
    "price_move_range": [[6, 600, TRADE]],
    "price_volume_corr": [[6, 600, TRADE]],
    "basis": [[6, 600, TRADE, SPOT]],
    "index": [[6, 600, TRADE]],
    "funding_rate": [[6, 600, TRADE]],
    "funding_time": [[TRADE]],
    "time": [[]],
}
