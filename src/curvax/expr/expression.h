// Model expressions as a hash-consed DAG: every distinct (operation, operands) pair exists once,
// so the model and all of its derivatives share common subexpressions for free. Nodes are only
// ever appended and refer to earlier nodes, so node order is a topological order.
// The smart constructors fold constants and apply the algebraic identities that symbolic
// differentiation keeps producing (0*u, 1*u, u+0, u^1, ...).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace curvax::expr {

enum class Op : std::uint8_t {
    Constant,   // value
    Variable,   // index = data column
    Parameter,  // index = parameter number
    Negate,
    Add,
    Subtract,
    Multiply,
    Divide,
    Power,     // a ^ b, general
    PowerInt,  // a ^ index, index a small whole number
    Exp,
    Log,
    Log10,
    Sqrt,
    Abs,
    Sign,  // derivative of abs; not reachable from the parser
    Sin,
    Cos,
    Tan,
    Atan,
    Sinh,
    Cosh,
    Tanh,
};

using NodeId = std::int32_t;
inline constexpr NodeId kNoNode = -1;

struct Node {
    Op op = Op::Constant;
    NodeId a = kNoNode;
    NodeId b = kNoNode;
    int index = 0;
    double value = 0.0;
    int height = 1;  // longest path to a leaf, which bounds recursion over the node
};

// Number of operands of an operation (0, 1 or 2).
int Arity(Op op);
// The name of a function operation as written in the language ("exp"), or the operator ("+").
const char* OpName(Op op);
// Applies one operation to scalars; the reference semantics that the compiled form follows.
double Apply(Op op, double a, double b, int n);

class ExpressionPool {
public:
    NodeId Constant(double v);
    NodeId Variable(int column);
    NodeId Parameter(int index);
    NodeId Unary(Op op, NodeId a);
    NodeId Binary(Op op, NodeId a, NodeId b);
    NodeId PowerInt(NodeId a, int n);

    NodeId Add(NodeId a, NodeId b) { return Binary(Op::Add, a, b); }
    NodeId Sub(NodeId a, NodeId b) { return Binary(Op::Subtract, a, b); }
    NodeId Mul(NodeId a, NodeId b) { return Binary(Op::Multiply, a, b); }
    NodeId Div(NodeId a, NodeId b) { return Binary(Op::Divide, a, b); }
    NodeId Neg(NodeId a) { return Unary(Op::Negate, a); }

    const Node& operator[](NodeId id) const { return nodes_[static_cast<std::size_t>(id)]; }
    std::size_t size() const { return nodes_.size(); }

    bool IsConstant(NodeId id, double* value = nullptr) const;
    // Which nodes the expression at root uses (indexed by node id, up to root). Operands are
    // interned before the nodes that use them, so one pass downwards from root finds them all.
    std::vector<bool> ReachableFrom(NodeId root) const;
    bool IsConstantValue(NodeId id, double v) const;

    // Text of a subexpression in the command language, with the given names for variables and
    // parameters; used in messages that point at an operation.
    std::string ToText(NodeId id, const std::vector<std::string>& variable_names,
                       const std::vector<std::string>& parameter_names) const;

private:
    struct Key {
        Op op;
        NodeId a, b;
        int index;
        std::uint64_t bits;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    NodeId Intern(const Node& n);

    std::vector<Node> nodes_;
    std::unordered_map<Key, NodeId, KeyHash> index_;
};

}  // namespace curvax::expr
