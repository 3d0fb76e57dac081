/*
 * Solves the assignment by placing one row at a time, keeping row potentials u and column
 * potentials v so that the reduced costs of placed rows stay non-negative. A new row may push
 * earlier rows to other columns along the cheapest chain. Every row of cost needs as many entries
 * as the first, all finite.
 */
#include "assignment.h"

#include <algorithm>
#include <limits>

std::vector<int> MinCostAssign(const std::vector<std::vector<double>> &cost)
{
    const int rows = int(cost.size());
    const int cols = rows ? int(cost[0].size()) : 0;
    std::vector<int> result(size_t(rows), -1);
    if (rows == 0 || cols == 0)
        return result;
    // Square n x n with zero filler; 1-based potentials as in the classic form.
    const int n = std::max(rows, cols);
    auto a = [&](int i, int j) { return (i < rows && j < cols) ? cost[size_t(i)][size_t(j)] : 0.0; };
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> u(size_t(n) + 1), v(size_t(n) + 1);
    std::vector<int> p(size_t(n) + 1), way(size_t(n) + 1);
    for (int i = 1; i <= n; i++) {
        // p[j] is the row that holds column j, 0 while it is free; column 0 holds the row being
        // placed.
        p[0] = i;
        int j0 = 0;
        std::vector<double> minv(size_t(n) + 1, inf);
        std::vector<char> used(size_t(n) + 1, 0);
        do {
            used[size_t(j0)] = 1;
            const int i0 = p[size_t(j0)];
            double delta = inf;
            int j1 = 0;
            for (int j = 1; j <= n; j++) {
                if (used[size_t(j)])
                    continue;
                const double cur = a(i0 - 1, j - 1) - u[size_t(i0)] - v[size_t(j)];
                if (cur < minv[size_t(j)]) {
                    minv[size_t(j)] = cur;
                    way[size_t(j)] = j0;
                }
                if (minv[size_t(j)] < delta) {
                    delta = minv[size_t(j)];
                    j1 = j;
                }
            }
            for (int j = 0; j <= n; j++) {
                if (used[size_t(j)]) {
                    u[size_t(p[size_t(j)])] += delta;
                    v[size_t(j)] -= delta;
                } else {
                    minv[size_t(j)] -= delta;
                }
            }
            j0 = j1;
        } while (p[size_t(j0)] != 0);
        // Each column on the path takes the row of the column before it. With costs {1, 2} and {1,
        // 5}, row 2 gets column 1 and row 1 moves to column 2: total 3, not 6.
        do {
            const int j1 = way[size_t(j0)];
            p[size_t(j0)] = p[size_t(j1)];
            j0 = j1;
        } while (j0);
    }
    for (int j = 1; j <= n; j++) {
        const int i = p[size_t(j)] - 1;
        if (i >= 0 && i < rows && j - 1 < cols)
            result[size_t(i)] = j - 1;
    }
    return result;
}
