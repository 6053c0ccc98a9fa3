/*
 * Builds, simplifies, evaluates and prints expression nodes. A constructor for an operation first
 * tries to fold constants through Apply, then to rewrite the node by an algebraic identity, and
 * passes what is left to Intern, the one place that adds to nodes_ and index_. A rewrite calls the
 * constructors again, so its result is simplified in turn. Adding a node can move nodes_, so a
 * reference to a node must not be used after a constructor call. ToText and ReachableFrom only
 * read the pool, going from a root to its operands.
 */
#include "expr/expression.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace curvax::expr {

int Arity(Op op) {
    switch (op) {
        case Op::Constant:
        case Op::Variable:
        case Op::Parameter: return 0;
        case Op::Add:
        case Op::Subtract:
        case Op::Multiply:
        case Op::Divide:
        case Op::Power: return 2;
        default: return 1;
    }
}

const char* OpName(Op op) {
    switch (op) {
        case Op::Constant: return "number";
        case Op::Variable: return "variable";
        case Op::Parameter: return "parameter";
        case Op::Negate: return "-";
        case Op::Add: return "+";
        case Op::Subtract: return "-";
        case Op::Multiply: return "*";
        case Op::Divide: return "/";
        case Op::Power:
        case Op::PowerInt: return "^";
        case Op::Exp: return "exp";
        case Op::Log: return "log";
        case Op::Log10: return "log10";
        case Op::Sqrt: return "sqrt";
        case Op::Abs: return "abs";
        case Op::Sign: return "sign";
        case Op::Sin: return "sin";
        case Op::Cos: return "cos";
        case Op::Tan: return "tan";
        case Op::Atan: return "atan";
        case Op::Sinh: return "sinh";
        case Op::Cosh: return "cosh";
        case Op::Tanh: return "tanh";
    }
    return "?";
}

// x^n by repeated squaring; exact for the small powers that models use (x^2 is x*x).
static double PowInt(double x, int n) {
    if (n == 2) return x * x;
    bool invert = n < 0;
    // Widened before the negation, as the lowest int has no positive counterpart in an int.
    unsigned m = invert ? static_cast<unsigned>(-(long long)n) : static_cast<unsigned>(n);
    double result = 1.0, base = x;
    bool first = true;
    // For n = 5 (binary 101), result takes x, base becomes x^2 and then x^4, and the last bit
    // gives x*x^4. With n = 0 the loop does not run and 1.0 remains.
    while (m) {
        if (m & 1u) {
            result = first ? base : result * base;
            first = false;
        }
        m >>= 1u;
        if (m) base *= base;
    }
    return invert ? 1.0 / result : result;
}

// One-operand operations ignore b, and only PowerInt reads n. An argument outside the domain is
// not an error here: log(-1) gives NaN, and the constructors test for a finite result before they
// fold.
double Apply(Op op, double a, double b, int n) {
    switch (op) {
        case Op::Constant:
        case Op::Variable:
        case Op::Parameter: return a;
        case Op::Negate: return -a;
        case Op::Add: return a + b;
        case Op::Subtract: return a - b;
        case Op::Multiply: return a * b;
        case Op::Divide: return a / b;
        case Op::Power: return std::pow(a, b);
        case Op::PowerInt: return PowInt(a, n);
        case Op::Exp: return std::exp(a);
        case Op::Log: return std::log(a);
        case Op::Log10: return std::log10(a);
        case Op::Sqrt: return std::sqrt(a);
        case Op::Abs: return std::fabs(a);
        // NaN fails all three comparisons and is handed through as it is.
        case Op::Sign: return a > 0 ? 1.0 : (a < 0 ? -1.0 : (a == 0 ? 0.0 : a));
        case Op::Sin: return std::sin(a);
        case Op::Cos: return std::cos(a);
        case Op::Tan: return std::tan(a);
        case Op::Atan: return std::atan(a);
        case Op::Sinh: return std::sinh(a);
        case Op::Cosh: return std::cosh(a);
        case Op::Tanh: return std::tanh(a);
    }
    return a;
}

std::size_t ExpressionPool::KeyHash::operator()(const Key& k) const {
    std::uint64_t h = static_cast<std::uint64_t>(k.op) * 0x9E3779B97F4A7C15ull;
    // The casts through uint32 keep a kNoNode of -1 in b from filling the upper half with ones,
    // where a belongs.
    h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.a)) << 32 | static_cast<std::uint32_t>(k.b)) +
         0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.index)) + (h << 6) + (h >> 2);
    h ^= k.bits + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

// Returns the existing node for an equal key, or appends one. The value is compared by its bits,
// so that a NaN constant finds itself again, which a comparison of doubles would not allow. The
// height is not in the key because it follows from the operands.
NodeId ExpressionPool::Intern(const Node& n) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &n.value, sizeof bits);
    Key key{n.op, n.a, n.b, n.index, bits};
    auto it = index_.find(key);
    if (it != index_.end()) return it->second;
    NodeId id = static_cast<NodeId>(nodes_.size());
    nodes_.push_back(n);
    Node& added = nodes_.back();
    // Operands are in the pool already, so their heights are final: in a+b*x the leaves have 1,
    // b*x has 2 and the sum 3.
    added.height = 1;
    if (added.a != kNoNode) added.height = std::max(added.height, nodes_[static_cast<std::size_t>(added.a)].height + 1);
    if (added.b != kNoNode) added.height = std::max(added.height, nodes_[static_cast<std::size_t>(added.b)].height + 1);
    index_.emplace(key, id);
    return id;
}

NodeId ExpressionPool::Constant(double v) {
    if (v == 0.0) v = 0.0;  // one zero: -0 and +0 fold alike
    Node n;
    n.op = Op::Constant;
    n.value = v;
    return Intern(n);
}

NodeId ExpressionPool::Variable(int column) {
    Node n;
    n.op = Op::Variable;
    n.index = column;
    return Intern(n);
}

NodeId ExpressionPool::Parameter(int index) {
    Node n;
    n.op = Op::Parameter;
    n.index = index;
    return Intern(n);
}

bool ExpressionPool::IsConstant(NodeId id, double* value) const {
    const Node& n = (*this)[id];
    if (n.op != Op::Constant) return false;
    if (value) *value = n.value;
    return true;
}

bool ExpressionPool::IsConstantValue(NodeId id, double v) const {
    double c;
    return IsConstant(id, &c) && c == v;
}

NodeId ExpressionPool::Unary(Op op, NodeId a) {
    const Node& na = (*this)[a];
    double c;
    if (IsConstant(a, &c)) {
        double r = Apply(op, c, 0.0, 0);
        if (std::isfinite(r)) return Constant(r);
    }
    if (op == Op::Negate) {
        if (na.op == Op::Negate) return na.a;
        // -(a - b) becomes b - a. Both ids are copied as arguments before Sub can grow the pool
        // and leave na dangling.
        if (na.op == Op::Subtract) return Sub(na.b, na.a);
    }
    if (op == Op::Abs && (na.op == Op::Abs || na.op == Op::Exp)) return a;
    Node n;
    n.op = op;
    n.a = a;
    return Intern(n);
}

NodeId ExpressionPool::PowerInt(NodeId a, int n) {
    if (n == 0) return Constant(1.0);
    if (n == 1) return a;
    double c;
    if (IsConstant(a, &c)) {
        double r = Apply(Op::PowerInt, c, 0.0, n);
        if (std::isfinite(r)) return Constant(r);
    }
    Node node;
    node.op = Op::PowerInt;
    node.a = a;
    node.index = n;
    return Intern(node);
}

NodeId ExpressionPool::Binary(Op op, NodeId a, NodeId b) {
    double ca = 0, cb = 0;
    bool ka = IsConstant(a, &ca), kb = IsConstant(b, &cb);
    if (ka && kb) {
        double r = Apply(op, ca, cb, 0);
        if (std::isfinite(r)) return Constant(r);
    }
    // Copies, because the rewrites below can add nodes and so move the ones in the pool.
    const Node na = (*this)[a];
    const Node nb = (*this)[b];
    switch (op) {
        case Op::Add:
            if (ka && ca == 0) return b;
            if (kb && cb == 0) return a;
            if (nb.op == Op::Negate) return Sub(a, nb.a);
            if (na.op == Op::Negate) return Sub(b, na.a);
            // Without a fixed order a+b and b+a would be two nodes: operands with ids 3 and 1 are
            // swapped to 1 and 3, and those given as 1 and 3 stay.
            if (kb || (!ka && b < a)) std::swap(a, b);  // canonical order: constant first
            break;
        case Op::Subtract:
            if (kb && cb == 0) return a;
            if (ka && ca == 0) return Neg(b);
            if (a == b) return Constant(0.0);
            if (nb.op == Op::Negate) return Add(a, nb.a);
            break;
        case Op::Multiply:
            // The zero is taken algebraically: the other operand is dropped even if it would
            // evaluate to infinity or NaN.
            if ((ka && ca == 0) || (kb && cb == 0)) return Constant(0.0);
            if (ka && ca == 1) return b;
            if (kb && cb == 1) return a;
            if (ka && ca == -1) return Neg(b);
            if (kb && cb == -1) return Neg(a);
            if (na.op == Op::Negate && nb.op == Op::Negate) return Mul(na.a, nb.a);
            // Signs move outwards, where a sum can take them up: c + (-a)*b becomes c + -(a*b) and
            // then c - a*b.
            if (na.op == Op::Negate) return Neg(Mul(na.a, b));
            if (nb.op == Op::Negate) return Neg(Mul(a, nb.a));
            if (a == b) return PowerInt(a, 2);
            if (kb || (!ka && b < a)) std::swap(a, b);
            break;
        case Op::Divide:
            if (ka && ca == 0) return Constant(0.0);
            if (kb && cb == 1) return a;
            if (kb && cb == -1) return Neg(a);
            if (a == b) return Constant(1.0);
            if (na.op == Op::Negate) return Neg(Div(na.a, b));
            if (nb.op == Op::Negate) return Neg(Div(a, nb.a));
            break;
        case Op::Power:
            if (kb) {
                if (cb == 0) return Constant(1.0);
                if (cb == 1) return a;
                // The bound is tested before the cast, so the exponent fits an int: x^3 and x^-2
                // become PowerInt, x^2.5 and x^100 go on as Power. Infinity fails the bound and
                // NaN the first comparison.
                if (cb == std::nearbyint(cb) && std::fabs(cb) <= 64) return PowerInt(a, static_cast<int>(cb));
                if (cb == 0.5) return Unary(Op::Sqrt, a);
            }
            break;
        default: break;
    }
    Node n;
    n.op = op;
    n.a = a;
    n.b = b;
    return Intern(n);
}

namespace {

int Precedence(const Node& n) {
    switch (n.op) {
        case Op::Add:
        case Op::Subtract: return 1;
        case Op::Multiply:
        case Op::Divide: return 2;
        case Op::Negate: return 3;
        case Op::Power:
        case Op::PowerInt: return 4;
        // A negative constant prints with a leading minus, so it binds like Negate: as a base, -2
        // is written (-2)^x.
        case Op::Constant: return n.value < 0 ? 3 : 5;
        default: return 5;
    }
}

std::string NumberText(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

}  // namespace

// A shared node is written out at each use, so the text can be much longer than the graph. The
// recursion goes as deep as the node's height.
std::string ExpressionPool::ToText(NodeId id, const std::vector<std::string>& variable_names,
                                   const std::vector<std::string>& parameter_names) const {
    const Node& n = (*this)[id];
    auto sub = [&](NodeId child, int min_prec) {
        std::string t = ToText(child, variable_names, parameter_names);
        return Precedence((*this)[child]) < min_prec ? "(" + t + ")" : t;
    };
    auto name_of = [](const std::vector<std::string>& names, int i, const char* prefix) {
        if (i >= 0 && static_cast<std::size_t>(i) < names.size()) return names[static_cast<std::size_t>(i)];
        return std::string(prefix) + std::to_string(i + 1);
    };
    switch (n.op) {
        case Op::Constant: return NumberText(n.value);
        case Op::Variable: return name_of(variable_names, n.index, "x");
        case Op::Parameter: return name_of(parameter_names, n.index, "p");
        // The negation of a*b prints as -(a*b), while that of x^2 needs no parentheses and prints
        // as -x^2.
        case Op::Negate: return "-" + sub(n.a, 4);
        // The right operand of + keeps its parentheses: floating-point addition does not
        // reassociate, so 4+(-x-x) must not print as 4+-x-x.
        case Op::Add: return sub(n.a, 1) + "+" + sub(n.b, 2);
        case Op::Subtract: return sub(n.a, 1) + "-" + sub(n.b, 2);
        case Op::Multiply: return sub(n.a, 2) + "*" + sub(n.b, 3);
        // The right side asks for one level more than the left: a/(b*c) keeps its parentheses,
        // (a*b)/c prints as a*b/c.
        case Op::Divide: return sub(n.a, 2) + "/" + sub(n.b, 3);
        // Here the left side is the stricter one: (a^b)^c keeps its parentheses and a^(b^c) prints
        // as a^b^c.
        case Op::Power: return sub(n.a, 5) + "^" + sub(n.b, 4);
        case Op::PowerInt:
            return sub(n.a, 5) + "^" + (n.index < 0 ? "(" + std::to_string(n.index) + ")" : std::to_string(n.index));
        default: return std::string(OpName(n.op)) + "(" + ToText(n.a, variable_names, parameter_names) + ")";
    }
}

std::vector<bool> ExpressionPool::ReachableFrom(NodeId root) const {
    std::vector<bool> needed(static_cast<std::size_t>(root) + 1, false);
    needed[static_cast<std::size_t>(root)] = true;
    // NodeId is signed, so the countdown can pass 0 and end at -1. Nodes still unmarked when the
    // loop gets to them belong to other expressions in the pool.
    for (NodeId id = root; id >= 0; --id) {
        if (!needed[static_cast<std::size_t>(id)]) continue;
        const Node& n = (*this)[id];
        if (n.a != kNoNode) needed[static_cast<std::size_t>(n.a)] = true;
        if (n.b != kNoNode) needed[static_cast<std::size_t>(n.b)] = true;
    }
    return needed;
}

}  // namespace curvax::expr
