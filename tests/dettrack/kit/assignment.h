// Minimum-cost assignment (shortest augmenting paths, O(n^3)) for the test
// kit and the benchmark: independent of the library's own solver.
#pragma once

#include <vector>

// cost[r][c]; returns for every row its column or -1 (rows > cols leave some
// rows unassigned).
std::vector<int> MinCostAssign(const std::vector<std::vector<double>> &cost);
