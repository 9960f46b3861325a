#pragma once

#include <string_view>

namespace tolvet {

// Today's budget after the human approves a "budget" petition, with `spent` and `budget` today's
// figures and `daily` the settings' daily budget. A reply that is a plain positive amount (blanks
// and leading "$" signs removed; digits with at most one decimal point) sets the budget to it when
// it is above what is spent, else adds it; any other reply adds half the daily budget. The result
// is always a finite number at least one cent above what is spent.
double raised_budget(double spent, double budget, double daily, std::string_view reply);

}  // namespace tolvet
