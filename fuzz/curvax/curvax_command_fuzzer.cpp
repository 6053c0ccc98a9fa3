// The command file parser on arbitrary bytes. Beyond not crashing: a file without fatal faults
// is consistent (data columns of one length, the dependent variable among the variables, every
// parameter used), and its function compiles and evaluates on the data exactly as the
// node-by-node reference does.
#include <cstdint>
#include <string_view>

#include "command/command_file.h"
#include "expr/derivative.h"
#include "expr/parser.h"
#include "expr/program.h"
#include "fuzz_common.h"

using namespace curvax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The shift binds before the comparison, so inputs up to and including 65536 bytes are parsed.
    if (size > 1 << 16) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    command::CommandFile f = command::ParseCommandFile(text);
    // Checked before the fatal exit, so the diagnostics of rejected files have to be well formed
    // too.
    for (const auto& d : f.diagnostics) fuzz::Check(!d.message.empty() && d.line >= 0);
    if (f.HasFatal()) return 0;
    const std::size_t nvars = f.variables.size();
    // The column is tested for being negative before the cast, which would turn -1 into a huge
    // index.
    fuzz::Check(nvars > 0 && f.dependent_column >= 0 && static_cast<std::size_t>(f.dependent_column) < nvars);
    fuzz::Check(f.data.columns.size() == nvars && f.data.lows.size() == nvars);
    for (const auto& c : f.data.columns) fuzz::Check(c.size() == f.data.NumCases());
    // A NaN tolerance fails here as well, since both comparisons with it are false.
    fuzz::Check(!f.parameters.empty() && f.tolerance > 0 && f.tolerance < 1 && f.iterations >= 1);

    expr::ExpressionPool pool;
    // Looks names up without regard to case, variables first, then parameters, then constants. The
    // index it returns is the position in f.variables or f.parameters, and cols, row and params
    // below are filled in that same order. A constant carries its value instead, and an unknown
    // name gives a default Symbol.
    auto resolve = [&](std::string_view name) {
        std::string u = expr::UpperCase(name);
        for (std::size_t k = 0; k < nvars; ++k)
            if (expr::UpperCase(f.variables[k]) == u)
                return expr::Symbol{expr::Symbol::Kind::Variable, static_cast<int>(k), 0};
        for (std::size_t k = 0; k < f.parameters.size(); ++k)
            if (expr::UpperCase(f.parameters[k].name) == u)
                return expr::Symbol{expr::Symbol::Kind::Parameter, static_cast<int>(k), 0};
        for (const auto& c : f.constants)
            if (expr::UpperCase(c.name) == u) return expr::Symbol{expr::Symbol::Kind::Constant, 0, c.value};
        return expr::Symbol{};
    };
    expr::ParseResult r = expr::ParseExpression(f.function_text, pool, resolve);
    fuzz::Check(r.ok);  // the parser accepted the file, so the function parses
    const int np = static_cast<int>(f.parameters.size());
    std::vector<expr::NodeId> outputs{r.root};
    // Output 0 is the function, and output p + 1 its derivative by parameter p. At most eight
    // derivatives are taken, which bounds the work per input; the nodes go into the pool that
    // already holds the function.
    for (int p = 0; p < np && p < 8; ++p) outputs.push_back(expr::Derivative(pool, r.root, p));
    expr::Program prog(pool, outputs, np);
    std::vector<double> params(static_cast<std::size_t>(np));
    // A parameter without a start value gets 1.0, so that every slot is defined.
    for (int p = 0; p < np; ++p)
        params[static_cast<std::size_t>(p)] = f.parameters[static_cast<std::size_t>(p)].has_start
                                                  ? f.parameters[static_cast<std::size_t>(p)].start
                                                  : 1.0;
    // The reference walks the tree for each case and output, so 300 cases and nine outputs mean at
    // most 2700 walks.
    const std::size_t n = std::min<std::size_t>(f.data.NumCases(), 300);
    if (n == 0) return 0;
    std::vector<const double*> cols;
    for (const auto& c : f.data.columns) cols.push_back(c.data());
    std::vector<double> uniforms(prog.NumUniforms()), scratch(prog.ScratchSize());
    // Has to come before Evaluate, which reads these values; they are computed from the parameters
    // alone, once for all cases.
    prog.ComputeUniforms(params.data(), uniforms.data());
    std::vector<std::vector<double>> out(outputs.size(), std::vector<double>(n));
    std::vector<double*> ptrs;
    // The pointers are taken once out has its final size, and stay good because nothing is resized
    // afterwards.
    for (auto& o : out) ptrs.push_back(o.data());
    prog.Evaluate(cols.data(), 0, n, uniforms.data(), scratch.data(), ptrs.data());
    std::vector<double> row(nvars);
    for (std::size_t i = 0; i < n; ++i) {
        // The program reads whole columns but the reference takes one case, so case i is gathered
        // across the columns.
        for (std::size_t v = 0; v < nvars; ++v) row[v] = f.data.columns[v][i];
        for (std::size_t k = 0; k < outputs.size(); ++k)
            fuzz::Check(fuzz::Same(out[k][i], fuzz::Reference(pool, outputs[k], params.data(), row.data())));
    }
    return 0;
}
