// The exchanges and markets the system knows, with the short names the
// feature columns carry ("Binance_LinearSwap" -> "Bi_Sw"). The data feeds name
// them and the features spell them, so both read them from here. Python-free.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv::markets {

struct Known {
    std::string_view name;   // as in file names and feature requests
    std::string_view brief;  // as in feature column names
};

inline constexpr Known kExchanges[] = {{"Binance", "Bi"}, {"Bybit", "By"}, {"Okex", "Ok"}};
inline constexpr Known kMarkets[] = {{"LinearSwap", "Sw"}, {"Spot", "Sp"}};

// The names alone, in their order.
inline std::vector<std::string> names_of(std::span<const Known> known) {
    std::vector<std::string> out;
    for (const Known& k : known) out.emplace_back(k.name);
    return out;
}

inline const std::vector<std::string>& exchanges() {
    static const std::vector<std::string> names = names_of(kExchanges);
    return names;
}

inline const std::vector<std::string>& markets() {
    static const std::vector<std::string> names = names_of(kMarkets);
    return names;
}

}  // namespace pv::markets
