// The expression compiler on arbitrary text. Oracles: an expression printed back and parsed
// again gives the same values (print -> parse round trip), and the compiled vector program,
// derivatives included, gives exactly the values of the node-by-node reference.
#include <cstdint>
#include <string>

#include "expr/derivative.h"
#include "expr/parser.h"
#include "expr/program.h"
#include "fuzz_common.h"

using namespace curvax;

namespace {

// Names match in either case. The indexes are positions shared with the target below: X and Z are
// columns 0 and 1 of a row, A, B and C parameters 0 to 2, in the order of vars and params there. K
// carries its value, 2.5, itself. Another name gets a default Symbol.
expr::Symbol Resolve(std::string_view name) {
    std::string u = expr::UpperCase(name);
    if (u == "X") return {expr::Symbol::Kind::Variable, 0, 0};
    if (u == "Z") return {expr::Symbol::Kind::Variable, 1, 0};
    if (u == "A") return {expr::Symbol::Kind::Parameter, 0, 0};
    if (u == "B") return {expr::Symbol::Kind::Parameter, 1, 0};
    if (u == "C") return {expr::Symbol::Kind::Parameter, 2, 0};
    if (u == "K") return {expr::Symbol::Kind::Constant, 0, 2.5};
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    expr::ExpressionPool pool;
    expr::ParseResult r = expr::ParseExpression(text, pool, Resolve);
    if (!r.ok) {
        // Columns count from 1 and may point one past the end: 5 bytes of text allow 1 to 6.
        fuzz::Check(!r.error.empty() && r.error_column >= 1 && r.error_column <= static_cast<int>(size) + 1);
        return 0;
    }
    const std::vector<std::string> vars{"x", "z"}, params{"a", "b", "c"};
    // Each point is x, z, a, b, c, so pt serves as the row and pt + 2 as the parameters.
    const double points[][5] = {{0.7, -1.3, 1.1, 0.4, -2.0}, {2.0, 0.5, -0.3, 3.0, 0.9}, {0, 0, 0, 0, 0}};

    // Print -> parse.
    std::string printed = pool.ToText(r.root, vars, params);
    expr::ExpressionPool again;
    expr::ParseResult r2 = expr::ParseExpression(printed, again, Resolve);
    // Printed text can outgrow the input, so the length and nesting limits are the two refusals
    // accepted here.
    fuzz::Check(r2.ok || r2.error.find("too long") != std::string::npos ||
                r2.error.find("nested too deeply") != std::string::npos);
    if (r2.ok)
        for (const auto& pt : points)
            fuzz::Check(
                fuzz::Same(fuzz::Reference(pool, r.root, pt + 2, pt), fuzz::Reference(again, r2.root, pt + 2, pt)));

    // Compiled form, derivatives included.
    if (pool[r.root].height > 400) return 0;  // keep each input quick
    // Output 0 is the expression, 1 to 3 its derivatives by a, b and c. Their nodes join the same
    // pool, so the program is built after them.
    std::vector<expr::NodeId> outputs{r.root};
    for (int p = 0; p < 3; ++p) outputs.push_back(expr::Derivative(pool, r.root, p));
    expr::Program prog(pool, outputs, 3);
    // Not a multiple of kBlock, so a partial block gets evaluated too.
    const std::size_t n = expr::Program::kBlock + 5;
    std::vector<double> x(n), z(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = -3 + 0.023 * static_cast<double>(i), z[i] = 0.5 * std::cos(static_cast<double>(i));
    const double* cols[] = {x.data(), z.data()};
    const double theta[] = {1.3, -0.6, 0.25};
    std::vector<double> uniforms(prog.NumUniforms()), scratch(prog.ScratchSize());
    prog.ComputeUniforms(theta, uniforms.data());
    std::vector<std::vector<double>> out(outputs.size(), std::vector<double>(n));
    std::vector<double*> ptrs;
    for (auto& o : out) ptrs.push_back(o.data());
    prog.Evaluate(cols, 0, n, uniforms.data(), scratch.data(), ptrs.data());
    // Every seventh case is compared, as each Reference call walks all the nodes up to its root.
    for (std::size_t i = 0; i < n; i += 7) {
        double row[] = {x[i], z[i]};
        for (std::size_t k = 0; k < outputs.size(); ++k)
            fuzz::Check(fuzz::Same(out[k][i], fuzz::Reference(pool, outputs[k], theta, row)));
    }
    return 0;
}
