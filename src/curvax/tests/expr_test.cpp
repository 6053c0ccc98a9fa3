// The expression compiler: parsing (precedence, errors with columns), the symbolic derivative of
// every rule against central differences, linear-parameter detection, and the compiled vector
// program against the node-by-node reference evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "expr/derivative.h"
#include "expr/parser.h"
#include "expr/program.h"
#include "expr/vector_math.h"

namespace curvax::expr {
namespace {

// Variables x, z (columns 0, 1); parameters a, b, c (0, 1, 2); constant K = 3.
Symbol Resolve(std::string_view name) {
    // The test's names are matched without regard to case. A name not listed gives a default
    // Symbol, which the parser then reports as unknown: the "a*q" case depends on that. PI is not
    // listed either, so "pi" gets its value from the parser itself.
    std::string u = UpperCase(name);
    if (u == "X") return {Symbol::Kind::Variable, 0, 0};
    if (u == "Z") return {Symbol::Kind::Variable, 1, 0};
    if (u == "A") return {Symbol::Kind::Parameter, 0, 0};
    if (u == "B") return {Symbol::Kind::Parameter, 1, 0};
    if (u == "C") return {Symbol::Kind::Parameter, 2, 0};
    if (u == "K") return {Symbol::Kind::Constant, 0, 3.0};
    return {};
}

// The caller passes a parsed or derived root. Nodes below root that it does not use are evaluated
// too, and their values are simply never read.
double Eval(const ExpressionPool& pool, NodeId root, const double* params, const double* row) {
    // Reference: node by node, in order.
    std::vector<double> v(static_cast<std::size_t>(root) + 1);
    // Ascending ids are enough because operands are created before the node that uses them, so v
    // already holds their values. An operand with a higher id would be read as 0 or past the end
    // of v.
    for (NodeId id = 0; id <= root; ++id) {
        const Node& n = pool[id];
        // Leaves and one-operand nodes carry kNoNode, which must not index v; 0 takes the place of
        // the absent operand.
        double a = n.a != kNoNode ? v[static_cast<std::size_t>(n.a)] : 0,
               b = n.b != kNoNode ? v[static_cast<std::size_t>(n.b)] : 0;
        v[static_cast<std::size_t>(id)] = n.op == Op::Constant    ? n.value
                                          : n.op == Op::Variable  ? row[n.index]
                                          : n.op == Op::Parameter ? params[n.index]
                                                                  : Apply(n.op, a, b, n.index);
    }
    return v[static_cast<std::size_t>(root)];
}

// EXPECT and not ASSERT, because ASSERT needs a function returning void. After a failed parse the
// calling test therefore goes on with whatever root came back.
NodeId ParseOk(ExpressionPool& pool, const std::string& text) {
    ParseResult r = ParseExpression(text, pool, Resolve);
    EXPECT_TRUE(r.ok) << text << ": " << r.error;
    return r.root;
}

// The expected values pin the binding rules. "-x^2" is -(2^2) = -4, "2**3**2" groups from the
// right as 2^9 = 512, and "x/z/a" groups from the left as (2/-1)/0.5 = -4.
TEST(Parser, PrecedenceAndForms) {
    struct Case {
        const char* text;
        double expected;  // at x = 2, z = -1, a = 0.5, b = 3, c = -2
    };
    // clang-format off
    const Case cases[] = {
        {"-x^2", -4},            {"(-x)^2", 4},           {"2^-1", 0.5},          {"2**3**2", 512},
        {"a*-b", -1.5},          {"x-z-a", 2.5},          {"x/z/a", -4},          {"[x+1]*2", 6},
        {"K*x", 6},              {"pi", M_PI},            {"PI*0+exp(1)", M_E},   {"1E-3*1000", 1},
        {".5+2.", 2.5},          {"log10(100)", 2},       {"log(exp(b))", 3},     {"sqrt(x*8)", 4},
        {"abs(z)+atan(0)", 1},   {"tanh(0)+cosh(0)", 1},  {"x^0.5", std::sqrt(2.0)}, {"x^(1/2)*0+1", 1},
        {"2*E", 0},              {"+x", 2},               {"3 * ( x + z )", 3},   {"x**-2", 0.25},
    };
    // clang-format on
    const double params[] = {0.5, 3, -2};
    const double row[] = {2, -1};
    for (const Case& c : cases) {
        ExpressionPool pool;
        // E is made a constant of value 0 to tell its two uses apart: "2*E" must look the name up
        // and give 0, while the E in "1E-3*1000" must stay part of the number and give 1.
        Symbol e_is_zero{Symbol::Kind::Constant, 0, 0.0};
        auto r = ParseExpression(c.text, pool,
                                 [&](std::string_view n) { return UpperCase(n) == "E" ? e_is_zero : Resolve(n); });
        ASSERT_TRUE(r.ok) << c.text << ": " << r.error;
        // The tolerance is absolute. At the largest value, 512, neighbouring doubles lie about
        // 1.1e-13 apart, so a few roundings still pass.
        EXPECT_NEAR(Eval(pool, r.root, params, row), c.expected, 1e-12) << c.text;
    }
}

// Columns count from 1. Text that ends too early is reported one past its last character, so "a +"
// gives 4 and "(a+x" gives 5. A bad number or a function without parentheses is reported where the
// word starts.
TEST(Parser, ErrorsNameTheProblemAndColumn) {
    struct Case {
        const char* text;
        const char* message_part;
        int column;
    };
    // clang-format off
    const Case cases[] = {
        {"a +",        "missing at the end",                 4},
        {"a b",        "operator is missing",                3},
        {"foo(x)",     "unknown function \"foo\"",           1},
        {"a*q",        "\"q\" is neither a variable, a parameter nor a constant", 3},
        {"(a+x",       "closing \")\" is missing",           5},
        {"a+x)",       "unmatched \")\"",                    4},
        {"exp x",      "needs its argument in parentheses", 1},
        {"1.2.3*x",    "neither a number nor a name",        1},
        {"2E*x",       "neither a number nor a name",        1},
        {"a*%",        "unexpected character \"%\"",         3},
        {"",           "empty",                              1},
        {"a*(b)(x)",   "operator is missing",                6},
        {"x(2)",       "operator is missing between",        2},
        {"1e999*x",    "out of range",                       1},
    };
    // clang-format on
    for (const Case& c : cases) {
        ExpressionPool pool;
        ParseResult r = ParseExpression(c.text, pool, Resolve);
        ASSERT_FALSE(r.ok) << c.text;
        // A fragment is compared, not the whole message, so the wording around it can change
        // without breaking the test.
        EXPECT_NE(r.error.find(c.message_part), std::string::npos) << c.text << ": " << r.error;
        EXPECT_EQ(r.error_column, c.column) << c.text << ": " << r.error;
    }
}

// Both texts are well formed, so a refusal can come only from a limit on size or depth. One nests
// 5000 parentheses around a single x; the other has no parentheses but 20000 additions in a row.
TEST(Parser, DeepOrLongExpressionsAreRefusedNotOverflowed) {
    std::string nested(5000, '(');
    nested += "x" + std::string(5000, ')');
    std::string chain = "x";
    for (int i = 0; i < 20000; ++i) chain += "+x";
    for (const std::string& text : {nested, chain}) {
        ExpressionPool pool;
        ParseResult r = ParseExpression(text, pool, Resolve);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find("too"), std::string::npos) << r.error;
    }
}

TEST(Derivative, EveryRuleAgreesWithCentralDifferences) {
    const char* models[] = {
        "a*x + b",     "a*b*x",        "x/(a+b)",           "(a*x)/(1+b*x)",    "x^a",           "a^x",
        "(a+x)^b",     "(b+x)^(-1/a)", "a^(b*x)",           "exp(-a*x)*b",      "log(a*x+b)",    "log10(a+b*x)",
        "sqrt(a*x+b)", "abs(a*x-b)",   "sin(a*x)+cos(b*x)", "tan(a*x/10)",      "atan(b/(x-a))", "sinh(a*x/4)",
        "cosh(b*x/4)", "tanh(a*x-b)",  "-(a-x)^2/b^2",      "(a*x)^3-(b*x)^-2", "K*a - b/K",     "exp(a)*exp(b)/(a*b)",
        "x^2*a^2*b",
    };
    // The fixed seed repeats the same draws on each run. Positive values keep the logarithms,
    // roots and real powers defined, and tan(a*x/10) stays below 1.7*3.4/10 = 0.578, well short of
    // its pole at pi/2.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.3, 1.7);
    for (const char* text : models) {
        ExpressionPool pool;
        NodeId f = ParseOk(pool, text);
        std::vector<NodeId> d;
        // The derivatives go into the model's own pool, and f remains a valid id there, so Eval
        // can take either root. Parameters absent from a model are differentiated as well and must
        // come out as 0.
        for (int p = 0; p < 3; ++p) d.push_back(Derivative(pool, f, p));
        for (int trial = 0; trial < 20; ++trial) {
            double params[3] = {u(rng), u(rng), u(rng)};
            double row[2] = {u(rng) * 2, u(rng)};
            for (int p = 0; p < 3; ++p) {
                // The step grows with the parameter but is at least 1e-6. Round-off in the
                // difference is then around 2e-16/1e-6 = 2e-10 for values near 1, well inside the
                // tolerance below.
                double h = 1e-6 * std::max(1.0, std::fabs(params[p]));
                double hi[3] = {params[0], params[1], params[2]}, lo[3] = {params[0], params[1], params[2]};
                hi[p] += h;
                lo[p] -= h;
                // Dividing by hi - lo uses the step really taken; adding and subtracting h rounds,
                // so it may differ slightly from 2h.
                double fd = (Eval(pool, f, hi, row) - Eval(pool, f, lo, row)) / (hi[p] - lo[p]);
                double sym = Eval(pool, d[static_cast<std::size_t>(p)], params, row);
                // The tolerance is relative for slopes above 1 and absolute below, so a slope of 0
                // can still be compared.
                EXPECT_NEAR(sym, fd, 1e-6 * std::max(1.0, std::fabs(fd))) << text << " d/d"
                                                                          << "abc"[p];
            }
        }
    }
}

TEST(Derivative, SimplifiesToZeroAndSharesSubexpressions) {
    ExpressionPool pool;
    NodeId f = ParseOk(pool, "a*exp(-b*x)");
    EXPECT_TRUE(pool.IsConstantValue(Derivative(pool, f, 2), 0.0));  // c does not occur
    NodeId da = Derivative(pool, f, 0);
    // Comparing ids and not values proves that the pool handed back the existing node instead of
    // building an equal copy.
    EXPECT_EQ(pool[f].b, da);  // d/da = exp(-b*x), the very node of the model
    NodeId db = Derivative(pool, f, 1);
    // The text is compared exactly, so the order of factors counts too. The minus from the
    // exponent must end up in front of the whole product, and "-b*x" is held as -(b*x).
    EXPECT_EQ(pool.ToText(db, {"x"}, {"a", "b", "c"}), "-(a*(x*exp(-(b*x))))");
}

// The answer is about parameters that are linear together. "a*b*x + c" is linear in a alone and in
// b alone but not in both at once, so a is kept and b is dropped.
TEST(Derivative, LinearParametersAreFound) {
    struct Case {
        const char* text;
        std::vector<bool> linear;
    };
    const Case cases[] = {
        {"a + b*x + c*x^2", {true, true, true}}, {"a*exp(-b*x)", {true, false, true}},
        {"a*b*x + c", {true, false, true}},      {"(a + b*x)/(1 + c*x)", {true, true, false}},
        {"exp(a*x)", {false, true, true}},
    };
    for (const Case& c : cases) {
        ExpressionPool pool;
        NodeId f = ParseOk(pool, c.text);
        std::vector<NodeId> d;
        for (int p = 0; p < 3; ++p) d.push_back(Derivative(pool, f, p));
        // A parameter missing from the model counts as linear (its derivative is 0).
        std::vector<bool> got = LinearParameters(pool, d);
        EXPECT_EQ(got, c.linear) << c.text;
    }
}

TEST(Program, VectorFormMatchesReferenceAcrossBlocks) {
    ExpressionPool pool;
    NodeId f = ParseOk(pool, "a*exp(-b*x) + c*(x-z)^2/(1+z^2) + log(x) - sqrt(x)*K + x^-1");
    std::vector<NodeId> outputs{f};
    for (int p = 0; p < 3; ++p) outputs.push_back(Derivative(pool, f, p));
    Program prog(pool, outputs, 3);
    const std::size_t n = 3 * Program::kBlock + 17;  // blocks and a partial one
    std::vector<double> x(n), z(n);
    // x starts at 0.1 and rises, which keeps log(x), sqrt(x) and x^-1 finite.
    for (std::size_t i = 0; i < n; ++i)
        x[i] = 0.1 + 0.01 * static_cast<double>(i), z[i] = std::sin(static_cast<double>(i));
    const double* columns[] = {x.data(), z.data()};
    const double params[] = {1.5, 0.3, -0.7};
    std::vector<double> uniforms(prog.NumUniforms()), scratch(prog.ScratchSize());
    // This must come before Evaluate, which reads the uniforms. They depend on the parameters
    // alone, so one computation serves all n cases.
    prog.ComputeUniforms(params, uniforms.data());
    std::vector<std::vector<double>> out(outputs.size(), std::vector<double>(n));
    std::vector<double*> ptrs;
    // The pointers stay good because out is not resized after this.
    for (auto& o : out) ptrs.push_back(o.data());
    prog.Evaluate(columns, 0, n, uniforms.data(), scratch.data(), ptrs.data());
    for (std::size_t i = 0; i < n; ++i) {
        double row[] = {x[i], z[i]};
        // ASSERT_DOUBLE_EQ allows 4 units in the last place, and the first mismatch ends the test.
        for (std::size_t k = 0; k < outputs.size(); ++k)
            ASSERT_DOUBLE_EQ(out[k][i], Eval(pool, outputs[k], params, row)) << "output " << k << " case " << i;
    }
}

// The block exp is the C library's exp to the last bit (the fit's results must not depend on
// which kernel ran): over the range where data lie, the whole range of doubles (any bit
// pattern), the ends of the vector kernel's range, and blocks of every length mod 4.
TEST(Program, BlockExpIsTheLibrarysExpBitForBit) {
    // Without the vector kernel the comparison below sets the library against itself, so the
    // printed line tells what a pass is worth.
    std::printf("block exp: %s\n", ExpBlockIsVector() ? "four-wide kernel" : "the library's exp");
    const double inf = std::numeric_limits<double>::infinity();
    // The values straddle the limits of exp: 709.78 is still finite and 709.79 overflows to
    // infinity, while -745.1 gives the smallest subnormal and -745.2 gives 0. The short blocks
    // below read from the front, so the order here decides what they cover.
    std::vector<double> in = {0.0,
                              -0.0,
                              0x1p-54,
                              -0x1p-54,
                              0x1.fffffffffffffp-55,
                              511.99999999999994,
                              -511.99999999999994,
                              512.0,
                              -512.0,
                              709.78,
                              709.79,
                              -745.1,
                              -745.2,
                              inf,
                              -inf,
                              std::nan(""),
                              1e-300,
                              -1e-300,
                              0.5,
                              -0.5};
    std::mt19937_64 gen(7);
    for (int i = 0; i < 300000; ++i) {
        // The top 53 bits scaled by 2^-53 give an exact double in [0, 1).
        const double u = std::ldexp(static_cast<double>(gen() >> 11), -53);
        std::uint64_t bits = gen();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        // A third of the inputs lie in -30 to 30, a third in -750 to 750, crossing both overflow
        // and underflow, and a third are raw bit patterns, NaNs and infinities among them.
        in.push_back(i % 3 == 0 ? 60 * u - 30 : (i % 3 == 1 ? 1500 * u - 750 : any));
    }
    // The full list has 20 + 300000 values, a multiple of 4; lengths 1, 2, 3 and 7 leave
    // remainders of 1, 2, 3 and 3.
    for (std::size_t n : {in.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
        std::vector<double> out(n);
        ExpBlock(in.data(), out.data(), n);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double lib = std::exp(in[i]);
            // Comparing bytes tells 0 from -0 and lets identical NaNs match, which == would not.
            // Differences are all counted, but only the first five are printed.
            if (std::memcmp(&lib, &out[i], sizeof lib) != 0 && differ++ < 5)
                ADD_FAILURE() << std::hexfloat << "exp(" << in[i] << "): library " << lib << ", block " << out[i];
        }
        EXPECT_EQ(differ, 0u) << "of " << n;
    }
    // In place, as the program writes over a dead operand.
    std::vector<double> same(in.begin(), in.begin() + 1000);
    ExpBlock(same.data(), same.data(), same.size());
    for (std::size_t i = 0; i < same.size(); ++i) {
        // The expected value comes from in, since same no longer holds its inputs.
        const double lib = std::exp(in[i]);
        EXPECT_EQ(std::memcmp(&lib, &same[i], sizeof lib), 0) << i;
    }
}

// b*x is -2*3 = -6, so the logarithm is the first operation to turn finite operands into NaN. The
// sum at the root is NaN too, but the log node must be named, with -6 as its operand.
TEST(Program, NonFiniteIsTracedToTheOperation) {
    ExpressionPool pool;
    NodeId f = ParseOk(pool, "a + log(b*x)");
    const double params[] = {1, -2, 0};
    const double row[] = {3, 0};
    NonFinite nf = FindNonFinite(pool, f, params, row);
    ASSERT_TRUE(nf.found);
    EXPECT_EQ(pool[nf.node].op, Op::Log);
    EXPECT_EQ(nf.a, -6);
    EXPECT_EQ(pool.ToText(nf.node, {"x", "z"}, {"a", "b", "c"}), "log(b*x)");
}

}  // namespace
}  // namespace curvax::expr
