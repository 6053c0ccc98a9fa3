// Shared by the curvax fuzz targets: a reference evaluation of an expression node by node, and
// a comparison that treats two NaNs as equal.
#pragma once

#include <cmath>
#include <cstdlib>
#include <vector>

#include "expr/expression.h"

namespace curvax::fuzz {

inline double Reference(const expr::ExpressionPool& pool, expr::NodeId root, const double* params, const double* row) {
    std::vector<double> v(static_cast<std::size_t>(root) + 1);
    for (expr::NodeId id = 0; id <= root; ++id) {
        const expr::Node& n = pool[id];
        double a = n.a != expr::kNoNode ? v[static_cast<std::size_t>(n.a)] : 0;
        double b = n.b != expr::kNoNode ? v[static_cast<std::size_t>(n.b)] : 0;
        v[static_cast<std::size_t>(id)] = n.op == expr::Op::Constant    ? n.value
                                          : n.op == expr::Op::Variable  ? row[n.index]
                                          : n.op == expr::Op::Parameter ? params[n.index]
                                                                        : expr::Apply(n.op, a, b, n.index);
    }
    return v[static_cast<std::size_t>(root)];
}

inline bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

inline void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace curvax::fuzz
