/*
 * Compiles chosen nodes of an expression pool into two instruction lists and runs them over
 * columns of data. The constructor separates values that are the same for all cases from those
 * that vary, then assigns scratch slots to the varying ones. For each parameter vector
 * ComputeUniforms must run before Evaluate, which reads its results and works block by block. Two
 * slower node-by-node walks complete it, one in long double and one that locates the first
 * non-finite value. All of this relies on operands having smaller ids than the nodes that use
 * them.
 */
#include "expr/program.h"

#include "expr/vector_math.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace curvax::expr {

Program::Program(const ExpressionPool& pool, const std::vector<NodeId>& outputs, int num_params) {
    (void)num_params;
    NodeId top = 0;
    for (NodeId o : outputs) top = std::max(top, o);
    // Ids run from 0 to the largest output, and operands lie below their users, so tables of this
    // size cover every node that can be reached.
    std::size_t count = static_cast<std::size_t>(top) + 1;

    std::vector<bool> reachable(count, false);
    // An explicit stack replaces recursion, and the reachable flag keeps a subexpression shared by
    // several outputs from being expanded twice.
    std::vector<NodeId> stack(outputs.begin(), outputs.end());
    while (!stack.empty()) {
        NodeId id = stack.back();
        stack.pop_back();
        if (reachable[static_cast<std::size_t>(id)]) continue;
        reachable[static_cast<std::size_t>(id)] = true;
        const Node& n = pool[id];
        if (n.a != kNoNode) stack.push_back(n.a);
        if (n.b != kNoNode) stack.push_back(n.b);
    }

    // Node -> operand; varying nodes get a provisional instruction number, slots come later.
    std::vector<Operand> where(count);
    std::vector<int> instr_of(count, -1);
    struct Pending {
        Op op;
        NodeId node, a, b;
        int n;
    };
    std::vector<Pending> pending;
    // Ascending ids visit operands before their users, so where[] is already settled for n.a and
    // n.b when a node is classified.
    for (std::size_t i = 0; i < count; ++i) {
        if (!reachable[i]) continue;
        const Node& n = pool[static_cast<NodeId>(i)];
        switch (n.op) {
            case Op::Constant:
                where[i] = {Kind::Uniform, static_cast<std::int32_t>(uniform_template_.size())};
                // A number needs no instruction: its value sits in the template and is copied in
                // for every parameter vector. Computed entries start as 0.0 and are overwritten.
                uniform_template_.push_back(n.value);
                continue;
            case Op::Parameter:
                where[i] = {Kind::Uniform, static_cast<std::int32_t>(uniform_template_.size())};
                uniform_template_.push_back(0.0);
                uniform_code_.push_back({Op::Parameter, where[i].index, n.index, 0, 0});
                continue;
            case Op::Variable: where[i] = {Kind::Column, n.index}; continue;
            default: break;
        }
        // A node is uniform only if all its operands are. In b1*b2*x the product b1*b2 is computed
        // once, and only the multiplication by x becomes a vector instruction. No vector
        // instruction therefore has uniform operands alone, which the loops below depend on.
        bool uniform = where[static_cast<std::size_t>(n.a)].kind == Kind::Uniform &&
                       (n.b == kNoNode || where[static_cast<std::size_t>(n.b)].kind == Kind::Uniform);
        if (uniform) {
            where[i] = {Kind::Uniform, static_cast<std::int32_t>(uniform_template_.size())};
            uniform_template_.push_back(0.0);
            uniform_code_.push_back({n.op, where[i].index, where[static_cast<std::size_t>(n.a)].index,
                                     n.b == kNoNode ? 0 : where[static_cast<std::size_t>(n.b)].index, n.index});
        } else {
            where[i] = {Kind::Slot, -1};
            instr_of[i] = static_cast<int>(pending.size());
            pending.push_back({n.op, static_cast<NodeId>(i), n.a, n.b, n.index});
        }
    }

    // Liveness: a slot is free after the last instruction that reads it; outputs stay to the end.
    std::vector<int> last_use(count, -1);
    for (std::size_t k = 0; k < pending.size(); ++k) {
        // Later instructions overwrite earlier entries, so the last reader remains. Entries for
        // uniforms and columns are written too, but ignored when slots are released.
        last_use[static_cast<std::size_t>(pending[k].a)] = static_cast<int>(k);
        if (pending[k].b != kNoNode) last_use[static_cast<std::size_t>(pending[k].b)] = static_cast<int>(k);
    }
    // The instruction count is an index that no instruction reaches, so the slot of an output is
    // never released for reuse.
    for (NodeId o : outputs) last_use[static_cast<std::size_t>(o)] = static_cast<int>(pending.size());

    std::vector<std::int32_t> free_slots;
    // Example b1*exp(b2*x): the inner product takes slot 0, exp is its last reader and so gets
    // slot 0 back, and the outer product does the same. Three instructions need one slot.
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const Pending& p = pending[k];
        Instr ins;
        ins.op = p.op;
        ins.n = p.n;
        // The operand is copied with its final slot, because the instruction that produces it came
        // earlier in this loop and has already replaced the provisional -1.
        ins.a = where[static_cast<std::size_t>(p.a)];
        ins.b = p.b == kNoNode ? Operand{} : where[static_cast<std::size_t>(p.b)];
        // Release operands whose last use is this instruction before choosing the destination,
        // so that an elementwise op may write over its own input.
        for (NodeId operand : {p.a, p.b}) {
            if (operand == kNoNode) continue;
            auto uo = static_cast<std::size_t>(operand);
            if (where[uo].kind == Kind::Slot && last_use[uo] == static_cast<int>(k)) {
                // In u*u both operands name the same slot. Listing it twice would later give one
                // slot to two live values.
                if (std::find(free_slots.begin(), free_slots.end(), where[uo].index) == free_slots.end())
                    free_slots.push_back(where[uo].index);
            }
        }
        std::int32_t slot;
        if (!free_slots.empty()) {
            slot = free_slots.back();
            free_slots.pop_back();
        } else {
            slot = num_slots_++;
        }
        ins.dst = slot;
        where[static_cast<std::size_t>(p.node)].index = slot;
        if (last_use[static_cast<std::size_t>(p.node)] < 0) free_slots.push_back(slot);  // unused result
        code_.push_back(ins);
    }
    // Must follow slot assignment, since where[] holds -1 for varying nodes until then. An output
    // may also be a plain column or a uniform.
    for (NodeId o : outputs) outputs_.push_back(where[static_cast<std::size_t>(o)]);
}

// The caller's array u must hold NumUniforms() doubles. The code was emitted in node order, so
// each instruction finds its operands already computed.
void Program::ComputeUniforms(const double* params, double* u) const {
    std::copy(uniform_template_.begin(), uniform_template_.end(), u);
    for (const UniformInstr& ins : uniform_code_) {
        if (ins.op == Op::Parameter)
            u[ins.dst] = params[ins.a];
        else
            u[ins.dst] = Apply(ins.op, u[ins.a], Arity(ins.op) == 2 ? u[ins.b] : 0.0, ins.n);
    }
}

namespace {

// An operand ready for the loops: vec tells whether p points to one value per case or to a single
// value shared by the block.
struct Ref {
    const double* p;
    bool vec;
};

template <typename F>
inline void Map1(double* d, const double* a, std::size_t n, F f) {
    // Reads n values, so the operand must be a vector. The destination may be the same slot,
    // because each element is read before it is written.
    for (std::size_t i = 0; i < n; ++i) d[i] = f(a[i]);
}

template <typename F>
inline void Map2(double* d, Ref a, Ref b, std::size_t n, F f) {
    // The kind of operand is tested once, outside the loops, which keeps them simple enough to
    // vectorize. The last branch takes b to be a vector without a test, as two uniforms are folded
    // at compile time.
    if (a.vec && b.vec) {
        const double* pa = a.p;
        const double* pb = b.p;
        for (std::size_t i = 0; i < n; ++i) d[i] = f(pa[i], pb[i]);
    } else if (a.vec) {
        const double* pa = a.p;
        const double y = *b.p;
        for (std::size_t i = 0; i < n; ++i) d[i] = f(pa[i], y);
    } else {
        const double x = *a.p;
        const double* pb = b.p;
        for (std::size_t i = 0; i < n; ++i) d[i] = f(x, pb[i]);
    }
}

}  // namespace

// The instructions are elementwise operations and library calls, so the AVX2 copy of the loop
// (no fused multiply-add) gives the baseline's values to the bit, four lanes at a time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void Program::EvaluateAvx2(const double* const* columns, std::size_t begin,
                                                           std::size_t count, const double* uniforms, double* scratch,
                                                           double* const* outputs) const {
    EvaluateBlocks(columns, begin, count, uniforms, scratch, outputs);
}

namespace {
bool HaveAvx2() {
    // Sets up the processor data that __builtin_cpu_supports reads, which matters if this runs
    // before the static constructors have finished.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
}  // namespace
#endif

void Program::Evaluate(const double* const* columns, std::size_t begin, std::size_t count, const double* uniforms,
                       double* scratch, double* const* outputs) const {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The processor is queried once; initialization of a local static is thread-safe, so
    // concurrent first calls are fine.
    static const bool avx2 = HaveAvx2();
    if (avx2) return EvaluateAvx2(columns, begin, count, uniforms, scratch, outputs);
#endif
    EvaluateBlocks(columns, begin, count, uniforms, scratch, outputs);
}

inline void Program::EvaluateBlocks(const double* const* columns, std::size_t begin, std::size_t count,
                                    const double* uniforms, double* scratch, double* const* outputs) const {
    // With begin 100 and count 600 the blocks start at 100, 356 and 612 and hold 256, 256 and 88
    // cases.
    for (std::size_t start = begin; start < begin + count; start += kBlock) {
        const std::size_t n = std::min(kBlock, begin + count - start);
        // Columns are indexed by absolute case and so shifted by start, while slots hold the
        // current block only and are reused from their beginning.
        auto ref = [&](const Operand& o) -> Ref {
            switch (o.kind) {
                case Kind::Slot: return {scratch + static_cast<std::size_t>(o.index) * kBlock, true};
                case Kind::Column: return {columns[o.index] + start, true};
                default: return {uniforms + o.index, false};
            }
        };
        for (const Instr& ins : code_) {
            double* d = scratch + static_cast<std::size_t>(ins.dst) * kBlock;
            Ref a = ref(ins.a);
            const double* x = a.p;
            switch (ins.op) {
                case Op::Negate: Map1(d, x, n, [](double v) { return -v; }); break;
                case Op::Add: Map2(d, a, ref(ins.b), n, [](double u, double v) { return u + v; }); break;
                case Op::Subtract: Map2(d, a, ref(ins.b), n, [](double u, double v) { return u - v; }); break;
                case Op::Multiply: Map2(d, a, ref(ins.b), n, [](double u, double v) { return u * v; }); break;
                case Op::Divide: Map2(d, a, ref(ins.b), n, [](double u, double v) { return u / v; }); break;
                case Op::Power: Map2(d, a, ref(ins.b), n, [](double u, double v) { return std::pow(u, v); }); break;
                case Op::PowerInt: {
                    const int p = ins.n;
                    // Common exponents get loops without a call to Apply. The grouping v*(v*v)
                    // matters to the last bit, since floating-point products are not associative.
                    if (p == 2)
                        Map1(d, x, n, [](double v) { return v * v; });
                    else if (p == 3)
                        Map1(d, x, n, [](double v) { return v * (v * v); });
                    else if (p == -1)
                        Map1(d, x, n, [](double v) { return 1.0 / v; });
                    else
                        Map1(d, x, n, [p](double v) { return Apply(Op::PowerInt, v, 0.0, p); });
                    break;
                }
                // x and d can be the same slot when this is the operand's last use, so ExpBlock
                // has to work in place.
                case Op::Exp: ExpBlock(x, d, n); break;
                case Op::Log: Map1(d, x, n, [](double v) { return std::log(v); }); break;
                case Op::Log10: Map1(d, x, n, [](double v) { return std::log10(v); }); break;
                case Op::Sqrt: Map1(d, x, n, [](double v) { return std::sqrt(v); }); break;
                case Op::Abs: Map1(d, x, n, [](double v) { return std::fabs(v); }); break;
                case Op::Sign: Map1(d, x, n, [](double v) { return Apply(Op::Sign, v, 0.0, 0); }); break;
                case Op::Sin: Map1(d, x, n, [](double v) { return std::sin(v); }); break;
                case Op::Cos: Map1(d, x, n, [](double v) { return std::cos(v); }); break;
                case Op::Tan: Map1(d, x, n, [](double v) { return std::tan(v); }); break;
                case Op::Atan: Map1(d, x, n, [](double v) { return std::atan(v); }); break;
                case Op::Sinh: Map1(d, x, n, [](double v) { return std::sinh(v); }); break;
                case Op::Cosh: Map1(d, x, n, [](double v) { return std::cosh(v); }); break;
                case Op::Tanh: Map1(d, x, n, [](double v) { return std::tanh(v); }); break;
                // Constants, variables and parameters never become vector instructions, so no leaf
                // operation arrives here.
                default: break;
            }
        }
        // Results must leave scratch before the next block overwrites it. Outputs are indexed from
        // begin, so in the example above the third block is written at offset 512.
        for (std::size_t k = 0; k < outputs_.size(); ++k) {
            double* out = outputs[k];
            if (!out) continue;
            out += start - begin;
            Ref r = ref(outputs_[k]);
            if (r.vec)
                std::copy(r.p, r.p + n, out);
            else
                std::fill(out, out + n, *r.p);
        }
    }
}

// Stores the needed ids in ascending order, which puts operands first and root last. The pool is
// kept by reference and must outlive the evaluator.
ExtendedEvaluator::ExtendedEvaluator(const ExpressionPool& pool, NodeId root) : pool_(pool) {
    const std::vector<bool> needed = pool.ReachableFrom(root);
    for (NodeId id = 0; id <= root; ++id)
        if (needed[static_cast<std::size_t>(id)]) order_.push_back(id);
    values_.assign(static_cast<std::size_t>(root) + 1, 0.0L);
}

long double ExtendedEvaluator::Evaluate(const double* params, const long double* row) const {
    long double v = 0;
    // Values are kept by node id in the mutable values_, so concurrent calls need separate
    // evaluators. The root comes last, hence v holds the result when the loop ends.
    for (NodeId id : order_) {
        const Node& n = pool_[id];
        long double a = n.a != kNoNode ? values_[static_cast<std::size_t>(n.a)] : 0.0L;
        long double b = n.b != kNoNode ? values_[static_cast<std::size_t>(n.b)] : 0.0L;
        switch (n.op) {
            // Numbers and parameters are stored as double and merely widened, so only the data row
            // and the arithmetic gain precision.
            case Op::Constant: v = n.value; break;
            case Op::Variable: v = row[n.index]; break;
            case Op::Parameter: v = params[n.index]; break;
            case Op::Negate: v = -a; break;
            case Op::Add: v = a + b; break;
            case Op::Subtract: v = a - b; break;
            case Op::Multiply: v = a * b; break;
            case Op::Divide: v = a / b; break;
            case Op::Power: v = std::pow(a, b); break;
            case Op::PowerInt: {
                int p = n.index;
                long double base = a, r = 1.0L;
                // Negating in long long avoids overflow for the smallest int. The loop multiplies
                // by repeated squaring: for p = -5, m is 5, 2, 1, r becomes a and then a^5, and
                // the result is 1/a^5.
                unsigned m = p < 0 ? static_cast<unsigned>(-(long long)p) : static_cast<unsigned>(p);
                while (m) {
                    if (m & 1u) r *= base;
                    m >>= 1u;
                    // The squaring is skipped after the last bit, as its result would be unused
                    // and could overflow.
                    if (m) base *= base;
                }
                v = p < 0 ? 1.0L / r : r;
                break;
            }
            case Op::Exp: v = std::exp(a); break;
            case Op::Log: v = std::log(a); break;
            case Op::Log10: v = std::log10(a); break;
            case Op::Sqrt: v = std::sqrt(a); break;
            case Op::Abs: v = std::fabs(a); break;
            // Returning a itself in the last case keeps the sign of a zero and passes NaN on.
            case Op::Sign: v = a > 0 ? 1.0L : (a < 0 ? -1.0L : a); break;
            case Op::Sin: v = std::sin(a); break;
            case Op::Cos: v = std::cos(a); break;
            case Op::Tan: v = std::tan(a); break;
            case Op::Atan: v = std::atan(a); break;
            case Op::Sinh: v = std::sinh(a); break;
            case Op::Cosh: v = std::cosh(a); break;
            case Op::Tanh: v = std::tanh(a); break;
        }
        values_[static_cast<std::size_t>(id)] = v;
    }
    return v;
}

// Recomputes one case in double, node by node, because the block evaluation keeps no value per
// node. If everything is finite, found stays false.
NonFinite FindNonFinite(const ExpressionPool& pool, NodeId root, const double* params, const double* row) {
    NonFinite result;
    std::vector<double> value(static_cast<std::size_t>(root) + 1, 0.0);
    const std::vector<bool> needed = pool.ReachableFrom(root);
    for (NodeId id = 0; id <= root; ++id) {
        auto u = static_cast<std::size_t>(id);
        if (!needed[u]) continue;
        const Node& n = pool[id];
        // Absent operands count as 0, which is finite. A NaN in the data or an infinite parameter
        // is therefore reported at its own leaf.
        double a = n.a != kNoNode ? value[static_cast<std::size_t>(n.a)] : 0.0;
        double b = n.b != kNoNode ? value[static_cast<std::size_t>(n.b)] : 0.0;
        double v;
        switch (n.op) {
            case Op::Constant: v = n.value; break;
            case Op::Variable: v = row[n.index]; break;
            case Op::Parameter: v = params[n.index]; break;
            default: v = Apply(n.op, a, b, n.index); break;
        }
        value[u] = v;
        bool inputs_finite = std::isfinite(a) && std::isfinite(b);
        // The first hit in id order ends the walk, so the cause is reported and not what follows
        // from it. For 1+log(b1) with b1 = 0 that is the log node, with value minus infinity and a
        // = 0, not the sum.
        if (!std::isfinite(v) && inputs_finite) {
            result.found = true;
            result.node = id;
            result.value = v;
            result.a = a;
            result.b = b;
            return result;
        }
    }
    return result;
}

}  // namespace curvax::expr
