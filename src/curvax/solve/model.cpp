/*
 * Turns model text into a CompiledModel: the text is parsed into the model's own pool,
 * differentiated symbolically once and then a second time, and compiled into four programs that
 * differ only in their outputs. Each stage uses nodes made by the one before, so the order is
 * fixed, and a parse error returns before any derivative or program exists.
 */
#include "solve/model.h"

#include "expr/derivative.h"

namespace curvax::solve {

ModelBuild BuildModel(const std::string& text, const expr::SymbolResolver& resolve, int num_params, int num_columns,
                      CompiledModel* model) {
    ModelBuild build;
    *model = CompiledModel{};
    model->num_params = num_params;
    model->num_columns = num_columns;
    auto parsed = expr::ParseExpression(text, model->pool, resolve);
    if (!parsed.ok) {
        build.error = parsed.error;
        build.error_column = parsed.error_column;
        return build;
    }
    model->function = parsed.root;
    for (int p = 0; p < num_params; ++p) model->derivatives.push_back(expr::Derivative(model->pool, parsed.root, p));
    model->linear = expr::LinearParameters(model->pool, model->derivatives);

    model->uses_column.assign(static_cast<std::size_t>(num_columns), false);
    // The pool by now holds the derivatives' nodes too, so only nodes reachable from the
    // function's root may mark a column as read.
    const std::vector<bool> reached = model->pool.ReachableFrom(parsed.root);
    for (std::size_t id = 0; id < reached.size(); ++id) {
        const expr::Node& n = model->pool[static_cast<expr::NodeId>(id)];
        if (reached[id] && n.op == expr::Op::Variable && n.index >= 0 && n.index < num_columns)
            model->uses_column[static_cast<std::size_t>(n.index)] = true;
    }

    model->value_program = expr::Program(model->pool, {parsed.root}, num_params);
    std::vector<expr::NodeId> outputs{parsed.root};
    outputs.insert(outputs.end(), model->derivatives.begin(), model->derivatives.end());
    model->full_program = expr::Program(model->pool, outputs, num_params);
    std::vector<expr::NodeId> second{parsed.root};
    // Pairs run row by row with j <= k: three parameters give (0,0), (0,1), (0,2), (1,1), (1,2),
    // (2,2). Problem's curvature sums are indexed in this same order.
    for (int j = 0; j < num_params; ++j)
        for (int k = j; k < num_params; ++k) {
            expr::NodeId d = expr::Derivative(model->pool, model->derivatives[static_cast<std::size_t>(j)], k);
            model->second_derivatives.push_back(d);
            second.push_back(d);
        }
    model->second_program = expr::Program(model->pool, second, num_params);
    // Second derivative number k becomes output num_params + 1 + k, the position LinearizePass
    // fills in.
    std::vector<expr::NodeId> newton = outputs;
    newton.insert(newton.end(), model->second_derivatives.begin(), model->second_derivatives.end());
    model->newton_program = expr::Program(model->pool, newton, num_params);
    build.ok = true;
    return build;
}

}  // namespace curvax::solve
