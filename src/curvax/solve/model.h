// A fitted model in compiled form: the function, its derivative with respect to every parameter
// (symbolic, from the expression), and two programs over the data, one for the value alone
// (trial steps) and one for value and derivatives (each new linearization).
#pragma once

#include <string>
#include <vector>

#include "expr/expression.h"
#include "expr/parser.h"
#include "expr/program.h"

namespace curvax::solve {

struct CompiledModel {
    expr::ExpressionPool pool;
    expr::NodeId function = expr::kNoNode;
    std::vector<expr::NodeId> derivatives;  // one per parameter
    expr::Program value_program;            // outputs: f
    expr::Program full_program;             // outputs: f, df/dp1, ..., df/dpP
    // Second derivatives d2f/dpj dpk for j <= k, row by row, and their program (outputs: f and
    // these); for Newton steps near the solution, where J'J alone converges slowly.
    std::vector<expr::NodeId> second_derivatives;
    expr::Program second_program;
    // All of them in one (outputs: f, the derivatives, the second derivatives): the Newton
    // steps' linearization and curvature from one pass over the data.
    expr::Program newton_program;
    std::vector<bool> linear;       // parameters in which f is affine
    std::vector<bool> uses_column;  // data columns that f reads
    int num_params = 0;
    int num_columns = 0;
};

struct ModelBuild {
    bool ok = false;
    std::string error;
    int error_column = 0;
};

// Parses `text` with `resolve` and compiles it for num_params parameters over num_columns columns.
ModelBuild BuildModel(const std::string& text, const expr::SymbolResolver& resolve, int num_params, int num_columns,
                      CompiledModel* model);

}  // namespace curvax::solve
