/*
 * Builds symbolic derivatives as new nodes in the model's own pool and reports what an expression
 * contains. Derivative differentiates the operands of a node first and joins the results by the
 * chain rule, through the pool's simplifying constructors. ParameterDependence and DependsOnData
 * only read: they ask the pool which nodes a root uses and scan those. LinearParameters works on
 * finished derivatives, so these must be built first, one per parameter in parameter order.
 */
#include "expr/derivative.h"

#include <cmath>
#include <numbers>

namespace curvax::expr {

namespace {

// Differentiates one root by one parameter. The memo has slots for ids 0 to root only, which is
// enough because operands come before their users and the nodes made along the way are not
// differentiated themselves.
class Differentiator {
public:
    Differentiator(ExpressionPool& pool, int param, NodeId root)
        : pool_(pool), param_(param), memo_(static_cast<std::size_t>(root) + 1, kNoNode) {}

    NodeId D(NodeId id) {
        NodeId& slot = memo_[static_cast<std::size_t>(id)];
        // A subexpression with several users is differentiated once; otherwise the work could
        // double at each level of shared nodes.
        if (slot != kNoNode) return slot;
        NodeId result = Compute(id);
        memo_[static_cast<std::size_t>(id)] = result;
        return result;
    }

private:
    bool IsZero(NodeId id) const { return pool_.IsConstantValue(id, 0.0); }
    NodeId K(double v) { return pool_.Constant(v); }

    NodeId Compute(NodeId id) {
        const Node n = pool_[id];  // copy: the pool grows below
        switch (n.op) {
            case Op::Constant:
            case Op::Variable:
            case Op::Sign: return K(0);
            case Op::Parameter: return K(n.index == param_ ? 1 : 0);
            default: break;
        }
        NodeId u = n.a, v = n.b;
        NodeId du = D(u);
        // A one-operand node gets a zero dv, so that the test below covers both kinds; its n.b is
        // kNoNode and must not reach D.
        NodeId dv = Arity(n.op) == 2 ? D(v) : K(0);
        if (IsZero(du) && IsZero(dv)) return K(0);
        ExpressionPool& p = pool_;
        switch (n.op) {
            case Op::Negate: return p.Neg(du);
            case Op::Add: return p.Add(du, dv);
            case Op::Subtract: return p.Sub(du, dv);
            // (u v)' = u' v + u v'
            case Op::Multiply: return p.Add(p.Mul(du, v), p.Mul(u, dv));
            // (u / v)' = (u' - f v') / v, with f = u / v the node itself
            case Op::Divide: return p.Div(p.Sub(du, p.Mul(id, dv)), v);
            // With a constant v the exponent v - 1 folds and the power simplifies again: u^1.5
            // gives 1.5*sqrt(u)*u'.
            case Op::Power:
                // (u^v)' = v u^(v-1) u'            when v does not contain the parameter
                //        = f log(u) v'              when u does not
                //        = f (v' log(u) + v u'/u)   otherwise
                if (IsZero(dv)) return p.Mul(p.Mul(v, p.Binary(Op::Power, u, p.Sub(v, K(1)))), du);
                if (IsZero(du)) return p.Mul(p.Mul(id, p.Unary(Op::Log, u)), dv);
                return p.Mul(id, p.Add(p.Mul(dv, p.Unary(Op::Log, u)), p.Div(p.Mul(v, du), u)));
            // u^3 gives 3*u^2*u', while u^2 gives 2*u*u', as PowerInt returns u itself for an
            // index of 1.
            case Op::PowerInt: return p.Mul(p.Mul(K(n.index), p.PowerInt(u, n.index - 1)), du);
            case Op::Exp: return p.Mul(id, du);
            case Op::Log: return p.Div(du, u);
            case Op::Log10: return p.Div(du, p.Mul(K(std::numbers::ln10), u));
            case Op::Sqrt: return p.Div(du, p.Mul(K(2), id));
            // Sign gives 0 at u = 0, so the derivative of abs at its kink is 0 for a finite u'.
            case Op::Abs: return p.Mul(p.Unary(Op::Sign, u), du);
            case Op::Sin: return p.Mul(p.Unary(Op::Cos, u), du);
            case Op::Cos: return p.Neg(p.Mul(p.Unary(Op::Sin, u), du));
            // tan' = 1 + tan^2
            case Op::Tan: return p.Mul(p.Add(K(1), p.PowerInt(id, 2)), du);
            case Op::Atan: return p.Div(du, p.Add(K(1), p.PowerInt(u, 2)));
            case Op::Sinh: return p.Mul(p.Unary(Op::Cosh, u), du);
            case Op::Cosh: return p.Mul(p.Unary(Op::Sinh, u), du);
            // tanh' = 1 - tanh^2
            case Op::Tanh: return p.Mul(p.Sub(K(1), p.PowerInt(id, 2)), du);
            default: return K(0);
        }
    }

    ExpressionPool& pool_;
    int param_;
    std::vector<NodeId> memo_;
};

}  // namespace

NodeId Derivative(ExpressionPool& pool, NodeId root, int param) { return Differentiator(pool, param, root).D(root); }

std::vector<bool> ParameterDependence(const ExpressionPool& pool, NodeId root, int num_params) {
    std::vector<bool> result(static_cast<std::size_t>(num_params), false);
    const std::vector<bool> used = pool.ReachableFrom(root);
    for (NodeId id = 0; id <= root; ++id) {
        const Node& n = pool[id];
        if (used[static_cast<std::size_t>(id)] && n.op == Op::Parameter && n.index >= 0 && n.index < num_params)
            result[static_cast<std::size_t>(n.index)] = true;
    }
    return result;
}

bool DependsOnData(const ExpressionPool& pool, NodeId root) {
    const std::vector<bool> used = pool.ReachableFrom(root);
    for (NodeId id = 0; id <= root; ++id)
        if (used[static_cast<std::size_t>(id)] && pool[id].op == Op::Variable) return true;
    return false;
}

std::vector<bool> LinearParameters(const ExpressionPool& pool, const std::vector<NodeId>& derivatives) {
    int num = static_cast<int>(derivatives.size());
    std::vector<std::vector<bool>> dep;
    for (NodeId d : derivatives) dep.push_back(ParameterDependence(pool, d, num));
    std::vector<bool> linear(static_cast<std::size_t>(num), false);
    for (int p = 0; p < num; ++p) {
        auto up = static_cast<std::size_t>(p);
        // A derivative that still contains p means that p enters nonlinearly, as b does in
        // exp(-b*x).
        if (dep[up][up]) continue;
        bool ok = true;
        for (int q = 0; q < num && ok; ++q) {
            auto uq = static_cast<std::size_t>(q);
            // For the model a*b*x, a joins first; the derivative by b is a*x, which contains a, so
            // b is refused. The order of the parameters thus decides which of the two is chosen.
            if (linear[uq] && (dep[up][uq] || dep[uq][up])) ok = false;
        }
        if (ok) linear[up] = true;
    }
    return linear;
}

}  // namespace curvax::expr
